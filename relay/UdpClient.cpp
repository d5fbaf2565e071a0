#include "relay/UdpClient.h"

#include <utility>

namespace relay {

UdpClient::UdpClient(platform::HostResolver resolver) : resolver_(std::move(resolver)) {}

void UdpClient::Activate() {
  if (!socket_) socket_.emplace();
}

platform::Ipv4Endpoint UdpClient::Resolve() const {
  auto address = resolver_(Host);
  if (!address) throw platform::UdpError(0, "Host \"" + Host + "\" kann nicht aufgelöst werden.");
  return {*address, static_cast<std::uint16_t>(Port & 0xFFFF)};
}

platform::Ipv4Endpoint UdpClient::Send(std::span<const std::uint8_t> bytes) {
  if (!socket_) throw platform::UdpError(0, "Socket ist nicht aktiv.");
  const platform::Ipv4Endpoint to = Resolve();
  socket_->SendTo(to, bytes);
  return to;
}

}  // namespace relay
