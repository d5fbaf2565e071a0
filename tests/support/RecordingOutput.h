#pragma once
// The datagram handler's network in memory: every datagram it sends is recorded for the test to
// take, and a send can be made to fail. No socket, no thread, no wait. One upstream unless told
// of several, each with sockets of its own and its own endpoint.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/Udp.h"
#include "relay/forward/DatagramOutput.h"

namespace testsupport {

/// A DatagramOutput that keeps what it is given, in order, until the test takes it.
class RecordingOutput : public relay::DatagramOutput {
 public:
  using Bytes = std::vector<std::uint8_t>;

  /// One datagram sent upstream, the number of the socket it left from and the upstream that
  /// socket is one of.
  struct Upstream {
    std::size_t socket = 0;    ///< the socket number the handler gave
    Bytes bytes;               ///< the datagram as sent
    std::size_t upstream = 0;  ///< whose socket it is, from 0; the count for a bad socket
  };

  /// One upstream of several: how many sockets it sends from, and where it is.
  struct UpstreamSetup {
    std::size_t sockets = 16;
    platform::Endpoint endpoint;
  };

  /// `count` upstreams of `sockets` sockets each, the first at 127.0.0.16 and each of the
  /// others at the next address, all on port 53: only the address tells them apart.
  static std::vector<UpstreamSetup> UpstreamsApart(std::size_t count, std::size_t sockets) {
    std::vector<UpstreamSetup> setups;
    for (std::size_t u = 0; u < count; ++u) {
      setups.push_back(
          {sockets, {platform::IpAddress::Ipv4(static_cast<std::uint32_t>(0x7f000010 + u)), 53}});
    }
    return setups;
  }

  /// An output of `upstreamSockets` upstream sockets whose upstream is at `upstream`: each
  /// datagram sent upstream is said to have gone there.
  explicit RecordingOutput(std::size_t upstreamSockets = 16,
                           platform::Endpoint upstream = {platform::IpAddress::Ipv4(0x7f000001),
                                                          53},
                           platform::Endpoint answer = {platform::IpAddress::Ipv4(0x7f000001), 54})
      : RecordingOutput(std::vector<UpstreamSetup>{{upstreamSockets, upstream}}, answer) {}

  /// An output of several upstreams in order, each with its own sockets (numbered one upstream
  /// after another, the first's first) and its own endpoint.
  RecordingOutput(std::vector<UpstreamSetup> upstreams, platform::Endpoint answer)
      : upstreams_(std::move(upstreams)), answer_(answer) {
    for (const UpstreamSetup& setup : upstreams_) {
      ranges_.push_back({sockets_, setup.sockets});
      sockets_ += setup.sockets;
    }
    refusals_.assign(upstreams_.size(), relay::SendRefusal::kNone);
  }

  /// The sockets of every upstream together.
  std::size_t UpstreamSockets() const override { return sockets_; }
  std::size_t UpstreamCount() const override { return upstreams_.size(); }
  relay::SocketRange SocketsOf(std::size_t upstream) const override { return ranges_[upstream]; }

  /// The upstream whose socket number `socket` is; UpstreamCount() for a number beyond them all.
  std::size_t UpstreamOf(std::size_t socket) const {
    std::size_t u = 0;
    while (u < ranges_.size() && socket >= ranges_[u].first + ranges_[u].count) ++u;
    return u;
  }

  /// Records the datagram, or refuses it as RefuseUpstream asked (recording nothing).
  relay::SendResult SendUpstream(std::size_t socket, std::span<const std::uint8_t> bytes) override {
    const std::size_t u = UpstreamOf(socket);
    if (u == upstreams_.size()) {
      ++badSockets_;
      if (upstreamRefusal_ != relay::SendRefusal::kNone) return {upstreamRefusal_, {}};
      upstreamSent_.push_back({socket, Bytes(bytes.begin(), bytes.end()), u});
      return {relay::SendRefusal::kNone, upstreams_[0].endpoint};
    }
    if (upstreamRefusal_ != relay::SendRefusal::kNone) return {upstreamRefusal_, {}};
    if (refusals_[u] != relay::SendRefusal::kNone) return {refusals_[u], {}};
    upstreamSent_.push_back({socket, Bytes(bytes.begin(), bytes.end()), u});
    return {relay::SendRefusal::kNone, upstreams_[u].endpoint};
  }
  /// Records the datagram, or refuses it as RefuseAnswers asked (recording nothing).
  relay::SendResult SendAnswer(std::span<const std::uint8_t> bytes) override {
    if (answerRefusal_ != relay::SendRefusal::kNone) return {answerRefusal_, {}};
    answersSent_.emplace_back(bytes.begin(), bytes.end());
    ++answersRecorded_;
    return {relay::SendRefusal::kNone, answer_};
  }

  /// From now on every upstream send is refused for `why` (kNone: none is).
  void RefuseUpstream(relay::SendRefusal why) { upstreamRefusal_ = why; }
  /// From now on every send to upstream `upstream` alone is refused for `why` (kNone: none is).
  void RefuseUpstream(std::size_t upstream, relay::SendRefusal why) { refusals_[upstream] = why; }
  /// From now on every answer is refused for `why` (kNone: none is).
  void RefuseAnswers(relay::SendRefusal why) { answerRefusal_ = why; }

  /// Where the datagrams sent to upstream `upstream` (the only one, unless told) went.
  platform::Endpoint UpstreamEndpoint(std::size_t upstream = 0) const {
    return upstreams_[upstream].endpoint;
  }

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
  /// How many answers were recorded since the output was made, taken or not.
  std::size_t AnswersRecorded() const { return answersRecorded_; }
  /// How many upstream sends named a socket the output does not have (a fault of the caller).
  std::size_t BadSockets() const { return badSockets_; }

 private:
  std::vector<UpstreamSetup> upstreams_;
  std::vector<relay::SocketRange> ranges_;
  std::size_t sockets_ = 0;
  platform::Endpoint answer_;
  relay::SendRefusal upstreamRefusal_ = relay::SendRefusal::kNone;
  std::vector<relay::SendRefusal> refusals_;  ///< each upstream's own
  relay::SendRefusal answerRefusal_ = relay::SendRefusal::kNone;
  std::deque<Upstream> upstreamSent_;
  std::deque<Bytes> answersSent_;
  std::size_t badSockets_ = 0;
  std::size_t answersRecorded_ = 0;
};

}  // namespace testsupport
