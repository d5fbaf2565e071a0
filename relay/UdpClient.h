#pragma once
// A UDP client component: a host text and a port, and the sockets it sends from.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/HostLookup.h"
#include "platform/Udp.h"
#include "relay/HostAddress.h"

namespace relay {

/// Sends datagrams to one configured endpoint from sockets that are never connected. A client
/// of one socket lets the system give it its local port at the first send; a pool of several
/// has each socket bound to a port of the system's choosing at activation, so that a query can
/// leave from a port picked at random. Sending never waits: a datagram that finds the socket's
/// send buffer full waits in a bounded queue, in order, until Flush finds room.
class UdpClient {
 public:
  /// A client of `sockets` sockets that looks host names up with `lookUp`, off the relay
  /// thread.
  explicit UdpClient(std::size_t sockets = 1,
                     platform::HostResolver lookUp = platform::LookUpHostIpv4);

  /// The host text: a dotted IPv4 address, LOCALHOST or a host name.
  std::string Host;
  /// The port; only its low 16 bits are used.
  std::int32_t Port = 0;

  /// Opens the sockets (a pool's bound, none connected) and starts keeping Host's address
  /// current: LOCALHOST and dotted addresses at once, a host name by a lookup off the calling
  /// thread, again every second. Activating again does nothing. Throws UdpError, and then holds
  /// no socket.
  void Activate();
  /// Whether the sockets are open.
  bool Active() const { return !sockets_.empty(); }
  /// Closes the sockets.
  void Deactivate() { sockets_.clear(); }

  /// The endpoint at the address last found for Host; throws UdpError while there is none
  /// (before the first lookup of a host name succeeds, or when it cannot be resolved). Never
  /// waits.
  platform::Ipv4Endpoint Resolve() const;
  /// Sends one datagram of exactly `bytes` from socket number `socket` to the resolved
  /// endpoint, or queues it while the send buffer is full (dropping and counting it when the
  /// queue is full too), and gives that endpoint. Throws UdpError (not active, not resolved,
  /// too large, sent short, socket error).
  platform::Ipv4Endpoint Send(std::span<const std::uint8_t> bytes, std::size_t socket = 0);

  /// The socket whose room to send the queue waits for, or none when nothing is queued.
  std::optional<std::size_t> WaitingSocket() const;
  /// Sends what is queued, in order, until the queue is empty or a send buffer is full again.
  /// A datagram the system refuses is dropped and counted.
  void Flush();
  /// How many datagrams are queued.
  std::size_t QueuedCount() const { return queue_.size(); }
  /// How many datagrams were dropped since activation: queue full, or refused when flushed.
  std::uint64_t DroppedCount() const { return dropped_; }

  /// The most datagrams and bytes the queue holds.
  static constexpr std::size_t kQueueDatagrams = 4096;
  static constexpr std::size_t kQueueBytes = 4 << 20;

  /// How many sockets the client has once active.
  std::size_t SocketCount() const { return size_; }
  /// Socket number `socket`, for receiving; the client must be active.
  platform::UdpSocket& Socket(std::size_t socket = 0) { return sockets_[socket]; }

 private:
  std::size_t size_;
  struct Queued {
    std::size_t socket;
    platform::Ipv4Endpoint to;
    std::vector<std::uint8_t> bytes;
  };

  HostAddress address_;
  std::vector<platform::UdpSocket> sockets_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace relay
