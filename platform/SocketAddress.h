#pragma once
// IPv4 socket addresses as both backends' sockets take and give them. Only platform/ includes
// this: it brings in the system's socket headers through the backend's SystemSockets.h.

#include <cstdint>

#include "SystemSockets.h"
#include "platform/Udp.h"

namespace platform {

/// `endpoint` as the socket calls take it, in network byte order.
inline sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

/// The endpoint a socket call gave in `address`.
inline Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
  return Ipv4Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

}  // namespace platform
