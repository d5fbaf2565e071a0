#include "platform/Udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/DatagramTarget.h"
#include "platform/SocketAddress.h"
#include "platform/SocketBackend.h"
#include "platform/SystemTexts.h"

namespace platform {

UdpError SocketError(int code) {
  return UdpError(code, texts::SocketError(code, std::strerror(code)));
}

void CloseSocket(std::intptr_t handle) {
  if (handle >= 0) ::close(NativeSocket(handle));
}

namespace {

// A new datagram socket of `family`, close-on-exec, with broadcast off (and for IPv6 both
// families on, where `dualStack`); -1 with errno set when any step fails.
int OpenSocket(int family, bool dualStack) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Answers go only to the client that asked; a broadcast target is a mistake, not a feature.
  const int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &off, sizeof off) != 0 ||
      (dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

}  // namespace

UdpSocket::UdpSocket(SocketFamily family) : handle_(kNoSocket) {
  int fd = -1;
  if (family == SocketFamily::kDualStack) {
    fd = OpenSocket(AF_INET6, true);
    ipv6_ = fd >= 0;
    // A system without IPv6 (or with dual-stack sockets switched off) still reaches IPv4.
    if (fd < 0 && errno != EAFNOSUPPORT && errno != ENOPROTOOPT && errno != EINVAL) {
      throw SocketError(errno);
    }
  }
  if (fd < 0) fd = OpenSocket(AF_INET, false);
  if (fd < 0) throw SocketError(errno);
  handle_ = fd;
}

void UdpSocket::SetReceiveBuffer(int bytes) {
  // The system may cap or round the size; running with its default queue is still correct.
  (void)::setsockopt(NativeSocket(handle_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

namespace {

// What a connected socket reports on its next call when the ICMP answer to an earlier datagram
// said the peer's port is closed. Linux clears the report as it gives it.
constexpr int kRefusedEarlier = ECONNREFUSED;

// One send of `bytes` to `target` (none: to the connected peer), retried when a signal
// interrupts it and once when it meets the report of an earlier datagram's refusal; returns what
// the call gave, errno kept.
ssize_t SendOnce(int fd, const NativeAddress* target, std::span<const std::uint8_t> bytes,
                 int flags) {
  bool retried = false;
  for (;;) {
    // MSG_NOSIGNAL: a socket error must become an exception, never a process-killing signal.
    const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL,
                                  target ? target->Get() : nullptr, target ? target->length : 0);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno == kRefusedEarlier && !retried) {
      retried = true;
      continue;
    }
    return sent;
  }
}

void ThrowUnlessSentWhole(ssize_t sent, std::size_t size) {
  if (sent < 0) throw SocketError(errno);
  ThrowIfSentShort(sent, size);
}

}  // namespace

void UdpSocket::SendTo(const Endpoint& to, std::span<const std::uint8_t> bytes) {
  const DatagramTarget target = ReachableTargetOf(*this, to);
  ThrowUnlessSentWhole(SendOnce(NativeSocket(handle_), target.Get(), bytes, 0), bytes.size());
}

bool UdpSocket::TrySendTo(const Endpoint& to, std::span<const std::uint8_t> bytes) {
  const DatagramTarget target = ReachableTargetOf(*this, to);
  const ssize_t sent = SendOnce(NativeSocket(handle_), target.Get(), bytes, MSG_DONTWAIT);
  if (sent < 0 && WouldBlock(errno)) return false;
  ThrowUnlessSentWhole(sent, bytes.size());
  return true;
}

std::optional<UdpReceived> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buffer) {
  bool refusalTaken = false;
  for (;;) {
    sockaddr_in6 address;  // the larger of the two families' addresses; the call fills it
    socklen_t length = sizeof address;
    // MSG_TRUNC makes the call return the datagram's real length, so a cut-off is detectable.
    const ssize_t got =
        ::recvfrom(NativeSocket(handle_), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&address), &length);
    if (got >= 0) {
      const auto full = static_cast<std::size_t>(got);
      UdpReceived received;
      received.size = std::min(full, buffer.size());
      received.truncated = full > buffer.size();
      received.source = FromSockaddr(&address, std::min<std::size_t>(length, sizeof address));
      return received;
    }
    const int code = errno;
    if (code == EINTR) continue;
    // A refused earlier send is reported here once and is then cleared: no failure of this
    // read, so it looks once more for what is queued behind the report.
    if (code == kRefusedEarlier && !refusalTaken) {
      refusalTaken = true;
      continue;
    }
    if (WouldBlock(code) || code == kRefusedEarlier) return std::nullopt;
    throw SocketError(code);
  }
}

