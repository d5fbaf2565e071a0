// What both systems' sockets do alike: binding a socket to an address, connecting it to a peer
// and reading its address back.

#include "platform/SocketAddress.h"
#include "platform/SystemTexts.h"
#include "platform/Udp.h"

namespace platform {

void UdpSocket::Bind(const Ipv4Endpoint& endpoint) {
  const sockaddr_in address = ToSockaddr(endpoint);
  if (::bind(NativeSocket(handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      0) {
    return;
  }
  const int code = LastSocketError();
  if (code == kAddressInUseError) throw UdpError(code, std::string(texts::kAddressInUse));
  throw SocketError(code);
}

void UdpSocket::Connect(const Ipv4Endpoint& peer) {
  if (connected_) DissolveConnection(NativeSocket(handle_));
  connected_ = false;
  const sockaddr_in address = ToSockaddr(peer);
  if (::connect(NativeSocket(handle_), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    const int code = LastSocketError();
    // Linux gives an unbound socket its port before it finds no way to the peer; dissolved,
    // it gives the port back rather than keep it open to all.
    DissolveConnection(NativeSocket(handle_));
    throw SocketError(code);
  }
  peer_ = peer;
  connected_ = true;
}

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
