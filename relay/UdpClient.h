#pragma once
// A UDP client component: a host text and a port, and the sockets it sends from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/HostLookup.h"
#include "platform/Udp.h"
#include "relay/HostAddress.h"
#include "relay/RelayCounters.h"

namespace relay {

/// Sends datagrams to one configured endpoint from sockets that are never connected. A client
/// of one socket lets the system give it its local port at the first send; a pool of several
/// has each socket bound to a port of the system's choosing at activation, so that a query can
/// leave from a port picked at random. Sending never waits: a datagram that finds the socket's
/// send buffer full waits in a bounded queue, in order, until Flush finds room. While sends are
/// held, every datagram goes through that queue, so that the relay hands a whole round of
/// answers to the system in one call.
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

  /// From now on Send queues every datagram (sending them together whenever a batch is full)
  /// until ReleaseSends, which sends what is queued. A send error then no longer throws from
  /// Send: the datagram is dropped and counted, as in Flush.
  void HoldSends() { held_ = true; }
  /// Ends a hold and sends what is queued, as far as the send buffers have room.
  void ReleaseSends() {
    held_ = false;
    Flush();
  }

  /// The socket whose room to send the queue waits for, or none when nothing is queued.
  std::optional<std::size_t> WaitingSocket() const;
  /// Sends what is queued, in order, until the queue is empty or a send buffer is full again.
  /// A datagram the system refuses is dropped and counted.
  void Flush();
  /// How many datagrams are queued.
  std::size_t QueuedCount() const { return queue_.size() - head_; }
  /// How many datagrams were dropped since the client was made: queue full, or refused when
  /// flushed.
  /// Any thread may ask.
  std::uint64_t DroppedCount() const { return dropped_.Value(); }

  /// The most datagrams and bytes the queue holds.
  static constexpr std::size_t kQueueDatagrams = 4096;
  static constexpr std::size_t kQueueBytes = 4 << 20;

  /// How many sockets the client has once active.
  std::size_t SocketCount() const { return size_; }
  /// Socket number `socket`, for receiving; the client must be active.
  platform::UdpSocket& Socket(std::size_t socket = 0) { return sockets_[socket]; }

 private:
  /// A queued datagram: its bytes are bytes_[offset, offset + size).
  struct Queued {
    std::size_t socket;
    platform::Ipv4Endpoint to;
    std::size_t offset;
    std::size_t size;
  };

  /// Adds a datagram at the queue's end, or drops and counts it when the queue is full.
  void Enqueue(std::size_t socket, const platform::Ipv4Endpoint& to,
               std::span<const std::uint8_t> bytes);
  /// Sends the run of queued datagrams at the head that leave from one socket; false when the
  /// send buffer is full.
  bool SendRun();
  /// Takes the datagram at the head out of the queue.
  void PopFront();
  /// Gives back the room of the datagrams sent, once they are a large part of the storage.
  void Compact();

  std::size_t size_;
  HostAddress address_;
  std::vector<platform::UdpSocket> sockets_;
  // A queue in two flat vectors, read from head_ on, so that a warm queue allocates nothing.
  std::vector<Queued> queue_;
  std::size_t head_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::size_t queuedBytes_ = 0;
  RelayCount dropped_;
  bool held_ = false;
  std::size_t heldCount_ = 0;  ///< datagrams queued while held since the last flush
};

}  // namespace relay
