// Several upstreams, with the handler in memory and its clock the test's: which upstream each
// datagram of a query goes to (its first route, the retry, a probe, the failover after a failure
// answer), at which millisecond, from which upstream's sockets and under which ID, and what the
// clients get when upstreams fall silent or fail.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "relay/forward/UpstreamHealth.h"
#include "support/HandlerRig.h"

namespace relaytest {
namespace {

using relay::RelayClock;
using testsupport::BuildFailure;
using testsupport::ClientQuery;
using testsupport::ExpectAnswer;
using testsupport::ExpectNothing;
using testsupport::ExpectUpstream;
using testsupport::HandlerRig;
using testsupport::HandlerStep;
using testsupport::kRigStart;
using testsupport::RecordingOutput;
using testsupport::TimePasses;
using testsupport::UpstreamReply;
using testsupport::WithAnswerTtl;
using Time = RelayClock::time_point;
using Sent = RecordingOutput::Upstream;

constexpr std::size_t kSocketsEach = 4;
constexpr std::uint8_t kServFail = testsupport::kRcodeServerFailure;
constexpr std::uint8_t kRefused = testsupport::kRcodeRefused;

unsigned RcodeOf(const Bytes& answer) { return answer.at(3) & 0x0Fu; }

/// The handler over `count` upstreams in memory under `settings`, each at an address of its own.
struct Failover : HandlerRig {
  explicit Failover(std::size_t count = 2, const relay::HandlerSettings& settings = {})
      : HandlerRig({.upstreams = RecordingOutput::UpstreamsApart(count, kSocketsEach),
                    .settings = settings}) {}

  void Ask(std::uint16_t id, std::string_view name, Time at) {
    handler.QueryArrived(BuildQuery(id, name), at);
  }
  const relay::UpstreamCounters& Of(std::size_t upstream) const {
    return handler.Counters().upstreams[upstream];
  }
  /// Lets upstream `upstream`, the first that is up, leave three queries unanswered, so that
  /// it is down from `at` + 400 ms; their retries, if any went, are answered 100 ms later, which
  /// keeps the next upstream's retry time at 400 ms.
  void TakeDown(std::size_t upstream, Time at) {
    for (int i = 0; i < relay::UpstreamHealth::kMissesToGoDown; ++i)
      Ask(static_cast<std::uint16_t>(0x7000 + i), "down" + std::to_string(++downs) + ".example",
          at);
    for (const Sent& sent : TakeSent()) ASSERT_EQ(sent.upstream, upstream);
    handler.CompleteDue(at + 400ms);
    for (const Sent& retry : TakeSent()) Reply(retry, at + 500ms);
    ASSERT_FALSE(handler.Counters().upstreams[upstream].up.load());
    output.TakeAnswers();
  }

  int downs = 0;
};

TEST(FailoverInMemory, MissGoesToTheFirstUpstreamAndAtItsRetryTimeOnceMoreToTheNextByAFreshRoute) {
  // Whichever route answers first completes the query; the other's late answer is unmatched.
  for (const bool retryAnswers : {false, true}) {
    SCOPED_TRACE(retryAnswers ? "the retry answers" : "the first, late, answers");
    Failover rig(3);
    const Bytes query = BuildQuery(0x1234, "miss.example");
    rig.handler.QueryArrived(query, kRigStart);
    const Sent first = rig.OneSent();
    EXPECT_TRUE(rig.WentTo(first, 0, query));

    Time next;
    ASSERT_TRUE(rig.handler.NextDeadline(next));
    EXPECT_EQ(next, kRigStart + 400ms) << "the retry time of an upstream not yet measured";
    rig.handler.CompleteDue(kRigStart + 399ms);
    EXPECT_TRUE(rig.TakeSent().empty());
    rig.handler.CompleteDue(kRigStart + 400ms);
    const Sent retry = rig.OneSent();
    EXPECT_TRUE(rig.WentTo(retry, 1, query));
    EXPECT_NE(IdOf(retry.bytes), IdOf(query));
    EXPECT_EQ(rig.Of(0).timeouts.Value(), 1u);

    const Sent& winner = retryAnswers ? retry : first;
    const Sent& loser = retryAnswers ? first : retry;
    rig.Reply(winner, kRigStart + 450ms);
    EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildAnswer(query)}));
    rig.Reply(loser, kRigStart + 460ms);
    EXPECT_TRUE(rig.output.TakeAnswers().empty());
    EXPECT_EQ(rig.handler.Counters().unmatched.Value(), 1u);
    EXPECT_EQ(rig.handler.PendingCount(), 0u);
    EXPECT_FALSE(rig.handler.NextDeadline(next)) << "nothing is left to judge or expire";
  }
}

