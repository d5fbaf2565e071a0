// What both systems' sockets do alike: binding a socket to an address, connecting it to a peer
// and reading its address back.

#include "platform/SocketAddress.h"
#include "platform/SocketBackend.h"
#include "platform/Udp.h"

namespace platform {

SocketFamily FamilyToBind(const IpAddress& address) {
  return address.IsIpv4() ? SocketFamily::kIpv4 : SocketFamily::kDualStack;
}

void UdpSocket::Bind(const Endpoint& endpoint) {
  const NativeAddress address = ToSockaddr(endpoint, ipv6_);
  if (address.length == 0) throw SocketError(kFamilyNotSupportedError);
  if (::bind(NativeSocket(handle_), address.Get(), address.length) == 0) return;
  throw BindError(LastSocketError());
}

void UdpSocket::Connect(const Endpoint& peer) {
  if (connected_) DissolveConnection(NativeSocket(handle_));
  connected_ = false;
  const NativeAddress address = ToSockaddr(peer, ipv6_);
  if (address.length == 0) throw SocketError(kFamilyNotSupportedError);
  if (::connect(NativeSocket(handle_), address.Get(), address.length) != 0) {
    const int code = LastSocketError();
    // Linux gives an unbound socket its port before it finds no way to the peer; dissolved,
    // it gives the port back rather than keep it open to all.
    DissolveConnection(NativeSocket(handle_));
    throw SocketError(code);
  }
  peer_ = peer;
  connected_ = true;
}

Endpoint UdpSocket::LocalEndpoint() const {
  sockaddr_storage address;
  SocketAddressLength length = sizeof address;
  // Before the socket is bound Windows refuses the call where Linux gives port 0; either way
  // that is port 0 here.
  if (::getsockname(NativeSocket(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Endpoint{};
  }
  return FromSockaddr(&address, static_cast<std::size_t>(length));
}

}  // namespace platform
