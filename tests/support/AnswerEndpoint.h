#pragma once
// Where the relay under test sends its answers: a socket on loopback (127.0.0.1 unless a test asks
// for ::1) that the test reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Udp.h"
#include "support/Loopback.h"

namespace testsupport {

/// The answer endpoint of a relay under test, on a port of the system's choosing, with a receive
/// queue as deep as the system allows: a reader thread held off the processor for a while (a
/// sanitizer build beside other tests) must not lose the relay's answers to a full queue.
///
/// Another program may send to its port too: a test of another run on the same machine that
/// sends to a port it once had, which the system has handed to this endpoint since. Once the
/// test names the one peer it expects (ExpectFrom), only that peer's datagrams are read.
class AnswerEndpoint {
 public:
  /// Bound at once to `address` (of either family); throws platform::UdpError when no socket
  /// can be had there.
  explicit AnswerEndpoint(const platform::IpAddress& address = kLoopback);

  /// The port the relay is to send its answers to.
  std::uint16_t Port() const;
  /// The address and port the relay is to send its answers to.
  platform::Endpoint LocalEndpoint() const { return socket_.LocalEndpoint(); }

  /// Where the peer sends from, as far as it is known yet: none, or port 0, before its socket
  /// has a port (a relay's socket gets one once it is connected, which for a host name waits
  /// for the lookup).
  using PeerFinder = std::function<std::optional<platform::Endpoint>()>;

  /// Takes datagrams from `peer` alone from now on (the relay's answer socket, itself connected
  /// to this endpoint): the socket is connected to it, so that the system drops anyone else's,
  /// and Receive skips those that came before. An unspecified address in `peer` (a socket bound
  /// to every address) stands for this endpoint's own.
  void ExpectFrom(platform::Endpoint peer);
  /// The same for a peer that `find` tells, asked now and, until it knows the peer, again for
  /// each datagram that comes.
  void ExpectFrom(PeerFinder find);
  /// The peer named by ExpectFrom, or none (also while its finder does not know it yet).
  const std::optional<platform::Endpoint>& Peer() const { return peer_; }

  /// The socket itself, for a test that reads in bulk; after ExpectFrom, it takes only the
  /// peer's datagrams.
  platform::UdpSocket& Socket() { return socket_; }
  /// The next answer within `timeout` (an empty datagram counts), or none; after ExpectFrom,
  /// the next from the peer, skipping (and counting) any other.
  std::optional<std::vector<std::uint8_t>> Receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  /// How many datagrams from others than the peer Receive skipped.
  std::size_t Strangers() const { return strangers_; }
  /// "" or how many it skipped, for a failure message.
  std::string StrangersNote() const { return testsupport::StrangersNote(strangers_); }

 private:
  /// Whether `source` is the peer, asking the finder while the peer is not known.
  bool FromPeer(const platform::Endpoint& source);
  /// Asks the finder, and connects to the peer once it is known.
  void Find();

  platform::UdpSocket socket_;
  PeerFinder find_;
  std::optional<platform::Endpoint> peer_;
  std::size_t strangers_ = 0;
};

}  // namespace testsupport
