#include "support/TcpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/Loopback.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int PollFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd watch{fd, events, 0};
  const int ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
  return ready > 0 ? watch.revents : 0;
}

}  // namespace

TcpPeer::TcpPeer(std::uint16_t port, bool ipv6) { Connect(port, ipv6, nullptr); }

TcpPeer::TcpPeer(std::uint16_t port, const platform::IpAddress& source) {
  Connect(port, false, &source);
}

void TcpPeer::Connect(std::uint16_t port, bool ipv6, const platform::IpAddress* source) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source->Ipv4Bits());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      Close();
      return;
    }
  }
  int result = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (result != 0) Close();
}

TcpPeer::~TcpPeer() { Close(); }

TcpPeer::TcpPeer(TcpPeer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpPeer& TcpPeer::operator=(TcpPeer&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TcpPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TcpPeer::Send(std::string_view bytes) {
  const auto end = Clock::now() + std::chrono::seconds(1);
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < end) {
      PollFor(fd_, POLLOUT, std::chrono::milliseconds(10));
    } else {
      return false;
    }
  }
  return fd_ >= 0;
}

TcpPeer::Read TcpPeer::ReadUntilClosed(std::chrono::milliseconds timeout) {
  Read read;
  const auto end = Clock::now() + timeout;
  char chunk[4096];
  while (fd_ >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    if (PollFor(fd_, POLLIN, left) == 0) continue;
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      read.bytes.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      read.closed = true;
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      read.closed = true;
      read.reset = errno == ECONNRESET;
      break;
    }
  }
  return read;
}

bool TcpPeer::Readable(std::chrono::milliseconds timeout) const {
  return fd_ >= 0 && PollFor(fd_, POLLIN, timeout) != 0;
}

std::uint16_t FreeTcpPort() {
  const auto free = [](std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
  };
  if (const std::uint16_t below = PortBelowEphemeralPorts(free)) return below;
  // No room below that range: the system's choice.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

RefusingTcpPort::RefusingTcpPort(const platform::IpAddress& address, std::uint16_t port) {
  const bool ipv4 = address.IsIpv4();
  fd_ = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(address.Ipv4Bits());
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, address.Ipv6Bytes().data(), 16);
    v6.sin6_scope_id = address.Scope();
    length = sizeof v6;
  }
  // No SO_REUSEADDR: a bound socket without it keeps every other bind off the port.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&storage), length) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    port_ = ntohs(ipv4 ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                       : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
  }
}

RefusingTcpPort::~RefusingTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

HttpReply ParseHttpReply(std::string_view bytes) {
  HttpReply reply;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return reply;
  std::string_view head = bytes.substr(0, headEnd + 2);
  reply.body = std::string(bytes.substr(headEnd + 4));
  std::size_t lineEnd = head.find("\r\n");
  reply.statusLine = std::string(head.substr(0, lineEnd));
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return reply;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.fields[name] = std::string(value);
  }
  reply.wellFormed = true;
  return reply;
}

namespace {

std::optional<std::string> GetOn(TcpPeer& peer, std::string_view path,
                                 std::chrono::milliseconds timeout) {
  if (!peer.Connected()) return std::nullopt;
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (!peer.Send(request)) return std::nullopt;
  TcpPeer::Read read = peer.ReadUntilClosed(timeout);
  if (!read.closed) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace

std::optional<std::string> HttpGet(std::uint16_t port, std::string_view path,
                                   std::chrono::milliseconds timeout, bool ipv6) {
  TcpPeer peer(port, ipv6);
  return GetOn(peer, path, timeout);
}

std::optional<std::string> HttpGetFrom(const platform::IpAddress& source, std::uint16_t port,
                                       std::string_view path, std::chrono::milliseconds timeout) {
  TcpPeer peer(port, source);
  return GetOn(peer, path, timeout);
}

}  // namespace testsupport
