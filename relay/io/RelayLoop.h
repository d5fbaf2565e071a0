#pragma once
// The relay loop: the one thread that takes datagrams from the sockets to the handler, answers
// waiting clients at their deadlines and sends what the senders queued.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Udp.h"
#include "platform/WakeSocket.h"
#include "relay/forward/DatagramHandler.h"
#include "relay/io/TcpRetryWorker.h"
#include "relay/io/UdpListener.h"
#include "relay/io/UdpSender.h"
#include "relay/io/UpstreamSenders.h"

namespace relay {

/// Runs the relay on a thread of its own: datagrams from the listener and from the upstream
/// senders' sockets go to the handler as they arrive, in batches, waiting clients are answered
/// at their deadlines, and the sends of each round reach the system together. An error it meets
/// ends the handling of one datagram or one read only, and is counted in the handler's
/// counters.
class RelayLoop {
 public:
  /// A loop feeding `handler` from `listener` and from the upstreams' sockets, numbered as
  /// `upstreams` numbers them, and watching every sender's sockets for room to send what they
  /// queued (all outlive it). With `tcp`, the handler's TcpAsker (HandlerSettings::tcpAsker),
  /// which must outlive it too, the loop runs its thread while the relay thread runs and hands
  /// its ends to the handler.
  RelayLoop(DatagramHandler& handler, UdpListener& listener, const UpstreamSenders& upstreams,
            UdpSender& answer, TcpRetryWorker* tcp = nullptr);
  /// A loop with one upstream sender.
  RelayLoop(DatagramHandler& handler, UdpListener& listener, UdpSender& upstream, UdpSender& answer)
      : RelayLoop(handler, listener, UpstreamSenders(upstream), answer) {}
  /// Stops.
  ~RelayLoop();
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;

  /// Binds the listener unless it is bound and starts the relay thread; the upstream senders
  /// must be active. Starting again does nothing. Throws UdpError.
  void Start();
  /// Stops taking queries, goes on relaying the answers of those already taken until each
  /// one's deadline, answers any still waiting with an empty datagram, then joins the relay
  /// thread and closes the listener (also one bound but never started). Every query taken ends
  /// in exactly one datagram to the answer endpoint; the wait is bounded by twice the answer
  /// time-out.
  void Stop();
  /// Whether the relay thread runs.
  bool Running() const { return thread_.joinable(); }

 private:
  /// Which sockets a waiter watches for room to send.
  struct SendWatch {
    std::size_t answerPosition;
    bool answer = false;
    std::vector<std::optional<std::size_t>> upstreams;  ///< each sender's watched position
  };
  SendWatch WatchFor(std::size_t answerPosition) const {
    return {answerPosition, false, std::vector<std::optional<std::size_t>>(upstreams_.Count())};
  }

  /// The relay thread: turns until a stop, then the drain.
  void Run();
  /// The stop's drain: answers still on their way are relayed until their deadlines, then
  /// every client left gets an empty datagram and the answer queue is flushed.
  void Drain();
  /// The wake socket, then the upstream sockets, in their wait positions.
  std::vector<platform::UdpSocket*> WatchedSockets();
  /// One wait and what it found: room to send, datagrams (from the listener only when its
  /// position is given), deadlines passed.
  void Turn(platform::UdpWaiter& waiter, SendWatch& watch,
            std::optional<std::size_t> listenerPosition, int timeoutMs);
  /// Takes the wake-up datagrams off the wake socket.
  void ClearWake();
  /// Hands the TCP exchanges that ended to the handler.
  void TakeTcpEnds();
  /// Stores the figures other threads read once a turn (RelayGauge): the clients waiting and
  /// the datagrams in each send queue.
  void PublishGauges();
  /// Watches for room to send exactly the sockets whose queues wait for it.
  void WatchQueues(platform::UdpWaiter& waiter, SendWatch& watch);
  /// Flushes the queues of the senders whose sockets found room to send.
  void FlushWritable(const std::vector<std::size_t>& writable, const SendWatch& watch);
  /// One batch of queries from the listener to the handler.
  void DrainListener();
  class SendsHeld;
  /// Holds every sender's sends, or releases them.
  void HoldSends();
  void ReleaseSends();
  /// One batch of datagrams from upstream socket number `socket` to the handler.
  void DrainUpstream(std::size_t socket);
  /// Up to slots.size() datagrams from `socket`; 0, counted, when the system refuses the read.
  std::size_t ReceiveBatch(platform::UdpSocket& socket,
                           std::vector<platform::UdpReceiveSlot>& slots);

  DatagramHandler& handler_;
  UdpListener& listener_;
  const UpstreamSenders upstreams_;
  UdpSender& answer_;
  std::optional<platform::WakeSocket> wake_;  ///< woken by a stop and by the TCP thread
  TcpRetryWorker* const tcp_;                 ///< with TCP retries only
  std::vector<TcpRetryWorker::Ended> tcpEnds_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::size_t> ready_;
  std::vector<std::size_t> writable_;
  std::vector<std::uint8_t> queryBuffer_;
  std::vector<std::uint8_t> answerBuffer_;
  std::vector<platform::UdpReceiveSlot> querySlots_;
  std::vector<platform::UdpReceiveSlot> answerSlots_;
};

}  // namespace relay
