#include "platform/WakeSocket.h"

#include <array>
#include <cstdint>

namespace platform {

namespace {

constexpr IpAddress kLoopback = IpAddress::Ipv4(0x7F000001);

}  // namespace

WakeSocket::WakeSocket() : socket_(SocketFamily::kIpv4) {
  socket_.Bind({kLoopback, 0});
  self_ = socket_.LocalEndpoint();
  socket_.Connect(self_);
}

void WakeSocket::Wake() { (void)socket_.TrySendTo(self_, {}); }

void WakeSocket::Clear() {
  std::array<std::uint8_t, 1> ignored{};
  while (socket_.ReceiveFrom(ignored)) {
  }
}

}  // namespace platform
