#include "support/Loopback.h"

#include <array>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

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

std::uint16_t PortBelowEphemeralPorts(const std::function<bool(std::uint16_t)>& bind) {
  constexpr int kLowest = 10000;  // below it lie the ports of well-known services
  constexpr int kTries = 1000;
  int firstEphemeral = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> firstEphemeral;
  std::mt19937 random(std::random_device{}());
  for (int i = 0; i < kTries && firstEphemeral - kLowest >= kTries; ++i) {
    const int port = std::uniform_int_distribution<int>(kLowest, firstEphemeral - 1)(random);
    if (bind(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return 0;
}

platform::UdpSocket BoundBelowEphemeralPorts(const platform::IpAddress& address) {
  platform::UdpSocket socket;
  const std::uint16_t taken = PortBelowEphemeralPorts([&](std::uint16_t port) {
    try {
      socket.Bind({address, port});
      return true;
    } catch (const platform::UdpError&) {
      socket = platform::UdpSocket();  // taken: another one
      return false;
    }
  });
  if (taken == 0) socket.Bind({address, 0});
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

void NoteStranger(std::string_view sink, const platform::UdpSocket& socket,
                  const platform::Endpoint& source, std::size_t size, std::size_t skipped) {
  std::ostringstream note;
  note << sink << " at " << socket.LocalEndpoint() << " skipped a datagram of " << size
       << " bytes from " << source << ", not from the peer it reads (" << skipped
       << " skipped so far)\n";
  std::cerr << note.str();
}

std::string StrangersNote(std::size_t strangers) {
  if (strangers == 0) return "";
  return " (" + std::to_string(strangers) + " datagrams from strangers skipped)";
}

}  // namespace testsupport
