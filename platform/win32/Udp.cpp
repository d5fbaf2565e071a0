#include "platform/Udp.h"

// winsock2.h first: the other two build on it.
// clang-format off
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <climits>

#include "platform/DatagramTarget.h"
#include "platform/SocketAddress.h"
#include "platform/SocketBackend.h"
#include "platform/SystemTexts.h"
#include "platform/win32/SystemError.h"
#include "platform/win32/Winsock.h"

namespace platform {

UdpError SocketError(int code) {
  return UdpError(
      code, texts::SocketError(code, win32::SystemErrorText(static_cast<unsigned long>(code))));
}

void CloseSocket(std::intptr_t handle) {
  if (handle != kNoSocket) ::closesocket(NativeSocket(handle));
}

namespace {

// A full send queue is waited out for at most this many rounds of kSendWaitMs each, where a
// blocking POSIX socket would wait in sendto.
constexpr int kSendAttempts = 50;
constexpr long kSendWaitMs = 100;

int Length(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

bool WaitWritable(SOCKET socket) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(socket, &writable);
  timeval patience{0, kSendWaitMs * 1000};
  return ::select(0, nullptr, &writable, nullptr, &patience) > 0;
}

}  // namespace

namespace {

// A new datagram socket of `family` (for IPv6 with both families on, where `dualStack`) with
// broadcast off and the settings every relay socket has; INVALID_SOCKET with the error left for
// WSAGetLastError when any step fails.
SOCKET OpenSocket(int family, bool dualStack) {
  const SOCKET socket = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) return socket;
  const auto fail = [socket] {
    const int code = ::WSAGetLastError();
    ::closesocket(socket);
    ::WSASetLastError(code);
    return INVALID_SOCKET;
  };
  // Answers go only to the client that asked; a broadcast target is a mistake, not a feature.
  const BOOL off = FALSE;
  if (::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&off),
                   sizeof off) != 0) {
    return fail();
  }
  // Windows makes IPv6 sockets IPv6 alone unless told otherwise.
  const DWORD bothFamilies = 0;
  if (dualStack &&
      ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&bothFamilies),
                   sizeof bothFamilies) != 0) {
    return fail();
  }
  // No other socket may take over this one's port, as without address reuse on POSIX.
  const BOOL on = TRUE;
  (void)::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on);
  // Windows reports an ICMP "port unreachable" for an earlier send as a receive error on the
  // socket; for a relay that only says one peer was away, so it is switched off.
  BOOL reportReset = FALSE;
  DWORD returned = 0;
  (void)::WSAIoctl(socket, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0,
                   &returned, nullptr, nullptr);
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) return fail();
  return socket;
}

}  // namespace

UdpSocket::UdpSocket(SocketFamily family) : handle_(kNoSocket) {
  win32::EnsureWinsock();
  SOCKET socket = INVALID_SOCKET;
  if (family == SocketFamily::kDualStack) {
    socket = OpenSocket(AF_INET6, true);
    ipv6_ = socket != INVALID_SOCKET;
    // A system without IPv6 (or without dual-stack sockets) still reaches IPv4.
    const int code = ::WSAGetLastError();
    if (socket == INVALID_SOCKET && code != WSAEAFNOSUPPORT && code != WSAENOPROTOOPT &&
        code != WSAEINVAL) {
      throw SocketError(code);
    }
  }
  if (socket == INVALID_SOCKET) socket = OpenSocket(AF_INET, false);
  if (socket == INVALID_SOCKET) throw SocketError(::WSAGetLastError());
  handle_ = static_cast<std::intptr_t>(socket);
}

void UdpSocket::SetReceiveBuffer(int bytes) {
  // The system may cap or round the size; running with its default queue is still correct.
  (void)::setsockopt(NativeSocket(handle_), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

namespace {

// What a connected socket reports on its next call when the ICMP answer to an earlier datagram
// said the peer's port is closed: Windows says WSAECONNRESET (where SIO_UDP_CONNRESET does not
// keep it quiet), wine passes Linux's ECONNREFUSED on as WSAECONNREFUSED.
bool RefusedEarlier(int code) { return code == WSAECONNRESET || code == WSAECONNREFUSED; }

// One send of `bytes` to `target` (none: to the connected peer), tried once more when it meets
// the report of an earlier datagram's refusal; SOCKET_ERROR with the error left for
// WSAGetLastError, else the bytes sent. `*retried` (when given) tells whether it was.
int SendOnce(SOCKET socket, const NativeAddress* target, std::span<const std::uint8_t> bytes,
             bool* retried = nullptr) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw SocketError(WSAEMSGSIZE);
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  for (bool again = false;; again = true) {
    const int sent =
        target ? ::sendto(socket, data, Length(bytes.size()), 0, target->Get(), target->length)
               : ::send(socket, data, Length(bytes.size()), 0);
    if (sent != SOCKET_ERROR || again || !RefusedEarlier(::WSAGetLastError())) return sent;
    if (retried) *retried = true;
  }
}

}  // namespace

void UdpSocket::SendTo(const Endpoint& to, std::span<const std::uint8_t> bytes) {
  const DatagramTarget target = ReachableTargetOf(*this, to);
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    const int sent = SendOnce(NativeSocket(handle_), target.Get(), bytes);
    if (sent != SOCKET_ERROR) return ThrowIfSentShort(sent, bytes.size());
    const int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) throw SocketError(code);
    (void)WaitWritable(NativeSocket(handle_));
  }
  throw SocketError(WSAEWOULDBLOCK);
}

