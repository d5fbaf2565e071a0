#pragma once
// A client's UDP socket for the executable tests, made with the system's calls rather than the
// relay's platform layer, and what the kernel says about bound ports.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/IpAddress.h"

namespace e2e {

/// The loopback address a peer binds and sends to.
enum class Loopback {
  kIpv4,  ///< 127.0.0.1
  kIpv6,  ///< ::1
};

/// A UDP socket on a loopback address with a port the system picked.
///
/// Another program may send to its port too: a test of another run on the same machine that
/// sends to a port it once had. Once the test names the ports it expects datagrams from
/// (ExpectFrom), Receive reads only theirs.
class UdpPeer {
 public:
  /// Bound at once to `loopback`; Port() is 0 when that failed.
  explicit UdpPeer(Loopback loopback = Loopback::kIpv4);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  /// The port; 0 when the socket could not be made.
  std::uint16_t Port() const { return port_; }
  /// The loopback address and the port.
  platform::Endpoint LocalEndpoint() const;

  /// Sends `bytes` to `port` of the peer's own loopback address as one datagram; true when all
  /// of it went.
  bool SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const;

  /// Takes datagrams only from `ports` of the peer's own loopback address from now on: the
  /// sockets of the relay that send here. With one port, the socket is connected to it, so that
  /// the system drops anyone else's; Receive skips any other that still comes, and counts it.
  void ExpectFrom(std::vector<std::uint16_t> ports);

  /// The next datagram within `timeout` (an empty one counts), or none; its source port in
  /// `*sourcePort` when given. After ExpectFrom, the next from those ports, skipping any other.
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds timeout,
                                                   std::uint16_t* sourcePort = nullptr);

  /// How many datagrams from other sources Receive skipped.
  std::size_t Strangers() const { return strangers_; }

 private:
  void Close();

  /// The next datagram within `timeout` from anyone, with its source.
  std::optional<std::vector<std::uint8_t>> ReceiveAny(std::chrono::milliseconds timeout,
                                                      std::uint16_t* sourcePort,
                                                      bool* fromLoopback) const;

  Loopback loopback_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::optional<std::vector<std::uint16_t>> expected_;  ///< none: anyone's
  std::size_t strangers_ = 0;
};

/// A port on 127.0.0.1 that was free a moment ago, for the relay to listen on: below the
/// system's range for port 0, so that no socket of another test or run is handed it meanwhile
/// (support/Loopback.h, BoundBelowEphemeralPorts).
std::uint16_t FreePort();

/// Whether a socket can be bound to ::1 here: without it, the tests over IPv6 are skipped.
bool Ipv6LoopbackUsable();

/// Whether some UDP socket is bound to `port` of `loopback` (127.0.0.1 unless given) or to all
/// addresses on `port`: the kernel is asked with a bind of its own, which it refuses then. (A
/// scan of /proc/net/udp is no answer: it is read a page at a time while the relays of other
/// tests open and close their thousand sockets, and then it skips rows.) Only when nothing is
/// bound there does the look take the port, and it gives it back at once.
bool UdpPortBound(std::uint16_t port, Loopback loopback = Loopback::kIpv4);

}  // namespace e2e
