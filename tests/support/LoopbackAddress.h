#pragma once
// The address 127.0.0.1:port in the system's own form, for the test programs that make their
// sockets with the system's calls rather than the relay's platform layer (the executable
// tests' client, the soak's load). Header only: the soak's load links nothing of the relay.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace testsupport {

/// 127.0.0.1:`port` (0: a port of the system's choosing, for bind).
inline sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace testsupport
