#pragma once
// Where the relay under test sends its answers: a socket on loopback (127.0.0.1 unless a test asks
// for ::1) that the test reads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Udp.h"
#include "support/Loopback.h"

namespace testsupport {

/// The answer endpoint of a relay under test, on a port of the system's choosing, with a receive
/// queue as deep as the system allows: a reader thread held off the processor for a while (a
/// sanitizer build beside other tests) must not lose the relay's answers to a full queue.
class AnswerEndpoint {
 public:
  /// Bound at once to `address` (of either family); throws platform::UdpError when no socket
  /// can be had there.
  explicit AnswerEndpoint(const platform::IpAddress& address = kLoopback);

  /// The port the relay is to send its answers to.
  std::uint16_t Port() const;
  /// The address and port the relay is to send its answers to.
  platform::Endpoint LocalEndpoint() const { return socket_.LocalEndpoint(); }
  /// The socket itself, for a test that reads in bulk.
  platform::UdpSocket& Socket() { return socket_; }
  /// The next answer within `timeout` (an empty datagram counts), or none.
  std::optional<std::vector<std::uint8_t>> Receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

 private:
  platform::UdpSocket socket_;
};

}  // namespace testsupport
