#include "relay/UdpClient.h"

#include <utility>

namespace relay {

UdpClient::UdpClient(std::size_t sockets, platform::HostResolver lookUp)
    : size_(sockets == 0 ? 1 : sockets), address_(std::move(lookUp)) {}

void UdpClient::Activate() {
  if (Active()) return;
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
  sockets_.at(socket).SendTo(to, bytes);
  return to;
}

}  // namespace relay