TEST(FailoverInMemory, RetryTimeIsFourMeasuredRoundTripsOfTheUpstreamWithinItsBounds) {
  struct Case {
    std::chrono::milliseconds rtt;
    std::chrono::milliseconds retry;
  };
  for (const Case& c : {Case{20ms, 80ms}, Case{5ms, 50ms}, Case{150ms, 400ms}}) {
    SCOPED_TRACE(c.rtt.count());
    Failover rig;
    rig.Ask(1, "warm.example", kRigStart);
    rig.Reply(rig.OneSent(), kRigStart + c.rtt);
    rig.output.TakeAnswers();

    const Time at = kRigStart + 1s;
    rig.Ask(2, "timed.example", at);
    EXPECT_TRUE(rig.WentTo(rig.OneSent(), 0, BuildQuery(2, "timed.example")));
    Time next;
    ASSERT_TRUE(rig.handler.NextDeadline(next));
    EXPECT_EQ(next, at + c.retry);
    rig.handler.CompleteDue(at + c.retry - 1ms);
    EXPECT_TRUE(rig.TakeSent().empty()) << "no retry before the retry time";
    rig.handler.CompleteDue(at + c.retry);
    EXPECT_TRUE(rig.WentTo(rig.OneSent(), 1, BuildQuery(2, "timed.example")));
  }
}

TEST(FailoverInMemory, QueryIsRetriedOnceOnlyAndEndsEmptyAtItsDeadline) {
  Failover rig(3);
  const HandlerStep steps[] = {
      ClientQuery{.id = 0x4242, .name = "silent.example"},
      ExpectUpstream{.upstream = 0, .name = "silent.example"},
      TimePasses{400ms},
      ExpectUpstream{.upstream = 1, .name = "silent.example"},
      TimePasses{400ms},
      ExpectNothing{},  // the retry's own silence sends nothing more
      TimePasses{199ms},
      ExpectNothing{},
      TimePasses{1ms},
      ExpectAnswer{.empty = true},
  };
  rig.Run(steps);
  EXPECT_EQ(rig.handler.Counters().timedOut.Value(), 1u);
  EXPECT_EQ(rig.Of(0).timeouts.Value(), 1u);
  EXPECT_EQ(rig.Of(1).timeouts.Value(), 1u);
  EXPECT_EQ(rig.Of(2).queries.Value(), 0u);
}

TEST(FailoverInMemory, SilentUpstreamGoesDownIsProbedAfterASecondAndIsUsedAgainOnceItAnswers) {
  Failover rig;
  rig.TakeDown(0, kRigStart);
  const Time down = kRigStart + 400ms;

  // Down: misses go straight to the second, and no probe before its second is up.
  rig.Ask(1, "a.example", down + 999ms);
  const Sent straight = rig.OneSent();
  EXPECT_TRUE(rig.WentTo(straight, 1, BuildQuery(1, "a.example")));
  rig.Reply(straight, down + 999ms);
  EXPECT_EQ(rig.output.TakeAnswers(),
            (std::vector<Bytes>{BuildAnswer(BuildQuery(1, "a.example"))}));

  // Then a probe beside the real route, the same query under another ID; one at a time.
  const Bytes probed = BuildQuery(2, "b.example");
  rig.handler.QueryArrived(probed, down + 1s);
  std::vector<Sent> sent = rig.TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(rig.WentTo(sent[0], 1, probed)) << "the real route first";
  EXPECT_TRUE(rig.WentTo(sent[1], 0, probed)) << "then the probe";
  EXPECT_NE(IdOf(sent[0].bytes), IdOf(sent[1].bytes));
  rig.Ask(3, "c.example", down + 1s);
  EXPECT_EQ(rig.TakeSent().size(), 1u) << "one probe at a time";

  // The probe's answer completes the query and brings the first upstream up: used again.
  rig.Reply(sent[1], down + 1s + 5ms);
  EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildAnswer(probed)}));
  EXPECT_TRUE(rig.Of(0).up.load());
  rig.Reply(sent[0], down + 1s + 6ms);
  EXPECT_TRUE(rig.output.TakeAnswers().empty()) << "the real route's late answer is dropped";
  rig.Ask(4, "d.example", down + 1s + 10ms);
  EXPECT_EQ(rig.OneSent().upstream, 0u);
}

TEST(FailoverInMemory, EveryUpstreamDownTakesTheFirstAndAnUnreachableOneIsSkipped) {
  {
    SCOPED_TRACE("every upstream down");
    Failover rig;
    rig.TakeDown(0, kRigStart);
    rig.TakeDown(1, kRigStart + 500ms);  // its misses retried to the first, which is down: none
    rig.Ask(1, "x.example", kRigStart + 1200ms);
    EXPECT_EQ(rig.OneSent().upstream, 0u);
  }
  {
    SCOPED_TRACE("the first cannot be sent to");
    Failover rig;
    rig.output.RefuseUpstream(0, relay::SendRefusal::kUnresolved);
    rig.Ask(1, "x.example", kRigStart);
    EXPECT_EQ(rig.OneSent().upstream, 1u);
    EXPECT_FALSE(rig.Of(0).up.load()) << "an upstream that cannot be sent to is down";
    EXPECT_EQ(rig.handler.Counters().sendFailed.Value(), 0u);
  }
}

