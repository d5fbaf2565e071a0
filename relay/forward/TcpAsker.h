#pragma once
// The handler's way to ask an upstream again over TCP when its UDP answer came back truncated:
// the question goes to an asker, and its end comes back to the handler by its ticket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/IpAddress.h"

namespace relay {

/// How many questions may be asked over TCP at once; past that a truncated answer is relayed
/// as it came.
inline constexpr std::size_t kMaxTcpRetries = 64;

/// The largest answer relayed in one datagram: what a UDP datagram carries over IPv4 (65,535
/// bytes less the IP and UDP headers). A larger answer over TCP is not relayed; the truncated
/// one is.
inline constexpr std::size_t kLargestRelayedAnswer = 65507;

/// One question to ask over TCP.
struct TcpQuestion {
  /// What the asker reports the end under.
  std::uint64_t ticket = 0;
  /// Where the UDP query went: its answer over TCP comes from the same address and port.
  platform::Endpoint upstream;
  /// The query as it went upstream, with the transaction ID the answer must carry.
  std::span<const std::uint8_t> query;
  /// The question the answer must repeat, as ReadQuestionKey returns it.
  std::string_view question;
  /// When the exchange is given up, answered or not.
  std::chrono::steady_clock::time_point deadline;
};

/// Takes questions to ask over TCP. The one who made the asker hands its ends to the handler
/// (DatagramHandler::TcpExchangeEnded), one for every question it took.
class TcpAsker {
 public:
  virtual ~TcpAsker() = default;
  /// Starts asking `question` (whose texts need not outlive the call), never waiting; false
  /// when it cannot be asked (the asker is full or stopped), and then no end is reported.
  virtual bool Ask(const TcpQuestion& question) = 0;
};

}  // namespace relay
