#pragma once
// A UDP sender: where it sends (a host text and a port), the sockets it sends from and
// the queue of what could not go yet.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/HostLookup.h"
#include "platform/Udp.h"
#include "relay/forward/DatagramOutput.h"
#include "relay/forward/HostAddress.h"
#include "relay/io/SendQueue.h"
#include "relay/io/SocketPool.h"

namespace relay {

/// Where a sender sends.
struct HostEndpoint {
  /// The host text: an IPv4 or IPv6 address, LOCALHOST or a host name.
  std::string host;
  /// The port; only its low 16 bits are used.
  std::int32_t port = 0;
};

/// Sends datagrams to one configured endpoint from a pool of sockets, through a send queue, so
/// that sending never waits (see SocketPool and SendQueue). The sockets are connected to the
/// endpoint, and follow it when its host's address changes.
class UdpSender {
 public:
  /// A sender to `endpoint` from `sockets` sockets, looking host names up with
  /// `lookUp` off the relay thread.
  explicit UdpSender(HostEndpoint endpoint, std::size_t sockets = 1,
                     platform::HostResolver lookUp = platform::LookUpHost);

  /// Opens the sockets and starts keeping the host's address current: LOCALHOST and dotted
  /// addresses at once, a host name by a lookup off the calling thread, again every second.
  /// The sockets are connected to the endpoint once its address is known: at once for a
  /// literal address, else at the first send after the lookup found one. Activating again does
  /// nothing. Throws UdpError, and then holds no socket.
  void Activate();
  /// Whether the sockets are open.
  bool Active() const { return sockets_.IsOpen(); }
  /// Closes the sockets.
  void Deactivate() { sockets_.Close(); }

  /// The endpoint at the address last found for the host, or none (before the first lookup
  /// of a host name succeeds, or when it cannot be resolved). Never waits, never allocates.
  std::optional<platform::Endpoint> Endpoint() const;
  /// Sends one datagram of exactly `bytes` from socket number `socket` (below SocketCount())
  /// to the endpoint, or queues it (see SendQueue), and returns that endpoint; refused when not
  /// active, not resolved, or refused by the system at once (also when it would not connect
  /// the socket to the endpoint). When the host's address changed since the last send, the
  /// sockets are first connected to the new one (never waiting; what was queued for the old
  /// address still goes there). Never throws; once warm, never allocates while the address
  /// stays.
  SendResult Send(std::span<const std::uint8_t> bytes, std::size_t socket = 0);

  /// Holds sends in the queue until ReleaseSends (see SendQueue::Hold).
  void HoldSends() { queue_.Hold(); }
  /// Ends a hold and sends what is queued, as far as the send buffers have room.
  void ReleaseSends() { queue_.Release(); }
  /// The socket whose room to send the queue waits for, or none when nothing is queued.
  std::optional<std::size_t> WaitingSocket() const { return queue_.WaitingSocket(); }
  /// Sends what is queued, in order, until the queue is empty or a send buffer is full again.
  void Flush() { queue_.Flush(); }
  /// How many datagrams are queued.
  std::size_t QueuedCount() const { return queue_.QueuedCount(); }
  /// How many datagrams were dropped since the sender was made: queue full, or refused when
  /// flushed. Any thread may ask.
  std::uint64_t DroppedCount() const { return queue_.DroppedCount(); }
  /// How many sends were tried once more after the report of an earlier datagram's refusal
  /// (see SendQueue::RetriedCount). Any thread may ask.
  std::uint64_t RetriedCount() const { return queue_.RetriedCount(); }

  /// How many sockets the sender has once active.
  std::size_t SocketCount() const { return sockets_.Size(); }
  /// Socket number `socket`, for receiving; the sender must be active.
  platform::UdpSocket& Socket(std::size_t socket = 0) { return sockets_[socket]; }

 private:
  const std::string host_;
  const std::uint16_t port_;
  HostAddress address_;
  SocketPool sockets_;
  SendQueue queue_{sockets_};
};

}  // namespace relay
