#include "relay/io/RelayLoop.h"

#include <array>
#include <exception>

namespace relay {
namespace {

/// The largest query the listener takes; longer datagrams are dropped.
constexpr std::size_t kQueryRoom = 8192;
/// The largest answer a UDP datagram can carry.
constexpr std::size_t kAnswerRoom = 65535;
/// How many datagrams are taken from the listener, in one call, before the others get their
/// turn; an upstream socket carries few answers at a time, each of up to 65,535 bytes.
constexpr std::size_t kQueryBatch = platform::kUdpBatchLimit;
constexpr std::size_t kAnswerBatch = 8;
/// Each upstream socket's receive queue: a sixteenth of the listener's, there being many.
constexpr int kUpstreamReceiveQueueBytes = (4 << 20) / 16;
/// The positions in the relay thread's wait of the wake socket and the first upstream socket.
constexpr std::size_t kWakePosition = 0;
constexpr std::size_t kFirstUpstreamPosition = 1;

/// Slots over one buffer cut into equal rooms.
std::vector<platform::UdpReceiveSlot> SlotsOver(std::vector<std::uint8_t>& buffer,
                                                std::size_t room) {
  std::vector<platform::UdpReceiveSlot> slots(buffer.size() / room);
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].buffer = std::span(buffer).subspan(i * room, room);
  return slots;
}

int MillisecondsUntil(const DatagramHandler& handler) {
  RelayClock::time_point deadline;
  if (!handler.NextDeadline(deadline)) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RelayClock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

/// Holds the senders' sends for one round of datagrams, then hands them to the system
/// together, whatever ends the round.
class RelayLoop::SendsHeld {
 public:
  explicit SendsHeld(RelayLoop& loop) : loop_(loop) { loop_.HoldSends(); }
  ~SendsHeld() { loop_.ReleaseSends(); }
  SendsHeld(const SendsHeld&) = delete;
  SendsHeld& operator=(const SendsHeld&) = delete;

 private:
  RelayLoop& loop_;
};

RelayLoop::RelayLoop(DatagramHandler& handler, UdpListener& listener,
                     const UpstreamSenders& upstreams, UdpSender& answer, TcpRetryWorker* tcp)
    : handler_(handler),
      listener_(listener),
      upstreams_(upstreams),
      answer_(answer),
      tcp_(tcp),
      queryBuffer_(kQueryRoom * kQueryBatch),
      answerBuffer_(kAnswerRoom * kAnswerBatch),
      querySlots_(SlotsOver(queryBuffer_, kQueryRoom)),
      answerSlots_(SlotsOver(answerBuffer_, kAnswerRoom)) {}

RelayLoop::~RelayLoop() { Stop(); }

void RelayLoop::Start() {
  if (Running()) return;
  listener_.Bind();
  wake_.emplace();
  for (std::size_t i = 0; i < upstreams_.SocketCount(); ++i)
    upstreams_.Socket(i).SetReceiveBuffer(kUpstreamReceiveQueueBytes);

  stopping_ = false;
  if (tcp_) {
    // The TCP thread wakes the relay thread when exchanges end; it runs while the relay
    // thread does, and stops after it.
    tcp_->Start([this] {
      try {
        wake_->Wake();
      } catch (const platform::UdpError&) {
        // The ends wait for the relay thread's next turn, at the latest its clients' deadline.
      }
    });
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    if (tcp_) tcp_->Stop();
    throw;
  }
}

void RelayLoop::Stop() {
  if (!Running()) {
    listener_.Close();  // bound, perhaps, but never started
    return;
  }
  stopping_ = true;
  try {
    wake_->Wake();
  } catch (const platform::UdpError&) {
    // The relay thread still sees the flag at its next deadline or datagram.
    handler_.Counters().wakeFailed.Add();
  }
  if (thread_.joinable()) thread_.join();
  if (tcp_) {
    // Every query's client was answered in the drain; exchanges still under way answer no one.
    tcp_->Stop();
    handler_.AbandonTcpRetries();
  }
  listener_.Close();
  wake_.reset();
}

void RelayLoop::Run() {
  // The wake socket, the upstream sockets, the listener (which a stop leaves out), and the
  // answer sender's socket, watched only for room to send.
  {
    std::vector<platform::UdpSocket*> sockets = WatchedSockets();
    const std::size_t listenerPosition = sockets.size();
    sockets.push_back(&listener_.Socket());
    std::array<platform::UdpSocket*, 1> sendOnly{&answer_.Socket()};
    platform::UdpWaiter waiter(sockets, sendOnly);
    SendWatch watch = WatchFor(sockets.size());
    while (!stopping_) Turn(waiter, watch, listenerPosition, MillisecondsUntil(handler_));
  }
  Drain();
}

void RelayLoop::Drain() {
  // No more queries; the answers of those taken still count until their deadlines, and what
  // waits to be sent still goes out while there is time.
  try {
    const std::vector<platform::UdpSocket*> sockets = WatchedSockets();
    std::array<platform::UdpSocket*, 1> sendOnly{&answer_.Socket()};
    platform::UdpWaiter waiter(sockets, sendOnly);
    SendWatch watch = WatchFor(sockets.size());
    const auto giveUp = RelayClock::now() + kAnswerTimeout * 2;
    for (auto now = RelayClock::now();
         (handler_.PendingCount() > 0 || answer_.QueuedCount() > 0) && now < giveUp;
         now = RelayClock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - now).count();
      int timeout = MillisecondsUntil(handler_);
      if (timeout < 0 || timeout > left) timeout = static_cast<int>(left);
      Turn(waiter, watch, std::nullopt, timeout);
    }
    handler_.CompleteAll();
    answer_.Flush();
  } catch (const std::exception&) {
    handler_.Counters().handlingFailed.Add();
  }
}

std::vector<platform::UdpSocket*> RelayLoop::WatchedSockets() {
  std::vector<platform::UdpSocket*> sockets{&wake_->Socket()};
  for (std::size_t i = 0; i < upstreams_.SocketCount(); ++i)
    sockets.push_back(&upstreams_.Socket(i));
  return sockets;
}

void RelayLoop::Turn(platform::UdpWaiter& waiter, SendWatch& watch,
                     std::optional<std::size_t> listenerPosition, int timeoutMs) {
  PublishGauges();
  WatchQueues(waiter, watch);
  waiter.Wait(timeoutMs, ready_, &writable_);
  const RelayClock::time_point woke = RelayClock::now();
  FlushWritable(writable_, watch);
  // Whatever this turn relays leaves in as few calls as there are batches and sockets.
  SendsHeld held(*this);
  for (std::size_t position : ready_) {
    if (position == kWakePosition) {
      ClearWake();
    } else if (position == listenerPosition) {
      if (!stopping_) DrainListener();
    } else {
      DrainUpstream(position - kFirstUpstreamPosition);
    }
  }
  // No end can come while the handler has no exchange under way: the worker's lock is then
  // spared, on every turn of a relay that fetches nothing over TCP.
  if (tcp_ && handler_.TcpRetriesInFlight() > 0) TakeTcpEnds();
  try {
    handler_.CompleteDue(RelayClock::now(), woke);
  } catch (const std::exception&) {
    handler_.Counters().handlingFailed.Add();
  }
}

void RelayLoop::PublishGauges() {
  RelayCounters& counters = handler_.Counters();
  counters.waitingClients.store(handler_.PendingCount(), std::memory_order_relaxed);
  counters.answerQueuedDatagrams.store(answer_.QueuedCount(), std::memory_order_relaxed);
  for (std::size_t u = 0; u < upstreams_.Count() && u < counters.upstreams.size(); ++u) {
    counters.upstreams[u].queuedDatagrams.store(upstreams_.Sender(u).QueuedCount(),
                                                std::memory_order_relaxed);
  }
}

void RelayLoop::WatchQueues(platform::UdpWaiter& waiter, SendWatch& watch) {
  const bool answerWaits = answer_.WaitingSocket().has_value();
  if (answerWaits != watch.answer) {
    waiter.WatchSending(watch.answerPosition, answerWaits);
    watch.answer = answerWaits;
  }
  for (std::size_t u = 0; u < upstreams_.Count(); ++u) {
    std::optional<std::size_t> upstream;
    if (const auto socket = upstreams_.Sender(u).WaitingSocket())
      upstream = kFirstUpstreamPosition + upstreams_.SocketsOf(u).first + *socket;
    std::optional<std::size_t>& watched = watch.upstreams[u];
    if (upstream != watched) {
      if (watched) waiter.WatchSending(*watched, false);
      if (upstream) waiter.WatchSending(*upstream, true);
      watched = upstream;
    }
  }
}

void RelayLoop::HoldSends() {
  answer_.HoldSends();
  for (std::size_t u = 0; u < upstreams_.Count(); ++u) upstreams_.Sender(u).HoldSends();
}

void RelayLoop::ReleaseSends() {
  answer_.ReleaseSends();
  for (std::size_t u = 0; u < upstreams_.Count(); ++u) upstreams_.Sender(u).ReleaseSends();
}

void RelayLoop::FlushWritable(const std::vector<std::size_t>& writable, const SendWatch& watch) {
  for (std::size_t position : writable) {
    if (position == watch.answerPosition) {
      answer_.Flush();
    } else if (position >= kFirstUpstreamPosition) {
      upstreams_.Sender(upstreams_.Locate(position - kFirstUpstreamPosition).upstream).Flush();
    }
  }
}

void RelayLoop::TakeTcpEnds() {
  try {
    tcp_->TakeEnded(tcpEnds_);
  } catch (const std::exception&) {
    handler_.Counters().handlingFailed.Add();
    return;
  }
  const RelayClock::time_point now = RelayClock::now();
  for (const TcpRetryWorker::Ended& end : tcpEnds_) {
    try {
      handler_.TcpExchangeEnded(end.ticket, end.answer, now);
    } catch (const std::exception&) {
      handler_.Counters().handlingFailed.Add();
    }
  }
}

void RelayLoop::ClearWake() {
  try {
    wake_->Clear();
  } catch (const platform::UdpError&) {
    handler_.Counters().receiveFailed.Add();
  }
}

std::size_t RelayLoop::ReceiveBatch(platform::UdpSocket& socket,
                                    std::vector<platform::UdpReceiveSlot>& slots) {
  try {
    return socket.ReceiveBatch(slots);
  } catch (const std::exception&) {
    // Ends this socket's round; the next wake-up looks again.
    handler_.Counters().receiveFailed.Add();
    return 0;
  }
}

void RelayLoop::DrainListener() {
  const std::size_t taken = ReceiveBatch(listener_.Socket(), querySlots_);
  // One batch arrived at one moment: its clients share a deadline.
  const RelayClock::time_point arrived = RelayClock::now();
  for (std::size_t i = 0; i < taken; ++i) {
    const platform::UdpReceiveSlot& slot = querySlots_[i];
    if (slot.received.truncated) {  // longer than a query may be: dropped unseen
      handler_.OversizedQueryArrived(slot.received.source);
      continue;
    }
    try {
      handler_.QueryArrived(slot.buffer.first(slot.received.size), slot.received.source, arrived);
    } catch (const std::exception&) {
      handler_.Counters().handlingFailed.Add();  // ends the handling of this datagram only
    }
  }
}

void RelayLoop::DrainUpstream(std::size_t socket) {
  const std::size_t taken = ReceiveBatch(upstreams_.Socket(socket), answerSlots_);
  const RelayClock::time_point arrived = RelayClock::now();
  for (std::size_t i = 0; i < taken; ++i) {
    const platform::UdpReceiveSlot& slot = answerSlots_[i];
    if (slot.received.truncated) {
      handler_.Counters().oversized.Add();
      continue;
    }
    try {
      handler_.UpstreamRead(socket, slot.buffer.first(slot.received.size), slot.received.source,
                            arrived);
    } catch (const std::exception&) {
      handler_.Counters().handlingFailed.Add();
    }
  }
}

}  // namespace relay
