// The system's resolver, asked the same way on every system through getaddrinfo.

#include <cstring>
#include <memory>
#include <string>

#include "SystemSockets.h"
#include "platform/HostLookup.h"

namespace platform {

std::optional<std::uint32_t> LookUpHostIpv4(std::string_view host) {
  if (!ResolverReady()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    sockaddr_in address;
    std::memcpy(&address, entry->ai_addr, sizeof address);
    return ntohl(address.sin_addr.s_addr);
  }
  return std::nullopt;
}

}  // namespace platform
