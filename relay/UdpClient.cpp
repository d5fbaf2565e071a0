#include "relay/UdpClient.h"

#include <utility>

namespace relay {

UdpClient::UdpClient(std::size_t sockets, platform::HostResolver lookUp)
    : size_(sockets == 0 ? 1 : sockets), address_(std::move(lookUp)) {}

void UdpClient::Activate() {
  if (Active()) return;
  queue_.clear();
  queuedBytes_ = 0;
  dropped_ = 0;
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
  if (!address) throw platform::UdpError(0, "Host \"" + Host + "\" kann nicht aufgelöst werden.");
  return {*address, static_cast<std::uint16_t>(Port & 0xFFFF)};
}

platform::Ipv4Endpoint UdpClient::Send(std::span<const std::uint8_t> bytes, std::size_t socket) {
  if (!Active()) throw platform::UdpError(0, "Socket ist nicht aktiv.");
  const platform::Ipv4Endpoint to = Resolve();
  platform::UdpSocket& from = sockets_.at(socket);
  // Behind a queue nothing may overtake it: order is kept as the datagrams were given.
  if (queue_.empty() && from.TrySendTo(to, bytes)) return to;
  if (queue_.size() >= kQueueDatagrams || queuedBytes_ + bytes.size() > kQueueBytes) {
    ++dropped_;
    return to;
  }
  queue_.push_back({socket, to, {bytes.begin(), bytes.end()}});
  queuedBytes_ += bytes.size();
  return to;
}

std::optional<std::size_t> UdpClient::WaitingSocket() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front().socket;
}

void UdpClient::Flush() {
  while (!queue_.empty() && Active()) {
    Queued& next = queue_.front();
    try {
      if (!sockets_[next.socket].TrySendTo(next.to, next.bytes)) return;
    } catch (const platform::UdpError&) {
      ++dropped_;
    }
    queuedBytes_ -= next.bytes.size();
    queue_.pop_front();
  }
}

}  // namespace relay
