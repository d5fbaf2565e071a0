#pragma once
// What the kernel says about the UDP sockets of a program under test: which of them are
// connected to a given peer. The executable tests' sinks take datagrams only from those, so that
// a datagram another program sends to their port (a test of another run on the same machine
// that lost its own port to them) is never read as the relay's.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Udp.h"

namespace e2e {

/// The local endpoints of `pid`'s UDP sockets, of either family, that are connected to `peer`
/// (an IPv4 address seen through a dual-stack socket counts as that IPv4 address), as one read
/// of the kernel's tables finds them.
std::vector<platform::Endpoint> UdpSocketsConnectedTo(pid_t pid, const platform::Endpoint& peer);

/// Reads again and again (bounded by `timeout`) until `count` such sockets are known; returns all
/// found, fewer than `count` when the time ran out. One read may miss sockets: the kernel's table
/// is read a page at a time, and rows move while the relays of other tests open and close their
/// thousand sockets, so each read adds to what the earlier ones found.
std::vector<platform::Endpoint> WaitForUdpSocketsConnectedTo(
    pid_t pid, const platform::Endpoint& peer, std::size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// The ports of `endpoints`.
std::vector<std::uint16_t> PortsOf(const std::vector<platform::Endpoint>& endpoints);

}  // namespace e2e
