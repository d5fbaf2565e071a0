#pragma once
// UDP over IPv4 and IPv6: the sockets the relay listens, forwards and answers on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IpAddress.h"

namespace platform {

/// A socket or name-resolution failure, with the system's error number and the message text
/// the service reports for it.
class UdpError : public std::runtime_error {
 public:
  /// An error with its number (0 when it has none) and its message.
  UdpError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  /// The system's error number.
  int Code() const { return code_; }

 private:
  int code_;
};

/// Turns a host text into an address, or none when it cannot be resolved.
using HostResolver = std::function<std::optional<IpAddress>(std::string_view host)>;

/// The system's resolver: a literal address (ParseLiteralHost) is used directly, a host name
/// (IsHostName) is looked up (LookUpHost: its first IPv4 address, else its first IPv6
/// address); none for anything else.
std::optional<IpAddress> ResolveHost(std::string_view host);

/// The address a host text stands for by itself, with no lookup: LOCALHOST in any letter case
/// is 127.0.0.1, and an address written out (ParseIpAddress) is itself; none for anything else
/// (a host name).
std::optional<IpAddress> ParseLiteralHost(std::string_view host);

/// Whether `host` is a name to look up: not empty, no address written out, none of the marks
/// of an IPv6 text (':', brackets, '%') nor a zero byte, which no host name has, and no number
/// as its last label ("0127.0.0.1", "127.1", "0x7f000001"), which no host name ends in. A text
/// that has them but does not read as an address is no name: looking it up could only ask the
/// resolver for something it cannot have, or have the resolver read it as an address by rules
/// of its own (octal, short forms).
bool IsHostName(std::string_view host);

/// A host text and port as the banner writes them: an IPv6 literal in brackets and in its
/// short form ("[::1]:53"), an IPv4 address written in IPv6 form as the IPv4 address
/// ("::ffff:127.0.0.1" as "127.0.0.1:53"), any other text as it stands ("127.0.0.1:53",
/// "dns.example:53").
std::string HostAndPortText(std::string_view host, long long port);

/// One datagram taken from a socket.
struct UdpReceived {
  std::size_t size = 0;    ///< bytes placed in the buffer
  bool truncated = false;  ///< the datagram was longer than the buffer (and is consumed)
  Endpoint source;         ///< who sent it
};

/// One slot of a batched receive: the caller's buffer, and what arrived in it.
struct UdpReceiveSlot {
  std::span<std::uint8_t> buffer;
  UdpReceived received;
};

/// One datagram of a batched send.
struct UdpOutgoing {
  /// Where it goes; from a socket connected to `to` it goes without a target (see Connect).
  Endpoint to;
  std::span<const std::uint8_t> bytes;
};

/// How a batched send ended.
struct UdpBatchSent {
  /// How many datagrams went, from the first.
  std::size_t sent = 0;
  /// When not all went: 0 when the send buffer was full, else the system's error for datagram
  /// number `sent`, which was not sent.
  int error = 0;
  /// How many sends the system refused at first with the report of an earlier datagram's
  /// refusal (a closed port's ICMP answer, which a connected socket keeps for its next call)
  /// and that were tried once more; counted whether the second try went or not.
  std::size_t retried = 0;
};

/// The most datagrams one batched call hands to the system; larger batches take several calls.
inline constexpr std::size_t kUdpBatchLimit = 64;

/// Which addresses a socket can reach.
enum class SocketFamily {
  kDualStack,  ///< both families (IPv6 with IPv4-mapped addresses), or IPv4 alone where the
               ///< system has no IPv6
  kIpv4,       ///< IPv4 alone
};

/// The family of socket that binds `address`: IPv4 for an IPv4 address, so that an IPv4
/// listener is the plain IPv4 socket it always was; dual-stack for an IPv6 one, and for ::,
/// which then stands for every local address of both families.
SocketFamily FamilyToBind(const IpAddress& address);

/// One UDP socket, closed when destroyed. Receiving never blocks. Once connected to a peer
/// (Connect), the system takes datagrams from that peer alone and answers any other sender as a
/// closed port does.
///
/// A connected socket learns of a closed port at its peer from the ICMP answer to an earlier
/// datagram, and the system reports it once, on the socket's next send or receive. It is no
/// failure of that call: a send refused so is tried once more (counted in
/// UdpBatchSent::retried), a receive takes what is queued behind the report.
class UdpSocket {
 public:
  /// A new unbound dual-stack socket with broadcast off; throws UdpError.
  UdpSocket() : UdpSocket(SocketFamily::kDualStack) {}
  /// A new unbound socket of `family` with broadcast off; throws UdpError.
  explicit UdpSocket(SocketFamily family);
  ~UdpSocket();
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  /// Binds to `endpoint` (0.0.0.0: all local IPv4 addresses; ::, all local addresses the
  /// socket's family reaches), without address reuse. Throws
  /// UdpError: "Socket konnte nicht gebunden werden. Adresse und Port werden bereits benutzt."
  /// when the address is in use, "Socket-Fehler # %d\r\n%s" otherwise.
  void Bind(const Endpoint& endpoint);

