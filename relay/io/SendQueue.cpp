#include "relay/io/SendQueue.h"

#include <array>

namespace relay {

SendRefusal SendQueue::Send(std::size_t socket, const platform::Endpoint& to,
                            std::span<const std::uint8_t> bytes) {
  if (held_) {
    Enqueue(socket, to, bytes);
    // A full batch goes at once; behind a full send buffer, another try only a batch later.
    if (++heldCount_ >= platform::kUdpBatchLimit) Flush();
    return SendRefusal::kNone;
  }
  // Behind a queue nothing may overtake it: order is kept as the datagrams were given.
  if (QueuedCount() == 0) {
    // One datagram as a batch of one: the batched send gives a failure back instead of
    // throwing it.
    const std::array<platform::UdpOutgoing, 1> one{{{to, bytes}}};
    const platform::UdpBatchSent result = sockets_[socket].TrySendBatch(one);
    retried_.Add(result.retried);
    if (result.sent == 1) return SendRefusal::kNone;
    if (result.error != 0) return SendRefusal::kSystem;
  }
  Enqueue(socket, to, bytes);
  return SendRefusal::kNone;
}

void SendQueue::Enqueue(std::size_t socket, const platform::Endpoint& to,
                        std::span<const std::uint8_t> bytes) {
  if (QueuedCount() >= kQueueDatagrams || queuedBytes_ + bytes.size() > kQueueBytes) {
    dropped_.Add();
    return;
  }
  queue_.push_back({socket, to, bytes_.size(), bytes.size()});
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  queuedBytes_ += bytes.size();
}

std::optional<std::size_t> SendQueue::WaitingSocket() const {
  if (QueuedCount() == 0) return std::nullopt;
  return queue_[head_].socket;
}

void SendQueue::Flush() {
  heldCount_ = 0;
  while (QueuedCount() > 0 && sockets_.IsOpen()) {
    if (!SendRun()) break;
  }
  Compact();
}

void SendQueue::Clear() {
  queue_.clear();
  bytes_.clear();
  head_ = 0;
  queuedBytes_ = 0;
}

bool SendQueue::SendRun() {
  std::array<platform::UdpOutgoing, platform::kUdpBatchLimit> batch;
  const std::size_t socket = queue_[head_].socket;
  std::size_t count = 0;
  for (std::size_t i = head_; i < queue_.size() && count < batch.size(); ++i, ++count) {
    const Queued& next = queue_[i];
    if (next.socket != socket) break;
    batch[count] = {next.to, std::span(bytes_).subspan(next.offset, next.size)};
  }
  const platform::UdpBatchSent result =
      sockets_[socket].TrySendBatch(std::span(batch).first(count));
  retried_.Add(result.retried);
  for (std::size_t i = 0; i < result.sent; ++i) PopFront();
  if (result.sent == count) return true;
  if (result.error == 0) return false;  // the send buffer is full
  dropped_.Add();  // refused by the system: dropped and counted, the rest goes on
  PopFront();
  return true;
}

void SendQueue::PopFront() {
  queuedBytes_ -= queue_[head_].size;
  ++head_;
}

void SendQueue::Compact() {
  if (head_ == queue_.size()) {
    queue_.clear();
    bytes_.clear();
    head_ = 0;
    return;
  }
  // Only when the sent part outweighs what waits, so each datagram is moved a bounded number
  // of times.
  if (head_ < 1024 || head_ * 2 < queue_.size()) return;
  const std::size_t firstByte = queue_[head_].offset;
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(firstByte));
  for (Queued& queued : queue_) queued.offset -= firstByte;
  head_ = 0;
}

}  // namespace relay
