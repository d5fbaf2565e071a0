// The health of the upstreams, driven with made-up time points: when one goes down and comes up
// again, how long a datagram may go unanswered, when the probes of a down upstream fall due, and
// what each upstream's counters show.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "relay/forward/RelayCounters.h"
#include "relay/forward/UpstreamHealth.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Time = UpstreamHealth::Clock::time_point;

const Time kT0 = Time{} + 1h;

struct HealthRig {
  explicit HealthRig(std::size_t count = 2) : health(count, counters) {}
  /// `upstream` leaves `n` datagrams unanswered, each judged at `at`.
  void Misses(std::size_t upstream, int n, Time at) {
    for (int i = 0; i < n; ++i) {
      health.Sent(upstream, false, at);
      health.Missed(upstream, at);
    }
  }
  RelayCounters counters;
  UpstreamHealth health;
};

TEST(UpstreamHealth, EveryUpstreamStartsUpAndShowsSo) {
  HealthRig rig(3);
  EXPECT_EQ(rig.counters.upstreamCount, 3u);
  for (std::size_t u = 0; u < 3; ++u) {
    SCOPED_TRACE(u);
    EXPECT_TRUE(rig.health.IsUp(u));
    EXPECT_TRUE(rig.counters.upstreams[u].up.load());
    EXPECT_FALSE(rig.health.ProbeDue(u, kT0 + 1h)) << "an upstream that is up is never probed";
  }
}

TEST(UpstreamHealth, ThreeMissesInARowTakeAnUpstreamDownAndAnAnswerBetweenStartsTheCountAgain) {
  struct Case {
    const char* label;
    std::vector<char> events;  // 'm' a miss, 'a' an answer, 'f' a failure answer
    bool upAfter;
  };
  const Case cases[] = {
      {"two misses", {'m', 'm'}, true},
      {"three misses", {'m', 'm', 'm'}, false},
      {"two, an answer, two", {'m', 'm', 'a', 'm', 'm'}, true},
      {"two, a failure answer, two", {'m', 'm', 'f', 'm', 'm'}, true},
      {"two, an answer, three", {'m', 'm', 'a', 'm', 'm', 'm'}, false},
      {"down, then an answer", {'m', 'm', 'm', 'a'}, true},
      {"down, then a failure answer", {'m', 'm', 'm', 'f'}, true},
      {"down, up, one miss", {'m', 'm', 'm', 'a', 'm'}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HealthRig rig;
    for (const char event : c.events) {
      if (event == 'm') {
        rig.Misses(0, 1, kT0);
      } else {
        rig.health.Answered(0, 10ms, event == 'f');
      }
    }
    EXPECT_EQ(rig.health.IsUp(0), c.upAfter);
    EXPECT_EQ(rig.counters.upstreams[0].up.load(), c.upAfter);
    EXPECT_TRUE(rig.health.IsUp(1)) << "the other upstream is not touched";
  }
}

TEST(UpstreamHealth, RetryTimeIsFourSmoothedRoundTripsBetweenFiftyAndFourHundredMilliseconds) {
  struct Case {
    const char* label;
    std::vector<std::chrono::microseconds> samples;
    std::chrono::microseconds retry;
  };
  const Case cases[] = {
      {"no answer yet", {}, 400ms},
      {"one sample: the sample itself", {30ms}, 120ms},
      {"a fast upstream: never under 50 ms", {1ms}, 50ms},
      {"a slow one: never over 400 ms", {150ms}, 400ms},
      {"just under the top", {99ms}, 396ms},
      {"an eighth of the next sample", {80ms, 0ms}, 280ms},  // 80 - 80 / 8 = 70
      {"and of the one after", {80ms, 0ms, 150ms}, 320ms},   // 70 + 80 / 8 = 80
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HealthRig rig;
    for (const auto sample : c.samples) rig.health.Answered(0, sample, false);
    EXPECT_EQ(rig.health.RetryTime(0), c.retry);
    EXPECT_EQ(rig.health.RetryTime(1), 400ms) << "each upstream times its own answers";
  }
}

TEST(UpstreamHealth, SmoothedRoundTripIsShownInMicrosecondsAndNegativeSamplesCountAsZero) {
  HealthRig rig;
  rig.health.Answered(0, 8ms, false);
  EXPECT_EQ(rig.counters.upstreams[0].srttMicroseconds.load(), 8000u);
  rig.health.Answered(0, -5ms, false);  // a clock that stepped back
  EXPECT_EQ(rig.counters.upstreams[0].srttMicroseconds.load(), 7000u);
  EXPECT_EQ(rig.counters.upstreams[1].srttMicroseconds.load(), 0u);
}

TEST(UpstreamHealth, ProbesFallDueOneSecondAfterGoingDownThenTwiceAsLongAfterEachProbeUpToThirty) {
  HealthRig rig;
  const Time down = kT0;
  rig.Misses(0, 3, down);
  ASSERT_FALSE(rig.health.IsUp(0));
  EXPECT_FALSE(rig.health.ProbeDue(0, down + 999ms));
  EXPECT_TRUE(rig.health.ProbeDue(0, down + 1s));

  // Each probe goes a little late (7 ms), and the next wait counts from the probe itself.
  const std::chrono::seconds waits[] = {2s, 4s, 8s, 16s, 30s, 30s, 30s};
  Time probe = down + 1s + 7ms;
  for (const auto wait : waits) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(rig.health.ProbeDue(0, probe));
    rig.health.Sent(0, true, probe);
    EXPECT_FALSE(rig.health.ProbeDue(0, probe)) << "one probe at a time";
    EXPECT_FALSE(rig.health.ProbeDue(0, probe + wait - 1ms));
    EXPECT_TRUE(rig.health.ProbeDue(0, probe + wait));
    rig.health.Missed(0, probe + 400ms);  // the probe too goes unanswered
    EXPECT_FALSE(rig.health.IsUp(0));
    probe += wait + 7ms;
  }

  // A datagram that is no probe (every upstream down, the first used) moves no probe time.
  rig.health.Sent(0, false, probe);
  EXPECT_TRUE(rig.health.ProbeDue(0, probe));
}

