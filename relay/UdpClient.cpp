#include "relay/UdpClient.h"

#include <array>
#include <string>
#include <utility>

#include "platform/SystemTexts.h"

namespace relay {

UdpClient::UdpClient(std::size_t sockets, platform::HostResolver lookUp)
    : size_(sockets == 0 ? 1 : sockets), address_(std::move(lookUp)) {}

void UdpClient::Activate() {
  if (Active()) return;
  queue_.clear();
  bytes_.clear();
  head_ = 0;
  queuedBytes_ = 0;
  if (size_ > 1) platform::AllowOpenSockets(size_);
  std::vector<platform::UdpSocket> sockets(size_);
  if (size_ > 1) {
    for (platform::UdpSocket& socket : sockets) socket.Bind({0, 0});
  }
  sockets_ = std::move(sockets);
  address_.Set(Host);
}

platform::Ipv4Endpoint UdpClient::Resolve() const {
  const auto address = address_.Current();
  if (!address) throw platform::UdpError(0, platform::texts::HostNotResolved(Host));
  return {*address, static_cast<std::uint16_t>(Port & 0xFFFF)};
}

platform::Ipv4Endpoint UdpClient::Send(std::span<const std::uint8_t> bytes, std::size_t socket) {
  if (!Active()) throw platform::UdpError(0, std::string(platform::texts::kSocketNotActive));
  const platform::Ipv4Endpoint to = Resolve();
  platform::UdpSocket& from = sockets_.at(socket);
  if (held_) {
    Enqueue(socket, to, bytes);
    // A full batch goes at once; behind a full send buffer, another try only a batch later.
    if (++heldCount_ >= platform::kUdpBatchLimit) Flush();
    return to;
  }
  // Behind a queue nothing may overtake it: order is kept as the datagrams were given.
  if (QueuedCount() == 0 && from.TrySendTo(to, bytes)) return to;
  Enqueue(socket, to, bytes);
  return to;
}

void UdpClient::Enqueue(std::size_t socket, const platform::Ipv4Endpoint& to,
                        std::span<const std::uint8_t> bytes) {
  if (QueuedCount() >= kQueueDatagrams || queuedBytes_ + bytes.size() > kQueueBytes) {
    dropped_.Add();
    return;
  }
  queue_.push_back({socket, to, bytes_.size(), bytes.size()});
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  queuedBytes_ += bytes.size();
}

std::optional<std::size_t> UdpClient::WaitingSocket() const {
  if (QueuedCount() == 0) return std::nullopt;
  return queue_[head_].socket;
}

void UdpClient::Flush() {
  heldCount_ = 0;
  while (QueuedCount() > 0 && Active()) {
    if (!SendRun()) break;
  }
  Compact();
}

bool UdpClient::SendRun() {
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
  for (std::size_t i = 0; i < result.sent; ++i) PopFront();
  if (result.sent == count) return true;
  if (result.error == 0) return false;  // the send buffer is full
  dropped_.Add();  // refused by the system: dropped and counted, the rest goes on
  PopFront();
  return true;
}

void UdpClient::PopFront() {
  queuedBytes_ -= queue_[head_].size;
  ++head_;
}

void UdpClient::Compact() {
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