std::size_t UdpSocket::ReceiveBatch(std::span<UdpReceiveSlot> slots) {
  std::size_t taken = 0;
  bool refusalTaken = false;
  while (taken < slots.size()) {
    const std::size_t count = std::min(slots.size() - taken, kUdpBatchLimit);
    std::array<mmsghdr, kUdpBatchLimit> messages{};
    std::array<iovec, kUdpBatchLimit> pieces{};
    // Not cleared: the call writes each source it gives, and says how long it is.
    std::array<sockaddr_in6, kUdpBatchLimit> sources;
    for (std::size_t i = 0; i < count; ++i) {
      std::span<std::uint8_t> buffer = slots[taken + i].buffer;
      pieces[i] = {buffer.data(), buffer.size()};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    }
    const int got = ::recvmmsg(NativeSocket(handle_), messages.data(), static_cast<unsigned>(count),
                               MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      // As in ReceiveFrom: a refused earlier send is no failure of this read, which looks once
      // more for the datagrams queued behind the report.
      if (code == kRefusedEarlier && !refusalTaken) {
        refusalTaken = true;
        continue;
      }
      if (WouldBlock(code) || code == kRefusedEarlier) return taken;
      if (taken > 0) return taken;  // the system reports it again at the next call
      throw SocketError(code);
    }
    for (int i = 0; i < got; ++i) {
      UdpReceiveSlot& slot = slots[taken + static_cast<std::size_t>(i)];
      slot.received.size = std::min<std::size_t>(messages[i].msg_len, slot.buffer.size());
      slot.received.truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      slot.received.source = FromSockaddr(
          &sources[i], std::min<std::size_t>(messages[i].msg_hdr.msg_namelen, sizeof sources[i]));
    }
    taken += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < count) return taken;  // the queue is empty
  }
  return taken;
}

UdpBatchSent UdpSocket::TrySendBatch(std::span<const UdpOutgoing> batch) {
  UdpBatchSent result;
  // The datagram last tried once more, so that a second refusal of it ends the batch.
  std::size_t retriedAt = batch.size();
  while (result.sent < batch.size()) {
    std::size_t count = std::min(batch.size() - result.sent, kUdpBatchLimit);
    std::array<mmsghdr, kUdpBatchLimit> messages{};
    std::array<iovec, kUdpBatchLimit> pieces{};
    std::array<DatagramTarget, kUdpBatchLimit> targets;
    for (std::size_t i = 0; i < count; ++i) {
      const UdpOutgoing& datagram = batch[result.sent + i];
      // sendmsg only reads the bytes; iovec just has no const.
      pieces[i] = {const_cast<std::uint8_t*>(datagram.bytes.data()), datagram.bytes.size()};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      targets[i] = TargetOf(*this, datagram.to);
      if (!targets[i].Reachable()) {  // unreachable from this socket: the batch ends before it
        if (i == 0) {
          result.error = kFamilyNotSupportedError;
          return result;
        }
        count = i;
        break;
      }
      if (!targets[i].toPeer) {
        messages[i].msg_hdr.msg_name = &targets[i].address.storage;
        messages[i].msg_hdr.msg_namelen = targets[i].address.length;
      }
    }
    // MSG_NOSIGNAL: a socket error must become a result, never a process-killing signal.
    const int sent = ::sendmmsg(NativeSocket(handle_), messages.data(),
                                static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      // The report of an earlier datagram's refusal, now cleared: this one goes once more.
      // (Met after the first datagram of a call, the report ends the call short instead, and
      // the next call sends the rest.)
      if (code == kRefusedEarlier && retriedAt != result.sent) {
        retriedAt = result.sent;
        ++result.retried;
        continue;
      }
      result.error = WouldBlock(code) ? 0 : code;
      return result;
    }
    // Fewer than asked: the next one found the buffer full or failed, which the next call
    // tells.
    result.sent += static_cast<std::size_t>(sent);
  }
  return result;
}

}  // namespace platform

namespace platform {

void AllowOpenSockets(std::size_t count) {
  // The usual soft limit of 1,024 descriptors is lower than the relay's upstream pool; the
  // hard limit (systemd's default is far higher) is ours to take.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(count) + 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace platform