TEST(UpstreamHealth, AnAnswerBringsADownUpstreamUpAndTheNextDownStartsTheProbesAgainAtOneSecond) {
  HealthRig rig;
  rig.Misses(0, 3, kT0);
  rig.health.Sent(0, true, kT0 + 1s);
  rig.health.Sent(0, true, kT0 + 3s);  // waits of 2 s, then 4 s
  rig.health.Answered(0, 20ms, false);
  EXPECT_TRUE(rig.health.IsUp(0));
  EXPECT_TRUE(rig.counters.upstreams[0].up.load());
  EXPECT_FALSE(rig.health.ProbeDue(0, kT0 + 1h));

  const Time again = kT0 + 10s;
  rig.Misses(0, 3, again);
  EXPECT_FALSE(rig.health.IsUp(0));
  EXPECT_FALSE(rig.health.ProbeDue(0, again + 999ms));
  EXPECT_TRUE(rig.health.ProbeDue(0, again + 1s));
}

TEST(UpstreamHealth, AnUnreachableUpstreamIsDownAtOnceAndAProbeThatCouldNotGoCountsAsSent) {
  HealthRig rig;
  rig.health.Unreachable(0, false, kT0);
  EXPECT_FALSE(rig.health.IsUp(0));
  EXPECT_FALSE(rig.counters.upstreams[0].up.load());
  EXPECT_TRUE(rig.health.ProbeDue(0, kT0 + 1s));

  // Unreachable again when no probe was meant: the probe time stays.
  rig.health.Unreachable(0, false, kT0 + 500ms);
  EXPECT_TRUE(rig.health.ProbeDue(0, kT0 + 1s));
  // A probe that could not go: the next one waits 2 s from it, as after a probe that went.
  rig.health.Unreachable(0, true, kT0 + 1s);
  EXPECT_FALSE(rig.health.ProbeDue(0, kT0 + 3s - 1ms));
  EXPECT_TRUE(rig.health.ProbeDue(0, kT0 + 3s));
  EXPECT_EQ(rig.counters.upstreams[0].queries.Value(), 0u) << "nothing went";
  EXPECT_EQ(rig.counters.upstreams[0].timeouts.Value(), 0u);
}

TEST(UpstreamHealth, CountersShowEachUpstreamsQueriesAnswersTimeOutsAndFailures) {
  HealthRig rig(3);
  rig.Misses(1, 4, kT0);  // down after three; the fourth is counted all the same
  rig.health.Sent(1, true, kT0 + 1s);
  rig.health.Answered(1, 30ms, true);
  rig.health.Sent(2, false, kT0);
  rig.health.Answered(2, 10ms, false);
  rig.health.Sent(2, false, kT0);
  rig.health.Answered(2, 10ms, true);

  struct Expected {
    std::uint64_t queries, answers, timeouts, failures;
    bool up;
  };
  const Expected expected[] = {{0, 0, 0, 0, true}, {5, 1, 4, 1, true}, {2, 2, 0, 1, true}};
  for (std::size_t u = 0; u < 3; ++u) {
    SCOPED_TRACE(u);
    const UpstreamCounters& c = rig.counters.upstreams[u];
    EXPECT_EQ(c.queries.Value(), expected[u].queries);
    EXPECT_EQ(c.answers.Value(), expected[u].answers);
    EXPECT_EQ(c.timeouts.Value(), expected[u].timeouts);
    EXPECT_EQ(c.failures.Value(), expected[u].failures);
    EXPECT_EQ(c.up.load(), expected[u].up);
  }
}

}  // namespace
}  // namespace relay
