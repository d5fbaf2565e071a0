#pragma once
// Sockets of the tests on loopback (127.0.0.1 unless a test asks for ::1), through the relay's
// own platform layer, with ports of the system's choosing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Udp.h"

namespace testsupport {

/// 127.0.0.1, the address test sockets bind and test datagrams go to unless a test asks for
/// IPv6.
inline constexpr platform::IpAddress kLoopback = platform::IpAddress::Ipv4(0x7f000001);
/// 127.0.0.`n`, an address of the IPv4 loopback network other than 127.0.0.1 (for n > 1), for
/// the tests that need senders that differ by address: every one of them is local on Linux.
constexpr platform::IpAddress LoopbackNumber(std::uint8_t n) {
  return platform::IpAddress::Ipv4(0x7f000000u | n);
}
/// ::1, the IPv6 loopback address, for the tests of IPv6 endpoints.
inline constexpr platform::IpAddress kIpv6Loopback = platform::IpAddress::Ipv6Loopback();

/// A socket bound to 127.0.0.1 on a port the system picked; throws platform::UdpError when
/// none can be had.
platform::UdpSocket BoundToLoopback();

/// A socket bound to `at` (port 0: one the system picks), of either family, as BoundToLoopback
/// binds 127.0.0.1; throws platform::UdpError when it cannot be bound.
platform::UdpSocket BoundTo(const platform::Endpoint& at);

/// Whether a socket can be bound to ::1 here; a test of IPv6 endpoints is skipped where not.
bool HasIpv6Loopback();

/// A socket bound to 127.0.0.1 on a free port below the system's ephemeral range, for a test
/// that lets its port go and takes it back: a port from BoundToLoopback, once let go, can be
/// handed to any socket bound to port 0 meanwhile (the tests beside it open thousands), but no
/// such socket is given one from below that range. The system's choice when that range leaves
/// no room; throws platform::UdpError when no port can be had. On `address` when given (a
/// dual-stack socket, for an IPv6 address or ::).
platform::UdpSocket BoundBelowEphemeralPorts(const platform::IpAddress& address = kLoopback);

/// Tries `bind` on random ports below the system's ephemeral range (at most a thousand of them)
/// and returns the first one it took; 0 when it took none or that range leaves no room.
std::uint16_t PortBelowEphemeralPorts(const std::function<bool(std::uint16_t)>& bind);

/// The next datagram on `socket` within `timeout` (an empty one counts), or none; its source in
/// `*source` when given. Waits at most `timeout`.
std::optional<std::vector<std::uint8_t>> ReceiveWithin(platform::UdpSocket& socket,
                                                       std::chrono::milliseconds timeout,
                                                       platform::Endpoint* source = nullptr);

/// Notes on standard error that `sink` (what reads `socket`) skipped a datagram of `size` bytes
/// from `source`, not from the peer it reads: a test of another run beside this one, sending to
/// what it takes for a port of its own. `skipped` counts them so far.
void NoteStranger(std::string_view sink, const platform::UdpSocket& socket,
                  const platform::Endpoint& source, std::size_t size, std::size_t skipped);

/// "", or how many strangers' datagrams a reader skipped, for its failure messages.
std::string StrangersNote(std::size_t strangers);

}  // namespace testsupport
