// The relay with two upstreams on loopback: a silent first upstream leaves its queries to the
// second within the client's second, is left out after three time-outs and used again once it
// answers a probe; a failure answer goes on to the second upstream, and is relayed only when no
// better answer comes; a late answer on the route given up on is dropped; joined clients get one
// answer each, whichever route brought it; a forgery from the other upstream never lands; and
// each upstream's queries leave from sockets of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RelayFixture.h"

namespace relaytest {
namespace {

using testsupport::BuildAnswerWithAddress;
using testsupport::BuildFailure;
using testsupport::kRcodeRefused;
using testsupport::kRcodeServerFailure;

constexpr std::uint8_t kFirstsOctet = 1;
constexpr std::uint8_t kSecondsOctet = 2;

// The second upstream's own answers: 192.0.2.2.
std::optional<Bytes> SecondAnswers(const Bytes& query) {
  return BuildAnswerWithAddress(query, kSecondsOctet);
}

// A rig whose first upstream answers with `first` and its second with `second`, each after its
// delay.
RelayRig::Options TwoUpstreams(FakeUpstream::Responder first, FakeUpstream::Responder second,
                               std::chrono::milliseconds firstDelay = 0ms,
                               std::chrono::milliseconds secondDelay = 0ms) {
  RelayRig::Options options;
  options.responder = std::move(first);
  options.delay = firstDelay;
  options.moreUpstreams = {{std::move(second), secondDelay}};
  return options;
}

// The RCODE of an answer.
unsigned RcodeOf(const Bytes& answer) { return answer.at(3) & 0x0Fu; }

// Takes `queries.size()` datagrams at the answer endpoint and checks that each query got the
// answer `expected` gives for it, in its own ID, exactly once, in any order.
template <typename Expected>
void ExpectEachAnswered(RelayRig& rig, const std::vector<Bytes>& queries, Expected expected) {
  std::map<std::uint16_t, Bytes> got;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto answer = rig.answers.Receive();
    ASSERT_TRUE(answer) << "only " << i << " of " << queries.size() << " answers came";
    ASSERT_FALSE(answer->empty()) << "a client got the empty datagram of its deadline";
    EXPECT_TRUE(got.emplace(IdOf(*answer), *answer).second)
        << "a second answer for ID " << IdOf(*answer);
  }
  for (const Bytes& query : queries) {
    const auto it = got.find(IdOf(query));
    ASSERT_NE(it, got.end()) << "no answer for ID " << IdOf(query);
    EXPECT_EQ(it->second, expected(query)) << "ID " << IdOf(query);
  }
}

// Queries for names of their own, `count` of them from ID `firstId` on.
std::vector<Bytes> DistinctQueries(std::uint16_t firstId, int count, const std::string& tag) {
  std::vector<Bytes> queries;
  for (int i = 0; i < count; ++i) {
    queries.push_back(BuildQuery(static_cast<std::uint16_t>(firstId + i),
                                 tag + std::to_string(i) + ".failover.test"));
  }
  return queries;
}

void SendAll(RelayRig& rig, const std::vector<Bytes>& queries) {
  for (const Bytes& query : queries) rig.Send(query);
}

// Sends a query now and then until `upstream` is up again, within `limit`, taking each answer;
// true when it came up.
bool AskUntilUp(RelayRig& rig, std::size_t upstream, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (std::uint16_t id = 0x4000; Clock::now() < end; ++id) {
    if (rig.CountersOf(upstream).up.load()) return true;
    const Bytes query = BuildQuery(id, "probe" + std::to_string(id) + ".failover.test");
    const auto answer = rig.Ask(query);
    if (!answer || answer->empty()) {
      ADD_FAILURE() << "no answer while the second upstream answers";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return rig.CountersOf(upstream).up.load();
}

// The second upstream answers a little later than the first once it is back, so that a probe's
// answer from the first arrives first.
TEST(RelayFailover, SilentFirstUpstreamIsLeftToTheSecondAndUsedAgainOnceItAnswersAProbe) {
  RelayRig rig(TwoUpstreams(FakeUpstream::Answer, SecondAnswers, 0ms, 100ms));
  rig.fake.SetSilent(true);

  // Each goes to the first, then at its retry time to the second, within the client's second:
  // a real answer, never the empty datagram of the deadline.
  const std::vector<Bytes> first = DistinctQueries(0x100, 3, "dead");
  SendAll(rig, first);
  ExpectEachAnswered(rig, first,
                     [](const Bytes& q) { return BuildAnswerWithAddress(q, kSecondsOctet); });
  EXPECT_EQ(rig.Fake(0).QueryCount(), 3u);
  EXPECT_EQ(rig.Fake(1).QueryCount(), 3u) << "each query went once more, to the second";
  EXPECT_EQ(rig.CountersOf(0).timeouts.Value(), 3u);
  EXPECT_FALSE(rig.CountersOf(0).up.load()) << "three time-outs in a row leave it down";
  EXPECT_TRUE(rig.CountersOf(1).up.load());
  EXPECT_EQ(rig.CountersOf(1).answers.Value(), 3u);

  // Down: a query goes to the second first; the first gets one of them at most, as a probe.
  const std::vector<Bytes> then = DistinctQueries(0x200, 5, "down");
  SendAll(rig, then);
  ExpectEachAnswered(rig, then,
                     [](const Bytes& q) { return BuildAnswerWithAddress(q, kSecondsOctet); });
  EXPECT_EQ(rig.Fake(1).QueryCount(), 8u);
  EXPECT_LE(rig.Fake(0).QueryCount(), 4u) << "queries still went to the upstream that is down";

  // Back: the next probe brings it up (the first a second after it went down, then 2 s, 4 s),
  // and the query after that goes to it.
  rig.fake.SetSilent(false);
  ASSERT_TRUE(AskUntilUp(rig, 0, 10s)) << "no probe's answer brought the first upstream back";
  EXPECT_GE(rig.CountersOf(0).answers.Value(), 1u);
  const std::size_t toFirst = rig.Fake(0).QueryCount();
  const Bytes again = BuildQuery(0x300, "again.failover.test");
  const auto answer = rig.Ask(again);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, BuildAnswerWithAddress(again, kFirstsOctet)) << "not answered by the first";
  EXPECT_EQ(rig.Fake(0).QueryCount(), toFirst + 1);
}

// An upstream that comes back answering more slowly than the one that took its place: a probe's
// answer comes after the other's has completed the query, and must still bring it up.
TEST(RelayFailover, UpstreamBackButSlowerThanTheOtherIsUsedAgain) {
  RelayRig rig(TwoUpstreams(FakeUpstream::Answer, SecondAnswers, 50ms, 0ms));
  rig.fake.SetSilent(true);
  const std::vector<Bytes> first = DistinctQueries(0x100, 3, "slow");
  SendAll(rig, first);
  ExpectEachAnswered(rig, first,
                     [](const Bytes& q) { return BuildAnswerWithAddress(q, kSecondsOctet); });
  ASSERT_FALSE(rig.CountersOf(0).up.load());

  rig.fake.SetSilent(false);
  EXPECT_TRUE(AskUntilUp(rig, 0, 10s))
      << "the first upstream answered " << rig.Fake(0).QueriesSeenAtAnswers().size()
      << " probes, and the relay dropped " << rig.handler.Counters().unmatched.Value()
      << " datagrams as unmatched";
}

struct FailureCase {
  const char* label;
  FakeUpstream::Responder fails;
};

class RelayFailoverOnFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RelayFailoverOnFailure, SecondUpstreamsAnswerIsRelayedAndCached) {
  RelayRig rig(TwoUpstreams(GetParam().fails, SecondAnswers));
  const Bytes query = BuildQuery(0x1111, "failing.failover.test");
  const auto answer = rig.Ask(query);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, BuildAnswerWithAddress(query, kSecondsOctet)) << "the failure was relayed";
  EXPECT_EQ(rig.Fake(0).QueryCount(), 1u);
  EXPECT_EQ(rig.Fake(1).QueryCount(), 1u);
  EXPECT_EQ(rig.CountersOf(0).failures.Value(), 1u);
  EXPECT_TRUE(rig.CountersOf(0).up.load()) << "an upstream that answers, even a failure, is up";
  EXPECT_EQ(rig.CountersOf(1).answers.Value(), 1u);

