#pragma once
// Where the relay under test sends its answers: a socket on 127.0.0.1 that the test reads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Udp.h"

namespace testsupport {

/// The answer endpoint of a relay under test, on a port of the system's choosing.
class AnswerEndpoint {
 public:
  /// Bound at once; throws platform::UdpError when no socket can be had.
  AnswerEndpoint();

  /// The port the relay is to send its answers to.
  std::uint16_t Port() const;
  /// The socket itself, for a test that reads in bulk.
  platform::UdpSocket& Socket() { return socket_; }
  /// The next answer within `timeout` (an empty datagram counts), or none.
  std::optional<std::vector<std::uint8_t>> Receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

 private:
  platform::UdpSocket socket_;
};

}  // namespace testsupport
