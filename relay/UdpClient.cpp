#include "relay/UdpClient.h"

#include <utility>

namespace relay {

TIdUDPClient::TIdUDPClient(platform::HostResolver resolver) : resolver_(std::move(resolver)) {}

void TIdUDPClient::Activate() {
  if (!socket_) socket_.emplace();
}

platform::Ipv4Endpoint TIdUDPClient::Resolve() const {
  auto address = resolver_(Host);
  if (!address) throw platform::UdpError(0, "Host \"" + Host + "\" kann nicht aufgelöst werden.");
  return {*address, static_cast<std::uint16_t>(Port & 0xFFFF)};
}

platform::Ipv4Endpoint TIdUDPClient::Send(std::span<const std::uint8_t> bytes) {
  if (!socket_) throw platform::UdpError(0, "Socket ist nicht aktiv.");
  const platform::Ipv4Endpoint to = Resolve();
  socket_->SendTo(to, bytes);
  return to;
}

}  // namespace relay