  const Bytes again = BuildQuery(0x2222, "failing.failover.test");
  const auto hit = rig.Ask(again);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, BuildAnswerWithAddress(again, kSecondsOctet));
  EXPECT_EQ(rig.handler.Counters().hits.Value(), 1u) << "the second's answer was not cached";
  EXPECT_EQ(rig.Fake(0).QueryCount() + rig.Fake(1).QueryCount(), 2u);
  EXPECT_EQ(rig.handler.Counters().answered.Value(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, RelayFailoverOnFailure,
                         ::testing::Values(FailureCase{"ServFail", FakeUpstream::ServerFailure},
                                           FailureCase{"Refused", FakeUpstream::Refused}),
                         [](const auto& p) { return std::string(p.param.label); });

// What a client gets when no upstream answers well, and when.
struct AllFailCase {
  const char* label;
  FakeUpstream::Responder first;
  FakeUpstream::Responder second;
  std::optional<std::uint8_t> rcode;  ///< the failure relayed; none: the empty datagram
  bool atDeadline;                    ///< relayed at the deadline rather than at once
};

class RelayFailoverAllFail : public ::testing::TestWithParam<AllFailCase> {};

TEST_P(RelayFailoverAllFail, ClientGetsTheFailureOrTheEmptyDatagramOnce) {
  const AllFailCase& c = GetParam();
  RelayRig rig(TwoUpstreams(c.first, c.second));
  const Bytes query = BuildQuery(0x3333, "nowhere.failover.test");
  const auto sent = Clock::now();
  const auto got = rig.Ask(query);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(got) << "nothing relayed";
  if (c.rcode) {
    EXPECT_EQ(*got, BuildFailure(query, *c.rcode))
        << "rcode " << (got->empty() ? 0 : RcodeOf(*got));
    EXPECT_EQ(rig.handler.Counters().answered.Value(), 1u);
  } else {
    EXPECT_TRUE(got->empty()) << "rcode " << RcodeOf(*got);
    EXPECT_EQ(rig.handler.Counters().timedOut.Value(), 1u);
  }
  // The relay's deadline starts after the query left here: nothing relayed at it comes sooner.
  if (c.atDeadline) {
    EXPECT_GE(took, relay::kAnswerTimeout) << "relayed before the deadline";
  }
  EXPECT_EQ(rig.Fake(0).QueryCount(), 1u);
  EXPECT_EQ(rig.Fake(1).QueryCount(), 1u);
  EXPECT_FALSE(rig.answers.Receive(200ms)) << "a second datagram for one query";
}

INSTANTIATE_TEST_SUITE_P(Upstreams, RelayFailoverAllFail,
                         ::testing::Values(
                             // None is left to try: the last failure is relayed at once. (The first
                             // one, held, would be relayed at the deadline.)
                             AllFailCase{"BothFail", FakeUpstream::ServerFailure,
                                         FakeUpstream::Refused, kRcodeRefused, false},
                             AllFailCase{"FirstFailsSecondSilent", FakeUpstream::ServerFailure,
                                         FakeUpstream::Silent, kRcodeServerFailure, true},
                             AllFailCase{"FirstSilentSecondFails", FakeUpstream::Silent,
                                         FakeUpstream::ServerFailure, kRcodeServerFailure, true},
                             AllFailCase{"BothSilent", FakeUpstream::Silent, FakeUpstream::Silent,
                                         std::nullopt, true}),
                         [](const auto& p) { return std::string(p.param.label); });

// The first upstream answers after the retry time, but before the deadline: the second's answer
// completes the query, and the first's comes to no route.
TEST(RelayFailover, LateAnswerOfTheRouteGivenUpOnIsDroppedAndCounted) {
  RelayRig rig(TwoUpstreams(FakeUpstream::Answer, SecondAnswers, 600ms, 0ms));
  const Bytes query = BuildQuery(0x5555, "late.failover.test");
  const auto answer = rig.Ask(query);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, BuildAnswerWithAddress(query, kSecondsOctet));
  ASSERT_TRUE(WaitUntil([&] { return !rig.Fake(0).QueriesSeenAtAnswers().empty(); }))
      << "the first upstream never answered";
  EXPECT_TRUE(WaitUntil([&] { return rig.handler.Counters().unmatched.Value() == 1; }))
      << "dropped-unmatched=" << rig.handler.Counters().unmatched.Value();
  EXPECT_FALSE(rig.answers.Receive(200ms)) << "the late answer was relayed too";
  EXPECT_EQ(rig.CountersOf(0).timeouts.Value(), 1u);
  EXPECT_EQ(rig.CountersOf(0).answers.Value(), 0u) << "a dropped answer counted as the first's";
  // What is kept is what was relayed.
  const Bytes again = BuildQuery(0x6666, "late.failover.test");
  EXPECT_EQ(rig.Ask(again), BuildAnswerWithAddress(again, kSecondsOctet));
  EXPECT_EQ(rig.handler.Counters().hits.Value(), 1u);
}

