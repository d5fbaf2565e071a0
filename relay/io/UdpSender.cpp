#include "relay/io/UdpSender.h"

#include <utility>

namespace relay {

UdpSender::UdpSender(HostEndpoint endpoint, std::size_t sockets, platform::HostResolver lookUp)
    : host_(std::move(endpoint.host)),
      port_(static_cast<std::uint16_t>(endpoint.port & 0xFFFF)),
      address_(std::move(lookUp)),
      sockets_(sockets) {}

void UdpSender::Activate() {
  if (Active()) return;
  queue_.Clear();
  sockets_.Open();
  address_.Set(host_);
  // A literal address is known at once: no port of the pool is ever open to anyone else.
  if (const auto to = Endpoint()) sockets_.Connect(*to);
}

std::optional<platform::Endpoint> UdpSender::Endpoint() const {
  const auto address = address_.Current();
  if (!address) return std::nullopt;
  return platform::Endpoint{*address, port_};
}

SendResult UdpSender::Send(std::span<const std::uint8_t> bytes, std::size_t socket) {
  if (!Active()) return {SendRefusal::kInactive, {}};
  const std::optional<platform::Endpoint> to = Endpoint();
  if (!to) return {SendRefusal::kUnresolved, {}};
  // Followed here, on the thread that sends, so that the endpoint a send gives (where its
  // answer must come from) is always the one its socket is connected to.
  if (sockets_.Peer() != to) sockets_.Connect(*to);
  // A socket the system would not connect to the endpoint has no route there either; a send
  // with the target would only fail too, after taking a port open to anyone.
  if (!sockets_[socket].Peer()) return {SendRefusal::kSystem, {}};
  return {queue_.Send(socket, *to, bytes), *to};
}

}  // namespace relay
