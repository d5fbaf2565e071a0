// What both systems' sockets answer alike: the address a socket is bound to.

#include "platform/SocketAddress.h"
#include "platform/Udp.h"

namespace platform {

Ipv4Endpoint UdpSocket::LocalEndpoint() const {
  sockaddr_in address{};
  SocketAddressLength length = sizeof address;
  // Before the socket is bound Windows refuses the call where Linux gives port 0; either way
  // that is port 0 here.
  if (::getsockname(NativeSocket(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Ipv4Endpoint{};
  }
  return FromSockaddr(address);
}

}  // namespace platform
