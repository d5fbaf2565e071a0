#pragma once
// The datagrams a sender could not hand to the system yet, in the order they were given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/Udp.h"
#include "relay/forward/DatagramOutput.h"
#include "relay/forward/RelayCounters.h"
#include "relay/io/SocketPool.h"

namespace relay {

/// Sends datagrams from the sockets of one pool without ever waiting: a datagram that finds its
/// socket's send buffer full waits in a bounded queue, in order, until Flush finds room. While
/// sends are held, every datagram goes through the queue, so that a whole round of them reaches
/// the system in one batched call per socket.
class SendQueue {
 public:
  /// The most datagrams and bytes the queue holds.
  static constexpr std::size_t kQueueDatagrams = 4096;
  static constexpr std::size_t kQueueBytes = 4 << 20;

  /// A queue sending from `sockets`, which must outlive it.
  explicit SendQueue(SocketPool& sockets) : sockets_(sockets) {}

  /// Sends `bytes` from socket number `socket` to `to` at once when nothing waits and sends are
  /// not held, else queues it (dropping and counting it when the queue is full). Refused only
  /// when the system refuses an immediate send (kSystem); never throws.
  SendRefusal Send(std::size_t socket, const platform::Endpoint& to,
                   std::span<const std::uint8_t> bytes);

  /// From now on Send queues every datagram (sending them together whenever a batch is full)
  /// until Release.
  void Hold() { held_ = true; }
  /// Ends a hold and sends what is queued, as far as the send buffers have room.
  void Release() {
    held_ = false;
    Flush();
  }

  /// Sends what is queued, in order, until the queue is empty or a send buffer is full again.
  /// A datagram the system refuses is dropped and counted. Sends nothing while the pool is
  /// closed.
  void Flush();
  /// Forgets everything queued, as when the sockets are opened anew.
  void Clear();

  /// The socket whose room to send the queue waits for, or none when nothing is queued.
  std::optional<std::size_t> WaitingSocket() const;
  /// How many datagrams are queued.
  std::size_t QueuedCount() const { return queue_.size() - head_; }
  /// How many datagrams were dropped since the queue was made: queue full, or refused when
  /// flushed. Any thread may ask.
  std::uint64_t DroppedCount() const { return dropped_.Value(); }
  /// How many sends since the queue was made the system refused at first with the report of
  /// an earlier datagram's refusal (a closed port at the peer, now perhaps open again) and were
  /// tried once more (see platform::UdpBatchSent::retried). Any thread may ask.
  std::uint64_t RetriedCount() const { return retried_.Value(); }

 private:
  /// A queued datagram: its bytes are bytes_[offset, offset + size).
  struct Queued {
    std::size_t socket;
    platform::Endpoint to;
    std::size_t offset;
    std::size_t size;
  };

  /// Adds a datagram at the queue's end, or drops and counts it when the queue is full.
  void Enqueue(std::size_t socket, const platform::Endpoint& to,
               std::span<const std::uint8_t> bytes);
  /// Sends the run of queued datagrams at the head that leave from one socket; false when the
  /// send buffer is full.
  bool SendRun();
  /// Takes the datagram at the head out of the queue.
  void PopFront();
  /// Gives back the room of the datagrams sent, once they are a large part of the storage.
  void Compact();

  SocketPool& sockets_;
  // A queue in two flat vectors, read from head_ on, so that a warm queue allocates nothing.
  std::vector<Queued> queue_;
  std::size_t head_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::size_t queuedBytes_ = 0;
  RelayCount dropped_;
  RelayCount retried_;
  bool held_ = false;
  std::size_t heldCount_ = 0;  ///< datagrams queued while held since the last flush
};

}  // namespace relay
