// What both systems' TCP sockets do alike: reading their addresses back, and telling from them
// whether a connect was made.

#include "platform/SocketAddress.h"
#include "platform/SocketBackend.h"
#include "platform/Tcp.h"

namespace platform {
namespace {

// The address that `call`, getsockname or getpeername, returns for `socket`; throws its failure.
template <typename Socket, typename AddressCall>
Endpoint AddressOf(Socket socket, AddressCall call) {
  sockaddr_storage address{};
  SocketAddressLength length = sizeof address;
  if (call(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw SocketError(LastSocketError());
  return FromSockaddr(&address, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<UdpError> TcpSocket::ConnectFailure() const {
  const auto native = NativeSocket(handle_);
  int failure = 0;
  // The option's length has the type of an address's length on both systems.
  SocketAddressLength length = sizeof failure;
  // char*: Windows takes the option's bytes so; POSIX takes any pointer.
  if (::getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length) != 0)
    return SocketError(LastSocketError());
  if (failure != 0) return SocketError(failure);
  // No failure pending is no proof of a connection: one still under way, or one whose failure
  // was told already, has no peer yet.
  sockaddr_storage peer{};
  length = sizeof peer;
  if (::getpeername(native, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return SocketError(LastSocketError());
  return std::nullopt;
}

Endpoint TcpSocket::LocalEndpoint() const {
  return AddressOf(NativeSocket(handle_), ::getsockname);
}

Endpoint TcpSocket::PeerEndpoint() const { return AddressOf(NativeSocket(handle_), ::getpeername); }

}  // namespace platform
