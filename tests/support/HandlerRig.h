#pragma once
// The datagram handler in memory, as every in-memory test of it runs it: a recorder for its
// network, a log that keeps its lines, a TCP asker that keeps its questions, and a clock in
// the test's hands. No socket, no thread, no wait: nothing can be lost on the way in or out.
// When the rig goes, it checks that every query taken was accounted for once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/IpAddress.h"
#include "relay/admission/ClientRateLimiter.h"
#include "relay/base/RelayClock.h"
#include "relay/cache/AnswerCache.h"
#include "relay/forward/DatagramHandler.h"
#include "relay/forward/PendingQueries.h"
#include "support/DnsMessages.h"
#include "support/HandlerSteps.h"
#include "support/RecordingAsker.h"
#include "support/RecordingLog.h"
#include "support/RecordingOutput.h"

namespace testsupport {

using Time = relay::RelayClock::time_point;

/// When a rig's clock starts: an hour past the clock's zero, so that a case may go back in time.
inline const Time kRigStart = Time{} + std::chrono::hours(1);

/// What a rig is made of, where a case needs other than the defaults.
struct HandlerSetup {
  /// The upstreams in order of preference; one of 16 sockets at 127.0.0.1 port 53 by default:
  /// enough routes that a full table never runs short of fresh ones.
  std::vector<RecordingOutput::UpstreamSetup> upstreams = {
      {16, {platform::IpAddress::Ipv4(0x7f000001), 53}}};
  platform::Endpoint answerEndpoint = {platform::IpAddress::Ipv4(0x7f000001), 54};
  std::size_t waitingPlaces = relay::PendingQueries::kCapacity;
  std::size_t rateLimitedClients = relay::ClientRateLimiter::kClients;
  /// Whether truncated answers are asked for again over TCP, through the rig's asker.
  bool tcpRetries = false;
  /// The handler's settings; with tcpRetries, their asker is the rig's.
  relay::HandlerSettings settings = {};
};

/// The answers the rig's output recorded, read as from an answer endpoint.
class RecordedAnswers {
 public:
  explicit RecordedAnswers(RecordingOutput& output) : output_(output) {}
  /// The next answer the handler sent, or none; nothing is on its way in memory, so the time
  /// allowed is never waited for.
  std::optional<Bytes> Receive(std::chrono::milliseconds = std::chrono::milliseconds(0)) {
    return output_.NextAnswer();
  }

 private:
  RecordingOutput& output_;
};

/// The handler in memory with everything it sends recorded. Its destructor completes what is
/// still waiting, as a stop does, gives up the TCP exchanges under way, and fails the case,
/// printing the counters, unless every query taken ended in exactly one datagram at the answer
/// endpoint or one refused send, and every TCP retry ended answered or failed.
class HandlerRig {
 public:
  using Sent = RecordingOutput::Upstream;

  explicit HandlerRig(const HandlerSetup& setup = {});
  ~HandlerRig();
  HandlerRig(const HandlerRig&) = delete;
  HandlerRig& operator=(const HandlerRig&) = delete;

  /// Plays `steps` in order (see HandlerSteps.h), from the rig's time on.
  void Run(std::span<const HandlerStep> steps);

  /// Where upstream `upstream`'s queries go and its answers must come from.
  platform::Endpoint UpstreamEndpoint(std::size_t upstream = 0) const {
    return output.UpstreamEndpoint(upstream);
  }
  /// The next query the handler forwarded, and the number of the pool socket it left from.
  std::optional<Bytes> Forwarded(std::size_t* socket = nullptr);
  /// Every datagram sent upstream since the last look.
  std::vector<Sent> TakeSent() { return output.TakeUpstream(); }
  /// The one datagram sent upstream since the last look; fails the case when there is not one.
  Sent OneSent();
  /// `sent`'s upstream answers it at `at` with `answer`, on its socket and from where it went.
  void Reply(const Sent& sent, const Bytes& answer, Time at);
  /// `sent`'s upstream answers it at `at`, as BuildAnswer does, or with BuildFailure's failure
  /// of `rcode`.
  void Reply(const Sent& sent, Time at, std::uint8_t rcode = 0);
  /// Whether `sent` went to `upstream` from one of its sockets and carries `query` under an ID
  /// of the relay's.
  ::testing::AssertionResult WentTo(const Sent& sent, std::size_t upstream,
                                    const Bytes& query) const;

  const relay::RelayCounters& Counters() const { return handler.Counters(); }

  RecordingOutput output;
  RecordedAnswers answers{output};
  RecordingLog log;
  relay::AnswerCache cache;
  RecordingAsker asker;
  /// The rig's clock: where the steps run, and what a case may read and set.
  Time now = kRigStart;
  relay::DatagramHandler handler;

 private:
  /// The step tables' memory: each client query by its ID, the datagrams taken upstream.
  std::map<std::uint16_t, Bytes> queries_;
  std::vector<Sent> taken_;
};

}  // namespace testsupport