// Three clients of one question, the last two joining the first's exchange, answered by the
// route the case says.
struct JoinCase {
  const char* label;
  FakeUpstream::Responder first;
  std::chrono::milliseconds firstDelay;  ///< long enough for the clients to join
  std::uint8_t octet;                    ///< whose answer they get
  std::size_t toSecond;                  ///< queries the second upstream gets
};

class RelayFailoverJoined : public ::testing::TestWithParam<JoinCase> {};

TEST_P(RelayFailoverJoined, EachClientGetsOneAnswerInItsOwnIdAndCase) {
  const JoinCase& c = GetParam();
  RelayRig rig(TwoUpstreams(c.first, SecondAnswers, c.firstDelay, 0ms));
  const std::vector<Bytes> clients = {BuildQuery(0x0A01, "join.failover.test"),
                                      BuildQuery(0x0A02, "JOIN.Failover.Test"),
                                      BuildQuery(0x0A03, "Join.FAILOVER.test")};
  SendAll(rig, clients);
  ExpectEachAnswered(rig, clients,
                     [&](const Bytes& q) { return BuildAnswerWithAddress(q, c.octet); });
  EXPECT_FALSE(rig.answers.Receive(200ms)) << "a client got a second datagram";
  const relay::RelayCounters& n = rig.handler.Counters();
  EXPECT_EQ(n.joined.Value(), 2u);
  EXPECT_EQ(n.answered.Value(), 3u);
  EXPECT_EQ(rig.Fake(0).QueryCount(), 1u);
  EXPECT_EQ(rig.Fake(1).QueryCount(), c.toSecond);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RelayFailoverJoined,
    ::testing::Values(JoinCase{"FirstRoute", FakeUpstream::Answer, 150ms, kFirstsOctet, 0},
                      JoinCase{"Retry", FakeUpstream::Silent, 0ms, kSecondsOctet, 1},
                      JoinCase{"Failover", FakeUpstream::ServerFailure, 150ms, kSecondsOctet, 1}),
    [](const auto& p) { return std::string(p.param.label); });

