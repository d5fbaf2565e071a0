#include "relay/io/UdpListener.h"

#include <utility>

#include "platform/SystemTexts.h"

namespace relay {
namespace {

/// A receive queue deep enough for bursts while the relay is busy.
constexpr int kReceiveQueueBytes = 4 << 20;

}  // namespace

UdpListener::UdpListener(ListenerBinding binding, platform::HostResolver resolver)
    : binding_(std::move(binding)), resolver_(std::move(resolver)) {}

void UdpListener::Bind() {
  if (socket_) return;
  // No address: every local address of both families, on one dual-stack socket (IPv4 alone
  // where the system has no IPv6).
  platform::Endpoint endpoint{platform::IpAddress::Ipv6Any(),
                              static_cast<std::uint16_t>(binding_.port & 0xFFFF)};
  if (!binding_.address.empty()) {
    auto address = resolver_(binding_.address);
    if (!address) throw platform::UdpError(0, platform::texts::HostNotResolved(binding_.address));
    endpoint.address = *address;
  }
  platform::UdpSocket socket(platform::FamilyToBind(endpoint.address));
  socket.Bind(endpoint);
  socket.SetReceiveBuffer(kReceiveQueueBytes);
  socket_.emplace(std::move(socket));
}

}  // namespace relay
