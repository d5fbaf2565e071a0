#include "app/UdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include "support/Loopback.h"
#include "support/LoopbackAddress.h"

namespace e2e {
namespace {

using testsupport::LoopbackAddress;
using Clock = std::chrono::steady_clock;

/// `port` of a loopback address in the system's form, with the length of that form.
struct SystemAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  SystemAddress(Loopback loopback, std::uint16_t port) {
    if (loopback == Loopback::kIpv4) {
      const sockaddr_in ipv4 = LoopbackAddress(port);
      std::memcpy(&storage, &ipv4, sizeof ipv4);
      length = sizeof ipv4;
    } else {
      sockaddr_in6 ipv6{};
      ipv6.sin6_family = AF_INET6;
      ipv6.sin6_addr = in6addr_loopback;
      ipv6.sin6_port = htons(port);
      std::memcpy(&storage, &ipv6, sizeof ipv6);
      length = sizeof ipv6;
    }
  }
  sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

int FamilyOf(Loopback loopback) { return loopback == Loopback::kIpv4 ? AF_INET : AF_INET6; }

/// The port of an address of either family.
std::uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, &address, sizeof ipv6);
    return ntohs(ipv6.sin6_port);
  }
  sockaddr_in ipv4;
  std::memcpy(&ipv4, &address, sizeof ipv4);
  return ntohs(ipv4.sin_port);
}

/// Whether `address` is the loopback address of `loopback`.
bool IsOwnLoopback(const sockaddr_storage& address, Loopback loopback) {
  if (loopback == Loopback::kIpv4) {
    if (address.ss_family != AF_INET) return false;
    sockaddr_in ipv4;
    std::memcpy(&ipv4, &address, sizeof ipv4);
    return ntohl(ipv4.sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  if (address.ss_family != AF_INET6) return false;
  sockaddr_in6 ipv6;
  std::memcpy(&ipv6, &address, sizeof ipv6);
  return IN6_IS_ADDR_LOOPBACK(&ipv6.sin6_addr);
}

}  // namespace

UdpPeer::UdpPeer(Loopback loopback) : loopback_(loopback) {
  fd_ = ::socket(FamilyOf(loopback), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SystemAddress address(loopback, 0);
  if (fd_ < 0 || ::bind(fd_, address.Raw(), address.length) != 0) {
    Close();
    return;
  }
  ::getsockname(fd_, address.Raw(), &address.length);
  port_ = PortOf(address.storage);
}

UdpPeer::~UdpPeer() { Close(); }

platform::Endpoint UdpPeer::LocalEndpoint() const {
  return {loopback_ == Loopback::kIpv4 ? testsupport::kLoopback : testsupport::kIpv6Loopback,
          port_};
}

bool UdpPeer::SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
  const SystemAddress to(loopback_, port);
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, to.Raw(), to.length) ==
         static_cast<ssize_t>(bytes.size());
}

void UdpPeer::ExpectFrom(std::vector<std::uint16_t> ports) {
  if (ports.size() == 1) {
    const SystemAddress peer(loopback_, ports[0]);
    ::connect(fd_, peer.Raw(), peer.length);
  }
  expected_ = std::move(ports);
}

std::optional<std::vector<std::uint8_t>> UdpPeer::Receive(std::chrono::milliseconds timeout,
                                                          std::uint16_t* sourcePort) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()),
                               std::chrono::milliseconds(0));
    std::uint16_t from = 0;
    bool fromLoopback = false;
    auto got = ReceiveAny(left, &from, &fromLoopback);
    if (!got) {
      if (strangers_ > 0) {
        std::cerr << "peer at port " << port_ << ": nothing from the ports it reads within "
                  << timeout.count() << " ms (" << strangers_
                  << " datagrams from strangers skipped)\n";
      }
      return std::nullopt;
    }
    if (!expected_ || (fromLoopback &&
                       std::find(expected_->begin(), expected_->end(), from) != expected_->end())) {
      if (sourcePort != nullptr) *sourcePort = from;
      return got;
    }
    ++strangers_;
    std::cerr << "peer at port " << port_ << " skipped a datagram of " << got->size()
              << " bytes from port " << from << ", not one it reads from (" << strangers_
              << " skipped so far)\n";
  }
}

std::optional<std::vector<std::uint8_t>> UdpPeer::ReceiveAny(std::chrono::milliseconds timeout,
                                                             std::uint16_t* sourcePort,
                                                             bool* fromLoopback) const {
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::vector<std::uint8_t> buffer(65536);
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
  if (got < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  *sourcePort = PortOf(from);
  *fromLoopback = IsOwnLoopback(from, loopback_);
  return buffer;
}

void UdpPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint16_t FreePort() { return testsupport::BoundBelowEphemeralPorts().LocalEndpoint().port; }

bool Ipv6LoopbackUsable() { return UdpPeer(Loopback::kIpv6).Port() != 0; }

bool UdpPortBound(std::uint16_t port, Loopback loopback) {
  const int fd = ::socket(FamilyOf(loopback), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const SystemAddress address(loopback, port);
  const bool refused = ::bind(fd, address.Raw(), address.length) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return refused;
}

}  // namespace e2e