TEST(FailoverInMemory, FailureAnswerSendsTheQueryOnAtOnceAndTheNextAnswerIsRelayedAndCached) {
  for (const std::uint8_t rcode : {kServFail, kRefused}) {
    SCOPED_TRACE(int{rcode});
    Failover rig;
    const Bytes query = BuildQuery(0x2222, "fail.example");
    rig.handler.QueryArrived(query, kRigStart);
    rig.Reply(rig.OneSent(), kRigStart + 10ms, rcode);
    EXPECT_TRUE(rig.output.TakeAnswers().empty()) << "the failure waits";
    const Sent failover = rig.OneSent();
    EXPECT_TRUE(rig.WentTo(failover, 1, query));
    rig.Reply(failover, kRigStart + 20ms);
    EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildAnswer(query)}));
    EXPECT_EQ(rig.Of(0).failures.Value(), 1u);
    EXPECT_EQ(rig.Of(1).answers.Value(), 1u);

    rig.Ask(0x3333, "fail.example", kRigStart + 30ms);
    EXPECT_EQ(rig.output.TakeAnswers(),
              (std::vector<Bytes>{BuildAnswer(BuildQuery(0x3333, "fail.example"))}))
        << "the good answer is a hit";
    EXPECT_TRUE(rig.TakeSent().empty());
  }
}

TEST(FailoverInMemory, HeldFailureReachesEveryClientInItsOwnIdAtItsDeadline) {
  Failover rig;
  const HandlerStep steps[] = {
      ClientQuery{.id = 0x1111, .name = "held.example"},
      ExpectUpstream{.upstream = 0, .name = "held.example"},
      TimePasses{10ms},
      ClientQuery{.id = 0x2222, .name = "held.example"},
      ExpectNothing{},  // the second client joins
      TimePasses{10ms},
      UpstreamReply{.rcode = kServFail},
      ExpectUpstream{.upstream = 1, .name = "held.example"},  // silent from now on
      TimePasses{979ms},
      ExpectNothing{},
      TimePasses{1ms},
      ExpectAnswer{.id = 0x1111, .rcode = kServFail},
      ExpectNothing{},
      TimePasses{10ms},
      ExpectAnswer{.id = 0x2222, .rcode = kServFail},
  };
  rig.Run(steps);
  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.answered.Value(), 2u) << "a relayed failure is an answer";
  EXPECT_EQ(c.timedOut.Value(), 0u);
  EXPECT_EQ(rig.handler.PendingCount(), 0u);
}

TEST(FailoverInMemory, FailureIsRelayedAtOnceWhenNoUpstreamIsLeftToTry) {
  struct Case {
    const char* label;
    std::size_t upstreams;
    std::vector<std::uint8_t> failures;  // what each upstream tried answers, in turn
  };
  const Case cases[] = {
      {"one upstream", 1, {kServFail}},
      {"two, both failing", 2, {kRefused, kServFail}},
      {"three, all failing", 3, {kServFail, kServFail, kRefused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Failover rig(c.upstreams);
    const Bytes first = BuildQuery(0x1111, "fails.example");
    const Bytes joined = BuildQuery(0x2222, "fails.example");
    rig.handler.QueryArrived(first, kRigStart);
    rig.handler.QueryArrived(joined, kRigStart + 1ms);
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
      const Sent sent = rig.OneSent();
      EXPECT_EQ(sent.upstream, i);
      EXPECT_TRUE(rig.output.TakeAnswers().empty());
      rig.Reply(sent, kRigStart + 10ms * (i + 1), c.failures[i]);
    }
    EXPECT_TRUE(rig.TakeSent().empty());
    const std::vector<Bytes> answers = rig.output.TakeAnswers();
    ASSERT_EQ(answers.size(), 2u) << "every client at once";
    const std::set<unsigned> failed(c.failures.begin(), c.failures.end());
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(IdOf(answers[i]), i == 0 ? 0x1111 : 0x2222);
      EXPECT_TRUE(failed.contains(RcodeOf(answers[i]))) << "a failure an upstream gave";
      EXPECT_EQ(WithoutId(answers[i]),
                WithoutId(BuildFailure(first, static_cast<std::uint8_t>(RcodeOf(answers[i])))));
    }
    EXPECT_EQ(rig.handler.PendingCount(), 0u);
  }
}