bool UdpSocket::TrySendTo(const Endpoint& to, std::span<const std::uint8_t> bytes) {
  const DatagramTarget target = ReachableTargetOf(*this, to);
  const int sent = SendOnce(NativeSocket(handle_), target.Get(), bytes);
  if (sent == SOCKET_ERROR) {
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return false;
    throw SocketError(code);
  }
  ThrowIfSentShort(sent, bytes.size());
  return true;
}

std::optional<UdpReceived> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buffer) {
  for (bool again = false;; again = true) {
    sockaddr_in6 address{};  // the larger of the two families' addresses
    int length = sizeof address;
    const int got =
        ::recvfrom(NativeSocket(handle_), reinterpret_cast<char*>(buffer.data()),
                   Length(buffer.size()), 0, reinterpret_cast<sockaddr*>(&address), &length);
    UdpReceived received;
    if (got != SOCKET_ERROR) {
      received.size = static_cast<std::size_t>(got);
      received.source = FromSockaddr(&address, static_cast<std::size_t>(length));
      return received;
    }
    const int code = ::WSAGetLastError();
    // Left over from an earlier send to a peer that was away, should the switch-off not hold:
    // no failure of this read, which looks once more for what is queued behind it.
    if (RefusedEarlier(code) && !again) continue;
    switch (code) {
      case WSAEMSGSIZE:
        // Windows fills the buffer with the datagram's start and drops the rest.
        received.size = buffer.size();
        received.truncated = true;
        received.source = FromSockaddr(&address, static_cast<std::size_t>(length));
        return received;
      case WSAEWOULDBLOCK:
      case WSAECONNRESET:
      case WSAECONNREFUSED:
      case WSAENETRESET:  // a datagram's time to live ran out on the way: as a refusal
        return std::nullopt;
      default:
        throw SocketError(code);
    }
  }
}

// Winsock has no call that takes or sends several datagrams at once (and wine runs none that
// would), so a batch is a loop of the single calls.
std::size_t UdpSocket::ReceiveBatch(std::span<UdpReceiveSlot> slots) {
  std::size_t taken = 0;
  for (UdpReceiveSlot& slot : slots) {
    std::optional<UdpReceived> received;
    try {
      received = ReceiveFrom(slot.buffer);
    } catch (const UdpError&) {
      if (taken > 0) return taken;  // the next call meets the error again
      throw;
    }
    if (!received) break;
    slot.received = *received;
    ++taken;
  }
  return taken;
}

UdpBatchSent UdpSocket::TrySendBatch(std::span<const UdpOutgoing> batch) {
  UdpBatchSent result;
  for (const UdpOutgoing& datagram : batch) {
    const DatagramTarget target = TargetOf(*this, datagram.to);
    if (!target.Reachable()) {
      result.error = kFamilyNotSupportedError;
      return result;
    }
    bool retried = false;
    int sent = SOCKET_ERROR;
    try {
      sent = SendOnce(NativeSocket(handle_), target.Get(), datagram.bytes, &retried);
    } catch (const UdpError& error) {  // larger than any call takes
      result.error = error.Code();
      return result;
    }
    if (retried) ++result.retried;
    if (sent == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      result.error = code == WSAEWOULDBLOCK ? 0 : code;
      return result;
    }
    if (static_cast<std::size_t>(sent) != datagram.bytes.size()) {
      result.error = WSAEMSGSIZE;  // sent short, which a datagram socket never should
      return result;
    }
    ++result.sent;
  }
  return result;
}

}  // namespace platform

namespace platform {

// Windows sets no per-process limit on sockets that the relay's pool could reach.
void AllowOpenSockets(std::size_t) {}

}  // namespace platform
