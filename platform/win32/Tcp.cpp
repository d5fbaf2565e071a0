#include "platform/Tcp.h"

// winsock2.h first: ws2tcpip.h builds on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <climits>

#include "platform/SocketAddress.h"
#include "platform/SocketBackend.h"
#include "platform/win32/Winsock.h"

namespace platform {

namespace {

int Length(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

void MakeNonBlocking(SOCKET socket) {
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) throw SocketError(::WSAGetLastError());
}

// Lets an IPv6 socket reach IPv4 addresses too: Windows makes IPv6 sockets IPv6 alone unless
// told otherwise.
void AllowBothFamilies(SOCKET socket) {
  const DWORD bothFamilies = 0;
  if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&bothFamilies),
                   sizeof bothFamilies) != 0) {
    throw SocketError(::WSAGetLastError());
  }
}

// The family a system without IPv6 (or without dual-stack sockets) refuses a socket of.
bool NoIpv6(int code) {
  return code == WSAEAFNOSUPPORT || code == WSAEPROTONOSUPPORT || code == WSAEINVAL;
}

}  // namespace

TcpSocket TcpSocket::Listen(const Endpoint& endpoint, int backlog) {
  win32::EnsureWinsock();
  const bool ipv6 = FamilyToBind(endpoint.address) == SocketFamily::kDualStack;
  SOCKET native = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  bool dualStack = ipv6 && native != INVALID_SOCKET;
  if (native == INVALID_SOCKET && ipv6 && NoIpv6(::WSAGetLastError()) &&
      endpoint.address.IsUnspecified()) {
    native = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  }
  if (native == INVALID_SOCKET) throw SocketError(::WSAGetLastError());
  TcpSocket socket(static_cast<std::intptr_t>(native));
  if (dualStack) AllowBothFamilies(native);
  // On Windows SO_REUSEADDR would let another process take the port from under this socket;
  // exclusive use refuses any other socket the port instead. Where the option is missing, a
  // second listener without address reuse is refused all the same, so its failure is no reason
  // to stop.
  const BOOL on = TRUE;
  (void)::setsockopt(native, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on);
  MakeNonBlocking(native);
  const NativeAddress address = ToSockaddr(endpoint, dualStack);
  if (address.length == 0) throw SocketError(WSAEAFNOSUPPORT);
  if (::bind(native, address.Get(), address.length) != 0) throw BindError(::WSAGetLastError());
  if (::listen(native, backlog) != 0) throw BindError(::WSAGetLastError());
  return socket;
}

TcpSocket TcpSocket::Connect(const Endpoint& peer) {
  win32::EnsureWinsock();
  const bool ipv6 = FamilyToBind(peer.address) == SocketFamily::kDualStack;
  const SOCKET native = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (native == INVALID_SOCKET) throw SocketError(::WSAGetLastError());
  TcpSocket socket(static_cast<std::intptr_t>(native));
  if (ipv6) AllowBothFamilies(native);
  // A query goes out in one piece and waits for its answer: Nagle's delay would only hold it.
  // Without the option the exchange is still right, only slower, so its failure is let be.
  const BOOL on = TRUE;
  (void)::setsockopt(native, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
  MakeNonBlocking(native);
  const NativeAddress address = ToSockaddr(peer, ipv6);
  if (address.length == 0) throw SocketError(WSAEAFNOSUPPORT);
  if (::connect(native, address.Get(), address.length) == 0) return socket;
  // A socket that does not wait says "would block" for a connect under way.
  const int code = ::WSAGetLastError();
  if (code != WSAEWOULDBLOCK) throw SocketError(code);
  return socket;
}

std::optional<TcpSocket> TcpSocket::Accept() {
  for (;;) {
    const SOCKET native = ::accept(NativeSocket(handle_), nullptr, nullptr);
    if (native != INVALID_SOCKET) {
      TcpSocket accepted(static_cast<std::intptr_t>(native));
      // Windows passes the listener's mode on to the connection, wine need not: said again.
      MakeNonBlocking(native);
      return accepted;
    }
    const int code = ::WSAGetLastError();
    // A connection reset while it waited is gone: the next one may be there.
    if (code == WSAECONNRESET || code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return std::nullopt;
    throw SocketError(code);
  }
}

std::optional<std::size_t> TcpSocket::Receive(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  const int got = ::recv(NativeSocket(handle_), reinterpret_cast<char*>(buffer.data()),
                         Length(buffer.size()), 0);
  if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
  const int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return std::nullopt;
  throw SocketError(code);
}

std::size_t TcpSocket::Send(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  // Windows raises no signal for a peer that went away: the failure is this call's error.
  const int sent = ::send(NativeSocket(handle_), reinterpret_cast<const char*>(bytes.data()),
                          Length(bytes.size()), 0);
  if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
  const int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return 0;
  throw SocketError(code);
}

void TcpSocket::ShutdownSending() { (void)::shutdown(NativeSocket(handle_), SD_SEND); }

std::size_t PollSockets(std::span<PollEntry> polls, std::chrono::milliseconds timeout) {
  const INT patience =
      static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), -1, INT_MAX));
  // WSAPoll refuses an empty set where poll just lets the time pass.
  if (polls.empty()) {
    ::Sleep(patience < 0 ? INFINITE : static_cast<DWORD>(patience));
    return 0;
  }
  const int ready = ::WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), patience);
  if (ready == SOCKET_ERROR) throw SocketError(::WSAGetLastError());
  return static_cast<std::size_t>(ready);
}

}  // namespace platform
