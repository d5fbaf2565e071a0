#include "platform/Tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SocketAddress.h"
#include "platform/SocketBackend.h"

namespace platform {

TcpSocket TcpSocket::Listen(const Endpoint& endpoint, int backlog) {
  const bool ipv6 = FamilyToBind(endpoint.address) == SocketFamily::kDualStack;
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && ipv6 && errno == EAFNOSUPPORT && endpoint.address.IsUnspecified()) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);  // no IPv6 here
  }
  if (fd < 0) throw SocketError(errno);
  TcpSocket socket(fd);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const bool dualStack = bound.ss_family == AF_INET6;
  const int on = 1;
  const int off = 0;
  // A restarted service takes its port back at once, past the connections of its last run
  // that linger closed; another socket listening there is still refused.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0))
    throw SocketError(errno);
  const NativeAddress address = ToSockaddr(endpoint, dualStack);
  if (address.length == 0) throw SocketError(EAFNOSUPPORT);
  if (::bind(fd, address.Get(), address.length) != 0) throw BindError(errno);
  if (::listen(fd, backlog) != 0) throw BindError(errno);
  return socket;
}

TcpSocket TcpSocket::Connect(const Endpoint& peer) {
  const bool ipv6 = FamilyToBind(peer.address) == SocketFamily::kDualStack;
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError(errno);
  TcpSocket socket(fd);
  const int off = 0;
  if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    throw SocketError(errno);
  // A query goes out in one piece and waits for its answer: Nagle's delay would only hold it.
  // Without the option the exchange is still right, only slower, so its failure is let be.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const NativeAddress address = ToSockaddr(peer, ipv6);
  if (address.length == 0) throw SocketError(EAFNOSUPPORT);
  if (::connect(fd, address.Get(), address.length) == 0) return socket;
  // Interrupted, the connect goes on without the call, as one under way does.
  if (errno != EINPROGRESS && errno != EINTR) throw SocketError(errno);
  return socket;
}

std::optional<TcpSocket> TcpSocket::Accept() {
  for (;;) {
    const int fd =
        ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return TcpSocket(fd);
    // A connection reset while it waited is gone: the next one may be there.
    if (errno == ECONNABORTED || errno == EPROTO || errno == EINTR) continue;
    if (WouldBlock(errno)) return std::nullopt;
    throw SocketError(errno);
  }
}

std::optional<std::size_t> TcpSocket::Receive(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(handle_), buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return std::nullopt;
    throw SocketError(errno);
  }
}

std::size_t TcpSocket::Send(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  for (;;) {
    // No SIGPIPE for a peer that went away: the failure is this call's, as a thrown error.
    const ssize_t sent =
        ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return 0;
    throw SocketError(errno);
  }
}

void TcpSocket::ShutdownSending() { (void)::shutdown(static_cast<int>(handle_), SHUT_WR); }

std::size_t PollSockets(std::span<PollEntry> polls, std::chrono::milliseconds timeout) {
  const int ready = ::poll(polls.data(), polls.size(), static_cast<int>(timeout.count()));
  if (ready >= 0) return static_cast<std::size_t>(ready);
  if (errno == EINTR) return 0;
  throw SocketError(errno);
}

}  // namespace platform