TEST(FailoverInMemory, StaleAnswerWinsOverAFailure) {
  for (const bool secondSilent : {true, false}) {
    SCOPED_TRACE(secondSilent ? "held until the deadline" : "every upstream failed");
    relay::LifetimeRules rules;
    rules.serveStaleSeconds = 60;
    Failover rig(2, {.lifetimes = rules});
    const Bytes warm = BuildQuery(1, "stale.example");
    rig.handler.QueryArrived(warm, kRigStart);
    rig.Reply(rig.OneSent(), kRigStart + 10ms);  // TTL 60
    rig.output.TakeAnswers();

    const Time later = kRigStart + 61s;
    const Bytes query = BuildQuery(2, "stale.example");
    rig.handler.QueryArrived(query, later);
    rig.Reply(rig.OneSent(), later + 10ms, kServFail);
    const Sent failover = rig.OneSent();
    if (secondSilent) {
      rig.handler.CompleteDue(later + 1000ms);
    } else {
      rig.Reply(failover, later + 20ms, kServFail);
    }
    const Bytes stale = WithAnswerTtl(BuildAnswer(query), relay::kStaleTtl);
    EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{stale}));
    EXPECT_EQ(rig.handler.Counters().staleServed.Value(), 1u);
  }
}

TEST(FailoverInMemory, QueryLongerThanAnyPlainOneGoesToOneUpstreamOnly) {
  const Bytes query =
      BuildQuery(0x5555, "long.example", testsupport::kTypeA, testsupport::kClassIn, 600);
  {
    SCOPED_TRACE("silent: no retry");
    Failover rig;
    rig.handler.QueryArrived(query, kRigStart);
    EXPECT_EQ(rig.OneSent().upstream, 0u);
    rig.handler.CompleteDue(kRigStart + 400ms);
    EXPECT_TRUE(rig.TakeSent().empty());
  }
  {
    SCOPED_TRACE("failing: relayed at once");
    Failover rig;
    rig.handler.QueryArrived(query, kRigStart);
    rig.Reply(rig.OneSent(), kRigStart + 10ms, kServFail);
    EXPECT_TRUE(rig.TakeSent().empty());
    EXPECT_EQ(rig.output.TakeAnswers().size(), 1u);
  }
  {
    SCOPED_TRACE("a probe due: none");
    Failover rig;
    rig.TakeDown(0, kRigStart);
    rig.handler.QueryArrived(query, kRigStart + 1400ms);
    EXPECT_EQ(rig.OneSent().upstream, 1u);
  }
}

// The route slab keeps room for the first route of every exchange that may still start; once
// the other routes fill the rest, queries still go out on their first routes, but retries and
// failovers wait for room.
TEST(FailoverInMemory, FullRouteSlabStopsRetriesAndFailoversButNotFirstRoutes) {
  constexpr std::size_t kExchanges = relay::PendingQueries::kCapacity - 1;
  for (const std::size_t fillers : {kExchanges - 1, kExchanges}) {
    const bool full = fillers == kExchanges;
    SCOPED_TRACE(full ? "full" : "one route short of full");
    Failover rig(4);
    rig.TakeDown(0, kRigStart);
    // A second after going down, the first filler's query takes a probe to upstream 0 beside
    // its first route to upstream 1; at the retry time every filler goes on to upstream 2.
    const Time at = kRigStart + 1400ms;
    std::string name;
    for (std::size_t i = 0; i < fillers; ++i) {
      name = "f" + std::to_string(i) + ".example";
      rig.Ask(static_cast<std::uint16_t>(i), name, at);
    }
    ASSERT_EQ(rig.TakeSent().size(), fillers + 1);
    rig.handler.CompleteDue(at + 400ms);
    ASSERT_EQ(rig.TakeSent().size(), fillers);
    ASSERT_FALSE(rig.Of(1).up.load());

    // A new query still goes, to the first upstream up.
    const Bytes query = BuildQuery(0xABCD, "new.example");
    rig.handler.QueryArrived(query, at + 400ms);
    const Sent sent = rig.OneSent();
    EXPECT_TRUE(rig.WentTo(sent, 2, query));
    // Its retry time: upstream 3 is up and untried, but only a slab with room sends to it.
    rig.handler.CompleteDue(at + 800ms);
    std::vector<Sent> retries = rig.TakeSent();
    EXPECT_TRUE(rig.Of(3).up.load());
    if (full) {
      EXPECT_TRUE(retries.empty());
      // Its failure answer: nowhere to go on to, so relayed at once.
      rig.Reply(sent, at + 850ms, kServFail);
      EXPECT_TRUE(rig.TakeSent().empty());
      EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildFailure(query, kServFail)}));
    } else {
      ASSERT_EQ(retries.size(), 1u);
      EXPECT_TRUE(rig.WentTo(retries[0], 3, query));
    }
  }
}

}  // namespace
}  // namespace relaytest