  /// Connects the socket to `peer`: from then on only `peer`'s datagrams reach it, and a send to
  /// `peer` needs no route lookup. An unbound socket gets a port of the system's choosing and
  /// the local address that routes to `peer`. Connecting again moves the socket to a new peer,
  /// its local address following the route to it; on Linux its local port is then drawn anew
  /// too, unless it was bound to one. Never waits. Throws UdpError "Socket-Fehler # %d\r\n%s";
  /// the socket is then connected to no peer, and on Linux holds no port unless it was bound.
  void Connect(const Endpoint& peer);
  /// The peer the socket is connected to, or none.
  std::optional<Endpoint> Peer() const {
    return connected_ ? std::optional<Endpoint>(peer_) : std::nullopt;
  }

  /// Asks the system for a receive queue of `bytes` (best effort).
  void SetReceiveBuffer(int bytes);

  /// Sends one datagram of exactly `bytes` (empty allowed) to `to`; throws UdpError when it
  /// is too large, sent short, or on any other socket error (a refusal of an earlier datagram
  /// is none: the send is tried once more). The first send of an unbound socket lets the
  /// system pick its local port, which it keeps.
  void SendTo(const Endpoint& to, std::span<const std::uint8_t> bytes);

  /// Sends as SendTo does, but never waits: returns false at once, having sent nothing, when the
  /// socket's send buffer is full. Throws UdpError on every other failure.
  bool TrySendTo(const Endpoint& to, std::span<const std::uint8_t> bytes);

  /// Takes the first queued datagram into `buffer`, or returns none at once when nothing is
  /// queued. Throws UdpError on socket errors other than "nothing queued" and the report of an
  /// earlier datagram's refusal, which is taken off the socket.
  std::optional<UdpReceived> ReceiveFrom(std::span<std::uint8_t> buffer);

  /// Takes up to slots.size() queued datagrams, one into each slot's buffer in order, and returns
  /// how many; never waits (0 when nothing is queued). Throws UdpError as ReceiveFrom does,
  /// unless some datagrams were taken first: the error is then reported by the next call.
  std::size_t ReceiveBatch(std::span<UdpReceiveSlot> slots);

  /// Sends the datagrams in order, each whole, never waiting, with as few system calls as the
  /// system allows; stops at the first that finds the send buffer full or fails. A datagram
  /// refused with the report of an earlier one's refusal is tried once more (see
  /// UdpBatchSent::retried). Never throws.
  UdpBatchSent TrySendBatch(std::span<const UdpOutgoing> batch);

  /// The local address and port, once bound (port 0 before); the address is 0.0.0.0 or :: for
  /// a socket bound to all local addresses and not connected.
  Endpoint LocalEndpoint() const;

  /// Whether the socket can reach IPv6 addresses; a socket that cannot refuses them with the
  /// system's "address family not supported" error.
  bool ReachesIpv6() const { return ipv6_; }

  /// The backend's handle, for UdpWaiter.
  std::intptr_t NativeHandle() const { return handle_; }

 private:
  std::intptr_t handle_;
  bool ipv6_ = false;       ///< a dual-stack IPv6 socket, not an IPv4 one
  Endpoint peer_;           ///< meaningful only while connected_
  bool connected_ = false;  ///< whether Connect succeeded last
};

/// Waits on a fixed set of sockets until one has a datagram queued, or can send again. The
/// sockets' handles are taken at construction.
class UdpWaiter {
 public:
  /// A waiter over `sockets`, watched for datagrams, and `sendOnly`, watched only when asked
  /// (WatchSending), which take the positions after them (all must outlive it).
  explicit UdpWaiter(std::span<UdpSocket* const> sockets,
                     std::span<UdpSocket* const> sendOnly = {});
  ~UdpWaiter();
  UdpWaiter(const UdpWaiter&) = delete;
  UdpWaiter& operator=(const UdpWaiter&) = delete;

  /// Waits up to `timeoutMs` (0: just look, negative: without end) and puts into `ready` the
  /// positions of the sockets that have a datagram or an error queued, and into `writable`
  /// (when given) those watched for sending that can send again (none after the time-out or
  /// when the wait itself failed; each at most once). Returns how many went into `ready`. An
  /// error queued on a socket watched only for sending wakes no wait: it is left for that
  /// socket's next send.
  std::size_t Wait(int timeoutMs, std::vector<std::size_t>& ready,
                   std::vector<std::size_t>* writable = nullptr);

  /// As above for the first 32 sockets: bit i of the result is set when sockets[i] is ready.
  std::uint32_t Wait(int timeoutMs);

  /// Starts or stops watching the socket at `position` for room to send.
  void WatchSending(std::size_t position, bool on);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Lets the process hold at least `count` sockets at once, as far as the system allows
/// (best effort: where it cannot, creating a socket later fails with the system's error).
void AllowOpenSockets(std::size_t count);

}  // namespace platform
