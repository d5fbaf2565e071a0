// The access rules in the datagram handler, in memory and given the time: which senders are
// heard at all, how many waiting places one client holds and when they are given back, and
// each client's rate. The same rules on loopback sockets are the service tests'; here every
// count and every datagram is exact.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "relay/admission/AllowList.h"
#include "relay/admission/ClientRules.h"
#include "support/HandlerRig.h"

namespace relaytest {
namespace {

using testsupport::ClientQuery;
using testsupport::ExpectAnswer;
using testsupport::ExpectNothing;
using testsupport::ExpectUpstream;
using testsupport::HandlerRig;
using testsupport::HandlerStep;
using testsupport::kRigStart;
using testsupport::UpstreamReply;
using Time = relay::RelayClock::time_point;

platform::Endpoint From(const char* address, std::uint16_t port = 40000) {
  const auto parsed = platform::ParseIpAddress(address);
  EXPECT_TRUE(parsed) << address;
  return {parsed.value_or(platform::IpAddress{}), port};
}

relay::AllowList AllowListOf(const char* text) {
  std::string bad;
  const auto list = relay::AllowList::Read(text, bad);
  EXPECT_TRUE(list) << "bad entry " << bad;
  return list.value_or(relay::AllowList{});
}

std::string Name(int n) { return "n" + std::to_string(n) + ".example"; }

// Every counter of the handler's with its name, for a failure that says which one moved.
std::vector<std::pair<std::string, std::uint64_t>> AllCounts(const relay::RelayCounters& c) {
  return {{"queries", c.queries.Value()},       {"hits", c.hits.Value()},
          {"forwarded", c.forwarded.Value()},   {"answered", c.answered.Value()},
          {"joined", c.joined.Value()},         {"timedOut", c.timedOut.Value()},
          {"tableFull", c.tableFull.Value()},   {"unmatched", c.unmatched.Value()},
          {"oversized", c.oversized.Value()},   {"answerFlagged", c.answerFlagged.Value()},
          {"sendFailed", c.sendFailed.Value()}, {"handlingFailed", c.handlingFailed.Value()},
          {"expired", c.expired.Value()},       {"staleServed", c.staleServed.Value()},
          {"notAllowed", c.notAllowed.Value()}, {"rateLimited", c.rateLimited.Value()},
          {"clientFull", c.clientFull.Value()}, {"receiveFailed", c.receiveFailed.Value()},
          {"wakeFailed", c.wakeFailed.Value()}, {"evicted", c.evicted.Value()}};
}

/// A handler in memory under the rules given; the rig checks, once the case is done, that
/// every query taken was accounted for once.
struct RuledHandler : HandlerRig {
  explicit RuledHandler(const char* allowFrom, std::uint32_t maxPending = 0,
                        std::uint32_t perSecond = 0)
      : HandlerRig({.settings = {.clientRules = {AllowListOf(allowFrom), maxPending, perSecond}}}) {
  }

  /// A query for `name` from `sender` at `at`.
  void Ask(const platform::Endpoint& sender, const std::string& name, std::uint16_t id = 0x4242,
           Time at = kRigStart) {
    handler.QueryArrived(BuildQuery(id, name), sender, at);
  }
  /// The query just forwarded, answered by the upstream.
  void AnswerForwarded() {
    std::size_t socket = 0;
    const auto forwarded = Forwarded(&socket);
    ASSERT_TRUE(forwarded) << "nothing was forwarded";
    handler.UpstreamRead(socket, BuildAnswer(*forwarded), UpstreamEndpoint(), kRigStart);
  }
  /// How many datagrams went upstream since the last look.
  std::size_t ForwardedCount() { return output.TakeUpstream().size(); }
  /// The answers since the last look.
  std::vector<Bytes> Answers() { return output.TakeAnswers(); }

