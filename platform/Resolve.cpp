// The system's resolver, asked the same way on every system through getaddrinfo.

#include <cstring>
#include <memory>
#include <string>

#include "SystemSockets.h"
#include "platform/HostLookup.h"
#include "platform/SocketAddress.h"

namespace platform {
namespace {

// The first address of `family` that the resolver returns for `name`, or none.
std::optional<IpAddress> FirstOf(const std::string& name, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != family || entry->ai_addr == nullptr) continue;
    return FromSockaddr(entry->ai_addr, entry->ai_addrlen).address;
  }
  return std::nullopt;
}

}  // namespace

std::optional<IpAddress> LookUpHost(std::string_view host) {
  if (!ResolverReady()) return std::nullopt;
  const std::string name(host);
  // IPv4 first, asked as it always was, so that a name with both (localhost, often) keeps its
  // IPv4 meaning; IPv6 only for a name without.
  if (std::optional<IpAddress> ipv4 = FirstOf(name, AF_INET, 0)) return ipv4;
  return FirstOf(name, AF_INET6, AI_ADDRCONFIG);
}

std::optional<std::uint32_t> InterfaceIndex(std::string_view name) {
  const std::string text(name);
  const unsigned index = ::if_nametoindex(text.c_str());
  if (index == 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

}  // namespace platform
