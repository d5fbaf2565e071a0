#include "support/Loopback.h"

#include <array>
#include <fstream>
#include <random>

namespace testsupport {

platform::UdpSocket BoundToLoopback() { return BoundTo({kLoopback, 0}); }

platform::UdpSocket BoundTo(const platform::Endpoint& at) {
  platform::UdpSocket socket;
  socket.Bind(at);
  return socket;
}

bool HasIpv6Loopback() {
  try {
    // A dual-stack socket falls back to IPv4 alone where the system has no IPv6; its bind to
    // ::1 then fails as one where ::1 is not configured does.
    BoundTo({kIpv6Loopback, 0});
    return true;
  } catch (const platform::UdpError&) {
    return false;
  }
}

platform::UdpSocket BoundBelowEphemeralPorts(const platform::IpAddress& address) {
  constexpr int kLowest = 10000;  // below it lie the ports of well-known services
  constexpr int kTries = 1000;
  int firstEphemeral = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> firstEphemeral;
  std::mt19937 random(std::random_device{}());
  platform::UdpSocket socket;
  for (int i = 0; i < kTries && firstEphemeral - kLowest >= kTries; ++i) {
    const int port = std::uniform_int_distribution<int>(kLowest, firstEphemeral - 1)(random);
    try {
      socket.Bind({address, static_cast<std::uint16_t>(port)});
      return socket;
    } catch (const platform::UdpError&) {
      socket = platform::UdpSocket();  // taken: another one
    }
  }
  socket.Bind({address, 0});
  return socket;
}

std::optional<std::vector<std::uint8_t>> ReceiveWithin(platform::UdpSocket& socket,
                                                       std::chrono::milliseconds timeout,
                                                       platform::Endpoint* source) {
  std::array<platform::UdpSocket*, 1> sockets{&socket};
  platform::UdpWaiter waiter(sockets);
  std::vector<std::uint8_t> buffer(65536);
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto got = socket.ReceiveFrom(buffer)) {
      buffer.resize(got->size);
      if (source) *source = got->source;
      return buffer;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    waiter.Wait(static_cast<int>(left.count()));
  }
}

}  // namespace testsupport