  const relay::RelayCounters& Counts() const { return handler.Counters(); }
};

// A sender outside the allowed networks is not heard: whatever it sends, nothing is logged,
// nothing goes upstream or to the answer endpoint, and only dropped-not-allowed counts it.
// Inside them, in either family, its query is taken.
TEST(AccessRulesInMemory, SenderOutsideTheAllowedNetworksIsDroppedUnseenWhateverItSends) {
  const char* const kAllowed = "127.0.0.0/8, ::1 2001:db8::/32";
  const struct {
    const char* sender;
    bool allowed;
  } senders[] = {
      {"127.0.0.2", true},
      {"::ffff:127.0.0.3", true},  // an IPv4-mapped source is its IPv4 address
      {"::1", true},
      {"2001:db8:ffff::1", true},
      {"203.0.113.1", false},
      {"::ffff:203.0.113.1", false},
      {"::2", false},
      {"::127.0.0.2", false},  // its last four bytes are an allowed IPv4 address's, but no more
      {"2001:db9::1", false},
  };
  const struct {
    const char* label;
    Bytes datagram;
  } datagrams[] = {
      {"a query", BuildQuery(7, "outside.example")},
      {"an answer's QR flag", BuildAnswer(BuildQuery(7, "outside.example"))},
      {"three bytes of junk", Bytes{0x01, 0x02, 0x03}},
      {"an empty datagram", Bytes{}},
  };
  for (const auto& s : senders) {
    for (const auto& d : datagrams) {
      SCOPED_TRACE(std::string(s.sender) + ", " + d.label);
      RuledHandler rig(kAllowed);
      rig.handler.QueryArrived(d.datagram, From(s.sender), kRigStart);
      rig.handler.CompleteAll();
      if (!s.allowed) {
        EXPECT_EQ(rig.ForwardedCount(), 0u);
        EXPECT_TRUE(rig.Answers().empty());
        EXPECT_TRUE(rig.log.Lines().empty());
        for (const auto& [name, value] : AllCounts(rig.Counts()))
          EXPECT_EQ(value, name == "notAllowed" ? 1u : 0u) << name;
        continue;
      }
      EXPECT_EQ(rig.Counts().notAllowed.Value(), 0u);
      const bool query = !relay::HasAnswerFlag(d.datagram);
      EXPECT_EQ(rig.Counts().queries.Value(), query ? 1u : 0u);
      EXPECT_EQ(rig.Counts().answerFlagged.Value(), query ? 0u : 1u);
      EXPECT_EQ(rig.log.Size(), query ? 1u : 0u);
    }
  }
}

TEST(AccessRulesInMemory, SenderOutsideTheAllowedNetworksGetsNoHitEither) {
  RuledHandler rig("192.0.2.0/24");
  rig.Ask(From("192.0.2.7"), "cached.example");
  rig.AnswerForwarded();
  ASSERT_EQ(rig.Answers().size(), 1u);

  rig.Ask(From("198.51.100.7"), "cached.example");
  EXPECT_TRUE(rig.Answers().empty());
  EXPECT_EQ(rig.Counts().hits.Value(), 0u);
  rig.Ask(From("192.0.2.8"), "cached.example");
  EXPECT_EQ(rig.Answers().size(), 1u);
  EXPECT_EQ(rig.Counts().hits.Value(), 1u);
  EXPECT_EQ(rig.log.Lines(),
            (std::vector<std::string>{"cached.example", "Cache Hit cached.example"}));
}

// A datagram too long to be read is dropped either way; the list says how it is counted.
TEST(AccessRulesInMemory, OversizedDatagramIsCountedAsNotAllowedFromOutside) {
  RuledHandler rig("127.0.0.1, ::1");
  rig.handler.OversizedQueryArrived(From("127.0.0.2"));
  rig.handler.OversizedQueryArrived(From("::1"));
  rig.handler.OversizedQueryArrived(From("127.0.0.1"));
  EXPECT_EQ(rig.Counts().notAllowed.Value(), 1u);
  EXPECT_EQ(rig.Counts().oversized.Value(), 2u);
  EXPECT_EQ(rig.Counts().queries.Value(), 0u);

  RuledHandler open("");
  open.handler.OversizedQueryArrived(From("203.0.113.1"));
  EXPECT_EQ(open.Counts().oversized.Value(), 1u);
  EXPECT_EQ(open.Counts().notAllowed.Value(), 0u);
}

// A client past its share of waiting places gets the empty datagram at once, for a new
// question and for one in flight alike; other clients go on as before.
TEST(AccessRulesInMemory, ClientPastItsShareGetsAnEmptyDatagramAndOthersAreUntouched) {
  RuledHandler rig("", 3);
  const platform::Endpoint greedy = From("127.0.0.2");
  const platform::Endpoint other = From("127.0.0.3");
  for (int n = 0; n < 3; ++n) rig.Ask(greedy, Name(n));
  EXPECT_EQ(rig.ForwardedCount(), 3u);
  EXPECT_TRUE(rig.Answers().empty());

  rig.Ask(greedy, Name(3));                    // a new question
  rig.Ask(greedy, Name(0), 0x5151);            // one in flight, which it would join
  rig.Ask(From("127.0.0.2", 40001), Name(4));  // another port of the same address
  EXPECT_EQ(rig.ForwardedCount(), 0u);
  EXPECT_EQ(rig.Answers(), std::vector<Bytes>(3, Bytes{}));
  EXPECT_EQ(rig.Counts().clientFull.Value(), 3u);
  EXPECT_EQ(rig.Counts().joined.Value(), 0u);

  for (int n = 10; n < 12; ++n) rig.Ask(other, Name(n));
  rig.Ask(other, Name(1), 0x6161);  // joins the greedy client's question, on its own share
  EXPECT_EQ(rig.ForwardedCount(), 2u);
  EXPECT_TRUE(rig.Answers().empty());
  EXPECT_EQ(rig.Counts().joined.Value(), 1u);
  rig.Ask(other, Name(12));
  EXPECT_EQ(rig.Answers(), std::vector<Bytes>{Bytes{}}) << "now the other's share is full";
  EXPECT_EQ(rig.Counts().clientFull.Value(), 4u);
  EXPECT_EQ(rig.handler.PendingCount(), 6u);
}

// A query that joins another's exchange takes a place of its own client's: the asker's share
// is not charged for it, and the joiner's share is.
TEST(AccessRulesInMemory, JoinCountsForTheJoinersClientNotTheAskers) {
  RuledHandler rig("", 2);
  const platform::Endpoint asker = From("192.0.2.1");
  const platform::Endpoint joiner = From("192.0.2.2");
  rig.Ask(asker, "shared.example", 1);
  EXPECT_EQ(rig.ForwardedCount(), 1u);
  rig.Ask(joiner, "shared.example", 2);
  rig.Ask(joiner, "shared.example", 3);
  EXPECT_EQ(rig.Counts().joined.Value(), 2u);
  rig.Ask(joiner, "shared.example", 4);  // its share is full
  EXPECT_EQ(rig.Answers(), std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(rig.Counts().clientFull.Value(), 1u);

  // The asker still holds one place of two: one more of its own goes upstream, then it is full.
  rig.Ask(asker, "mine.example", 5);
  EXPECT_EQ(rig.ForwardedCount(), 1u);
  rig.Ask(asker, "shared.example", 6);
  EXPECT_EQ(rig.Answers(), std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(rig.Counts().clientFull.Value(), 2u);
  EXPECT_EQ(rig.handler.PendingCount(), 4u);
}

// The places a client holds are its again once its waiting queries end, however they end.
TEST(AccessRulesInMemory, ShareIsGivenBackWhenItsWaitersAreAnsweredExpireOrTheRelayStops) {
  enum class End { kAnswered, kExpired, kStopped };
  const struct {
    const char* label;
    End end;
  } cases[] = {
      {"answered", End::kAnswered},
      {"expired", End::kExpired},
      {"stopped", End::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RuledHandler rig("", 2);
    const platform::Endpoint client = From("::1");
    // Both of its places in one exchange: the asker's and a joiner's.
    rig.Ask(client, "busy.example", 1);
    rig.Ask(client, "busy.example", 2);
    rig.Ask(client, "more.example", 3);
    ASSERT_EQ(rig.Counts().clientFull.Value(), 1u);
    ASSERT_EQ(rig.Answers(), std::vector<Bytes>{Bytes{}});
    std::size_t socket = 0;
    const auto forwarded = rig.Forwarded(&socket);
    ASSERT_TRUE(forwarded);
    ASSERT_EQ(rig.ForwardedCount(), 0u);

    Time now = kRigStart;
    switch (c.end) {
      case End::kAnswered:
        rig.handler.UpstreamRead(socket, BuildAnswer(*forwarded), rig.UpstreamEndpoint(), now);
        break;
      case End::kExpired:
        now = kRigStart + relay::kAnswerTimeout;
        rig.handler.CompleteDue(now);
        break;
      case End::kStopped:
        rig.handler.CompleteAll();
        break;
    }
    EXPECT_EQ(rig.Answers().size(), 2u);
    EXPECT_EQ(rig.handler.PendingCount(), 0u);

    // Two places again, and no more.
    rig.Ask(client, "again1.example", 4, now);
    rig.Ask(client, "again2.example", 5, now);
    EXPECT_EQ(rig.ForwardedCount(), 2u);
    rig.Ask(client, "again3.example", 6, now);
    EXPECT_EQ(rig.ForwardedCount(), 0u);
    EXPECT_EQ(rig.Answers(), std::vector<Bytes>{Bytes{}});
    EXPECT_EQ(rig.Counts().clientFull.Value(), 2u);
  }
}

// An answer from the cache waits for nothing: it takes no place, and a client whose share is
// full still gets its hits.
TEST(AccessRulesInMemory, HitTakesNoWaitingPlace) {
  RuledHandler rig("", 1);
  const platform::Endpoint client = From("127.0.0.2");
  const HandlerStep steps[] = {
      ClientQuery{.id = 1, .name = "cached.example", .from = client},
      ExpectUpstream{.name = "cached.example"},
      UpstreamReply{},
      ExpectAnswer{.id = 1},
      ClientQuery{.id = 2, .name = "waiting.example", .from = client},  // its one place
      ExpectUpstream{.name = "waiting.example"},
      ClientQuery{.id = 3, .name = "cached.example", .from = client},
      ExpectAnswer{.id = 3},
      ClientQuery{.id = 4, .name = "cached.example", .from = client},
      ExpectAnswer{.id = 4},
      ClientQuery{.id = 5, .name = "cached.example", .from = client},
      ExpectAnswer{.id = 5},
      ExpectNothing{},
  };
  rig.Run(steps);
  EXPECT_EQ(rig.Counts().hits.Value(), 3u);
  EXPECT_EQ(rig.Counts().clientFull.Value(), 0u);
  EXPECT_EQ(rig.handler.PendingCount(), 1u);

  const HandlerStep full[] = {
      ClientQuery{.id = 6, .name = "another.example", .from = client},
      ExpectAnswer{.empty = true},  // the miss finds its share full
      ExpectNothing{},
  };
  rig.Run(full);
  EXPECT_EQ(rig.Counts().clientFull.Value(), 1u);
}

TEST(AccessRulesInMemory, Ipv6SendersOfOneSlash64ShareOneShare) {
  RuledHandler rig("", 2);
  rig.Ask(From("2001:db8::1"), Name(1));
  rig.Ask(From("2001:db8::ffff:2"), Name(2));
  EXPECT_EQ(rig.ForwardedCount(), 2u);
  rig.Ask(From("2001:db8::3"), Name(3));
  EXPECT_EQ(rig.Answers(), std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(rig.Counts().clientFull.Value(), 1u);

  rig.Ask(From("2001:db8:0:1::1"), Name(4));
  rig.Ask(From("::ffff:192.0.2.1"), Name(5));
  EXPECT_EQ(rig.ForwardedCount(), 2u);
  EXPECT_TRUE(rig.Answers().empty());
}

// ClientPrefixV6 sets how much of an IPv6 address one client is, for its share of the waiting
// places and for its rate alike; a link-local sender is one client on each interface.
TEST(AccessRulesInMemory, ClientPrefixV6SetsWhoSharesAShareAndARate) {
  const struct {
    const char* label;
    unsigned prefix;
    const char* a;
    const char* b;
    bool shared;
  } cases[] = {
      {"two hosts of one /64, each its own", 128, "2001:db8::1", "2001:db8::2", false},
      {"two /64s of one /48, one client", 48, "2001:db8:0:1::1", "2001:db8:0:2::1", true},
      {"two /48s, two clients", 48, "2001:db8:1::1", "2001:db8:2::1", false},
      {"one link-local address on two interfaces", 64, "fe80::1%1", "fe80::1%2", false},
      {"two link-local addresses on one interface", 64, "fe80::1%1", "fe80::2%1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool byRate : {false, true}) {
      SCOPED_TRACE(byRate ? "rate" : "waiting places");
      relay::ClientRules rules;
      rules.clientPrefixV6 = c.prefix;
      (byRate ? rules.maxQueriesPerSecondPerClient : rules.maxPendingPerClient) = 1;
      HandlerRig rig({.settings = {.clientRules = rules}});
      rig.handler.QueryArrived(BuildQuery(1, Name(1)), From(c.a), kRigStart);
      rig.handler.QueryArrived(BuildQuery(2, Name(2)), From(c.b), kRigStart);
      EXPECT_EQ(rig.output.TakeUpstream().size(), c.shared ? 1u : 2u);
      const relay::RelayCounters& n = rig.handler.Counters();
      EXPECT_EQ((byRate ? n.rateLimited : n.clientFull).Value(), c.shared ? 1u : 0u);
    }
  }
}

// Past its rate a client's datagrams are dropped unseen: not logged, not answered, counted
// apart from the queries taken. Others keep their own rate, and time gives tokens back.
TEST(AccessRulesInMemory, QueriesPastTheClientsRateAreDroppedUnseen) {
  RuledHandler rig("", 0, 3);
  const platform::Endpoint fast = From("127.0.0.2");
  for (int n = 0; n < 10; ++n) rig.Ask(fast, Name(n));
  EXPECT_EQ(rig.ForwardedCount(), 3u);
  EXPECT_TRUE(rig.Answers().empty());
  EXPECT_EQ(rig.log.Size(), 3u);
  EXPECT_EQ(rig.Counts().queries.Value(), 3u);
  EXPECT_EQ(rig.Counts().rateLimited.Value(), 7u);

  for (int n = 10; n < 13; ++n) rig.Ask(From("127.0.0.3"), Name(n));
  EXPECT_EQ(rig.ForwardedCount(), 3u);

  // A third of a second (and a microsecond) later: one more.
  const Time later = kRigStart + std::chrono::microseconds(333334);
  rig.Ask(fast, Name(20), 1, later);
  rig.Ask(fast, Name(21), 2, later);
  EXPECT_EQ(rig.ForwardedCount(), 1u);
  EXPECT_EQ(rig.Counts().rateLimited.Value(), 8u);

  rig.handler.CompleteAll();
  EXPECT_EQ(rig.Counts().queries.Value(), 7u);
}

// The rules in their order: a sender outside the list is not heard, so it spends no tokens of
// the client it would be; the rate comes before the share.
TEST(AccessRulesInMemory, AllRulesTogetherCountEachDatagramOnce) {
  RuledHandler rig("127.0.0.0/8", 2, 4);
  const platform::Endpoint inside = From("127.0.0.2");
  rig.Ask(From("::ffff:192.0.2.2"), Name(0));
  for (int n = 1; n <= 6; ++n) rig.Ask(inside, Name(n));
  const relay::RelayCounters& c = rig.Counts();
  EXPECT_EQ(c.notAllowed.Value(), 1u);
  EXPECT_EQ(c.queries.Value(), 4u);
  EXPECT_EQ(c.rateLimited.Value(), 2u);
  EXPECT_EQ(c.forwarded.Value(), 2u);
  EXPECT_EQ(c.clientFull.Value(), 2u);
  EXPECT_EQ(rig.Answers(), std::vector<Bytes>(2, Bytes{}));
}

}  // namespace
}  // namespace relaytest