// A forged answer on one upstream's route, sent from the other upstream's own address and port,
// with the route's ID and question: the route's socket is connected to its own upstream alone,
// so the forgery never reaches the relay, and the genuine answer after it is what is relayed and
// kept.
struct ForgeryCase {
  const char* label;
  std::size_t route;   ///< the upstream whose route is forged
  std::size_t forger;  ///< the upstream whose socket sends the forgery
};

class RelayFailoverForgery : public ::testing::TestWithParam<ForgeryCase> {};

TEST_P(RelayFailoverForgery, FromTheOtherUpstreamIsDropped) {
  const ForgeryCase& c = GetParam();
  RelayRig rig(TwoUpstreams(FakeUpstream::Silent, FakeUpstream::Silent));
  const Bytes query = BuildQuery(0x7777, "forged.failover.test");
  rig.Send(query);
  // The second upstream's route is the retry, sent at the first's retry time.
  ASSERT_TRUE(rig.Fake(c.route).WaitForQueries(1)) << "the query never reached the upstream";
  const FakeUpstream::Query forwarded = rig.Fake(c.route).Queries().at(0);
  ASSERT_TRUE(rig.PoolSocketOf(forwarded.source, c.route));

  rig.Fake(c.forger).SendFrom(forwarded.source, BuildAnswerWithAddress(forwarded.bytes, 66));
  const std::uint8_t genuine = c.route == 0 ? kFirstsOctet : kSecondsOctet;
  rig.Fake(c.route).SendFrom(forwarded.source, BuildAnswerWithAddress(forwarded.bytes, genuine));
  const auto relayed = rig.answers.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, BuildAnswerWithAddress(query, genuine)) << "the forgery was relayed";
  EXPECT_EQ(rig.handler.Counters().unmatched.Value(), 0u)
      << "the forgery reached the relay: the route's socket is open to another upstream";
  const Bytes again = BuildQuery(0x7778, "forged.failover.test");
  EXPECT_EQ(rig.Ask(again), BuildAnswerWithAddress(again, genuine)) << "the forgery was kept";
  EXPECT_EQ(rig.handler.Counters().hits.Value(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Routes, RelayFailoverForgery,
                         ::testing::Values(ForgeryCase{"SecondRouteFromTheFirstUpstream", 1, 0},
                                           ForgeryCase{"FirstRouteFromTheSecondUpstream", 0, 1}),
                         [](const auto& p) { return std::string(p.param.label); });

// Every query to an upstream leaves from a socket of that upstream's own pool, first routes,
// retries and probes alike.
TEST(RelayFailover, EachUpstreamsQueriesLeaveFromItsOwnSockets) {
  RelayRig rig(TwoUpstreams(FakeUpstream::Answer, SecondAnswers));
  rig.fake.SetSilent(true);
  const std::vector<Bytes> queries = DistinctQueries(0x900, 12, "own");
  SendAll(rig, queries);
  ExpectEachAnswered(rig, queries,
                     [](const Bytes& q) { return BuildAnswerWithAddress(q, kSecondsOctet); });
  ASSERT_EQ(rig.Fake(0).QueryCount(), 12u);
  ASSERT_EQ(rig.Fake(1).QueryCount(), 12u);
  for (std::size_t u = 0; u < 2; ++u) {
    for (const FakeUpstream::Query& q : rig.Fake(u).Queries()) {
      SCOPED_TRACE(testing::Message() << "upstream " << u << ", from port " << q.source.port);
      EXPECT_TRUE(rig.PoolSocketOf(q.source, u)) << "not from the upstream's own pool";
      EXPECT_FALSE(rig.PoolSocketOf(q.source, 1 - u)) << "from the other upstream's pool";
    }
  }
}

}  // namespace
}  // namespace relaytest
