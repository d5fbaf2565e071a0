#pragma once
// The datagram handler's network in memory: every datagram it sends is recorded for the test to
// take, and a send can be made to fail. No socket, no thread, no wait.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/Udp.h"
#include "relay/DatagramOutput.h"

namespace testsupport {

/// A DatagramOutput that keeps what it is given, in order, until the test takes it.
class RecordingOutput : public relay::DatagramOutput {
 public:
  using Bytes = std::vector<std::uint8_t>;

  /// One datagram sent upstream, and the number of the socket it left from.
  struct Upstream {
    std::size_t socket = 0;  ///< the socket number the handler gave
    Bytes bytes;             ///< the datagram as sent
  };

  /// An output of `upstreamSockets` upstream sockets whose upstream is at `upstream`: each
  /// datagram sent upstream is said to have gone there.
  explicit RecordingOutput(std::size_t upstreamSockets = 16,
                           platform::Endpoint upstream = {platform::IpAddress::Ipv4(0x7f000001), 53},
                           platform::Endpoint answer = {platform::IpAddress::Ipv4(0x7f000001), 54})
      : sockets_(upstreamSockets), upstream_(upstream), answer_(answer) {}

  /// The number given at construction.
  std::size_t UpstreamSockets() const override { return sockets_; }

  /// Records the datagram, or refuses it as RefuseUpstream asked (recording nothing).
  relay::SendResult SendUpstream(std::size_t socket, std::span<const std::uint8_t> bytes) override {
    if (socket >= sockets_) ++badSockets_;
    if (upstreamRefusal_ != relay::SendRefusal::kNone) return {upstreamRefusal_, {}};
    upstreamSent_.push_back({socket, Bytes(bytes.begin(), bytes.end())});
    return {relay::SendRefusal::kNone, upstream_};
  }
  /// Records the datagram, or refuses it as RefuseAnswers asked (recording nothing).
  relay::SendResult SendAnswer(std::span<const std::uint8_t> bytes) override {
    if (answerRefusal_ != relay::SendRefusal::kNone) return {answerRefusal_, {}};
    answersSent_.emplace_back(bytes.begin(), bytes.end());
    return {relay::SendRefusal::kNone, answer_};
  }

  /// From now on every upstream send is refused for `why` (kNone: none is).
  void RefuseUpstream(relay::SendRefusal why) { upstreamRefusal_ = why; }
  /// From now on every answer is refused for `why` (kNone: none is).
  void RefuseAnswers(relay::SendRefusal why) { answerRefusal_ = why; }

  /// Where every datagram sent upstream went.
  platform::Endpoint UpstreamEndpoint() const { return upstream_; }

  /// The oldest datagram sent upstream and not taken yet, taken; none when there is none.
  std::optional<Upstream> NextUpstream() {
    if (upstreamSent_.empty()) return std::nullopt;
    Upstream next = std::move(upstreamSent_.front());
    upstreamSent_.pop_front();
    return next;
  }
  /// The oldest answer not taken yet, taken; none when there is none.
  std::optional<Bytes> NextAnswer() {
    if (answersSent_.empty()) return std::nullopt;
    Bytes next = std::move(answersSent_.front());
    answersSent_.pop_front();
    return next;
  }
  /// Every datagram sent upstream and not taken yet, taken, oldest first.
  std::vector<Upstream> TakeUpstream() {
    std::vector<Upstream> all(std::make_move_iterator(upstreamSent_.begin()),
                              std::make_move_iterator(upstreamSent_.end()));
    upstreamSent_.clear();
    return all;
  }
  /// Every answer not taken yet, taken, oldest first.
  std::vector<Bytes> TakeAnswers() {
    std::vector<Bytes> all(std::make_move_iterator(answersSent_.begin()),
                           std::make_move_iterator(answersSent_.end()));
    answersSent_.clear();
    return all;
  }
  /// How many upstream sends named a socket the output does not have (a fault of the caller).
  std::size_t BadSockets() const { return badSockets_; }

 private:
  std::size_t sockets_;
  platform::Endpoint upstream_;
  platform::Endpoint answer_;
  relay::SendRefusal upstreamRefusal_ = relay::SendRefusal::kNone;
  relay::SendRefusal answerRefusal_ = relay::SendRefusal::kNone;
  std::deque<Upstream> upstreamSent_;
  std::deque<Bytes> answersSent_;
  std::size_t badSockets_ = 0;
};

}  // namespace testsupport
