#pragma once
// Socket addresses of both families as both backends' sockets take and give them, and the error
// of an address that is taken. Only platform/ includes this: it brings in the system's socket
// headers through the backend's SystemSockets.h.

#include <cstdint>
#include <cstring>
#include <string>

#include "SystemSockets.h"
#include "platform/SocketBackend.h"
#include "platform/SystemTexts.h"
#include "platform/Udp.h"

namespace platform {

/// A socket address in the form one socket takes: IPv4 for an IPv4 socket, IPv6 (IPv4-mapped
/// for an IPv4 address) for a dual-stack one.
struct NativeAddress {
  sockaddr_storage storage;        // not cleared: ToSockaddr writes what `length` covers
  SocketAddressLength length = 0;  ///< 0 when the socket cannot reach the address
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

/// `endpoint` as a socket of the given kind takes it, in network byte order; length 0 when an
/// IPv4 socket is given an IPv6 address (:: is 0.0.0.0 to it, as "every local address").
inline NativeAddress ToSockaddr(const Endpoint& endpoint, bool ipv6Socket) {
  NativeAddress native;
  if (ipv6Socket) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, endpoint.address.Ipv6Bytes().data(), 16);
    address.sin6_scope_id = endpoint.address.Scope();
    address.sin6_port = htons(endpoint.port);
    std::memcpy(&native.storage, &address, sizeof address);
    native.length = sizeof address;
    return native;
  }
  if (!endpoint.address.IsIpv4() && !endpoint.address.IsUnspecified()) return native;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address.IsIpv4() ? endpoint.address.Ipv4Bits() : 0);
  address.sin_port = htons(endpoint.port);
  std::memcpy(&native.storage, &address, sizeof address);
  native.length = sizeof address;
  return native;
}

/// The endpoint a socket call gave in the `length` bytes at `address` (an IPv4-mapped one is
/// the IPv4 address); 0.0.0.0:0 for anything else. Reads only what the call wrote, so the
/// callers' buffers need no clearing first.
inline Endpoint FromSockaddr(const void* address, std::size_t length) {
  decltype(sockaddr{}.sa_family) family = 0;  // sa_family_t, which Windows names otherwise
  if (length >= sizeof family) std::memcpy(&family, address, sizeof family);
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, address, sizeof ipv6);
    IpAddress::Bytes bytes;
    std::memcpy(bytes.data(), &ipv6.sin6_addr, 16);
    return Endpoint{IpAddress::Ipv6(bytes, ipv6.sin6_scope_id), ntohs(ipv6.sin6_port)};
  }
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof ipv4);
    return Endpoint{IpAddress::Ipv4(ntohl(ipv4.sin_addr.s_addr)), ntohs(ipv4.sin_port)};
  }
  return Endpoint{};
}

/// The error a bind or a listen throws for the system's `code`: "Socket konnte nicht gebunden
/// werden. Adresse und Port werden bereits benutzt." where another socket holds the address,
/// the socket error otherwise.
inline UdpError BindError(int code) {
  if (code == kAddressInUseError) return UdpError(code, std::string(texts::kAddressInUse));
  return SocketError(code);
}

}  // namespace platform
