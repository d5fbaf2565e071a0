// How long the handler serves an answer and with which TTLs, in memory with the clock in the
// test's hands: answers expire by their TTLs, hits carry the seconds they have left, answers
// that must not live are relayed only, ExpireByTTL=FALSE keeps the former behaviour byte for
// byte, and with serve-stale on an expired answer stands in for an upstream that fails. The same
// on real sockets: ExpiryLoopbackTest.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "support/DnsMessages.h"
#include "support/HandlerRig.h"

namespace relaytest {
namespace {

using namespace std::chrono_literals;
using relay::LifetimeRules;
using testsupport::AddressRecord;
using testsupport::AnswerTtl;
using testsupport::AnswerWithSections;
using testsupport::ClientQuery;
using testsupport::ExpectAnswer;
using testsupport::ExpectNothing;
using testsupport::ExpectUpstream;
using testsupport::HandlerRig;
using testsupport::HandlerStep;
using testsupport::kRigStart;
using testsupport::NameServerAddressRecord;
using testsupport::NameServerRecord;
using testsupport::OptRecord;
using testsupport::Sections;
using testsupport::SoaRecord;
using testsupport::TimePasses;
using testsupport::UpstreamReply;
using testsupport::WithAnswerTtl;
using Time = relay::RelayClock::time_point;

/// The handler in memory under `rules`, with the one exchange it last forwarded at hand.
struct LifetimeRig : HandlerRig {
  explicit LifetimeRig(const LifetimeRules& rules = {})
      : HandlerRig({.settings = {.lifetimes = rules}}) {}

  /// Sends `query` at `at`; true when it went upstream (and is now the exchange at hand).
  bool AskUpstream(const Bytes& query, Time at) {
    handler.QueryArrived(query, at);
    const auto sent = Forwarded(&socket);
    if (sent) forwarded = *sent;
    return sent.has_value();
  }
  /// The answer the client got for `query` sent at `at`, which must be a hit.
  std::optional<Bytes> Hit(const Bytes& query, Time at) {
    const std::uint64_t hits = handler.Counters().hits.Value();
    handler.QueryArrived(query, at);
    EXPECT_FALSE(Forwarded()) << "a hit goes nowhere else";
    EXPECT_EQ(handler.Counters().hits.Value(), hits + 1) << "counted as a hit";
    return answers.Receive();
  }
  /// The upstream's `answer` to the exchange at hand, arriving at `at`.
  void Upstream(const Bytes& answer, Time at) {
    handler.UpstreamRead(socket, answer, UpstreamEndpoint(), at);
  }
  /// Asks `query` at `at` and answers it at once with `makeAnswer(forwarded)`; the answer the
  /// client got.
  template <typename MakeAnswer>
  std::optional<Bytes> Miss(const Bytes& query, Time at, MakeAnswer makeAnswer) {
    EXPECT_TRUE(AskUpstream(query, at)) << "a miss goes upstream";
    Upstream(makeAnswer(forwarded), at);
    return answers.Receive();
  }

  std::size_t socket = 0;
  Bytes forwarded;
};

/// The answer to `query` with one record in each section, with these TTLs, and an OPT record.
Bytes InEverySection(const Bytes& query, std::uint32_t an, std::uint32_t ns, std::uint32_t ar) {
  return AnswerWithSections(
      query,
      {{AddressRecord(an)}, {NameServerRecord(ns)}, {NameServerAddressRecord(ar), OptRecord()}});
}

Bytes WithTtl(std::uint32_t ttl, const Bytes& query) {
  return WithAnswerTtl(BuildAnswer(query), ttl);
}

TEST(HandlerExpiry, AnswerWithTtlTwoIsServedWithTwoThenOneAndAskedForAgainAtTwoSeconds) {
  LifetimeRig rig;
  // Whole seconds since the answer arrived, not since the query left.
  const HandlerStep served[] = {
      ClientQuery{.id = 1, .name = "two.example"},
      ExpectUpstream{.name = "two.example"},
      TimePasses{123ms},
      UpstreamReply{.ttl = 2},
      ExpectAnswer{.id = 1, .ttl = 2},  // relayed as it came
      ClientQuery{.id = 2, .name = "TWO.example"},
      ExpectAnswer{.id = 2, .ttl = 2},
      TimePasses{999ms},
      ClientQuery{.id = 2, .name = "TWO.example"},
      ExpectAnswer{.id = 2, .ttl = 2},
      TimePasses{1ms},
      ClientQuery{.id = 2, .name = "TWO.example"},
      ExpectAnswer{.id = 2, .ttl = 1},
      TimePasses{999ms},
      ClientQuery{.id = 2, .name = "TWO.example"},
      ExpectAnswer{.id = 2, .ttl = 1},
      ExpectNothing{},  // every hit went nowhere else
      // At two seconds it is a miss, and the new answer replaces the old.
      TimePasses{1ms},
      ClientQuery{.id = 3, .name = "two.example"},
      ExpectUpstream{.name = "two.example"},
  };
  rig.Run(served);
  EXPECT_EQ(rig.handler.Counters().hits.Value(), 4u);
  EXPECT_EQ(rig.log.Lines().back(), "two.example") << "logged as a miss";
  EXPECT_EQ(rig.handler.Counters().expired.Value(), 1u);

  const HandlerStep replaced[] = {
      UpstreamReply{.ttl = 5},
      ExpectAnswer{.id = 3, .ttl = 5},
      TimePasses{4s},
      ClientQuery{.id = 4, .name = "two.example"},
      ExpectAnswer{.id = 4, .ttl = 1},
      TimePasses{1s},
      ClientQuery{.id = 5, .name = "two.example"},
      ExpectUpstream{.name = "two.example"},
  };
  rig.Run(replaced);
  EXPECT_EQ(rig.handler.Counters().expired.Value(), 2u);
}

// A hit's TTLs are its records' TTLs less the whole seconds since it was cached, and never more
// than the lifetime left, which the smallest TTL sets: so in every section each TTL is the
// lifetime left. The OPT record's TTL field holds flags, not a time: it stays as it came.
TEST(HandlerExpiry, HitsAgeTheTtlsOfEverySectionAndLeaveTheOptRecordAlone) {
  const struct {
    const char* label;
    std::uint32_t answer, authority, additional;
  } cases[] = {
      {"smallest in the answer section", 100, 300, 200},
      {"smallest in the authority section", 300, 100, 200},
      {"smallest in the additional section", 300, 200, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LifetimeRig rig;
    const Bytes query = BuildQuery(1, "three.example");
    const Bytes upstream = InEverySection(query, c.answer, c.authority, c.additional);
    ASSERT_EQ(rig.Miss(query, kRigStart, [&](const Bytes& f) { return WithId(upstream, IdOf(f)); }),
              upstream);

    EXPECT_EQ(rig.Hit(query, kRigStart), InEverySection(query, 100, 100, 100))
        << "the lifetime caps them all";
    EXPECT_EQ(rig.Hit(query, kRigStart + 30s + 999ms), InEverySection(query, 70, 70, 70));
    EXPECT_EQ(rig.Hit(query, kRigStart + 99s + 999ms), InEverySection(query, 1, 1, 1));
    EXPECT_TRUE(rig.AskUpstream(query, kRigStart + 100s));
  }
}

// Whether and how long each kind of answer lives, seen from outside: relayed as it came, then
// served from the cache until its lifetime ends, or asked for again at once when it has none.
TEST(HandlerExpiry, EachAnswerLivesByItsRecordsAndTheCaps) {
  enum class Kind { kAddress, kNxDomain, kNoData, kNxDomainWithoutSoa, kNoDataWithoutSoa };
  // The answer of `kind` to `query` whose records have `ttl`, its SOA `minimum`.
  auto build = [](const Bytes& query, Kind kind, std::uint32_t ttl, std::uint32_t minimum) {
    switch (kind) {
      case Kind::kAddress:
        return AnswerWithSections(query, {{AddressRecord(ttl)}, {}, {}});
      case Kind::kNxDomain:
        return AnswerWithSections(query, {{}, {SoaRecord(ttl, minimum)}, {}, 3});
      case Kind::kNoData:
        return AnswerWithSections(query, {{}, {SoaRecord(ttl, minimum)}, {}});
      case Kind::kNxDomainWithoutSoa:
        return AnswerWithSections(query, {{}, {}, {}, 3});
      case Kind::kNoDataWithoutSoa:
        break;
    }
    return AnswerWithSections(query, {{}, {NameServerRecord(ttl)}, {}});
  };
  LifetimeRules capped;
  capped.maxTtl = 10;
  capped.maxNegativeTtl = 4;
  const struct {
    const char* label;
    Kind kind;
    std::uint32_t ttl;
    std::uint32_t minimum;
    LifetimeRules rules;
    std::uint32_t lifetime;  // 0: not cached
  } cases[] = {
      {"TTL 60", Kind::kAddress, 60, 0, {}, 60},
      {"TTL 0", Kind::kAddress, 0, 0, {}, 0},
      {"TTL with its top bit set reads as 0", Kind::kAddress, 0x80000000u, 0, {}, 0},
      {"MaxTTL caps a long TTL", Kind::kAddress, 3600, 0, capped, 10},
      {"MaxTTL leaves a shorter TTL", Kind::kAddress, 7, 0, capped, 7},
      {"NXDOMAIN by its SOA's MINIMUM", Kind::kNxDomain, 300, 5, {}, 5},
      {"NXDOMAIN by its SOA's TTL", Kind::kNxDomain, 6, 300, {}, 6},
      {"NODATA by its SOA", Kind::kNoData, 300, 8, {}, 8},
      {"MaxNegativeTTL caps a negative answer", Kind::kNxDomain, 300, 300, capped, 4},
      {"NXDOMAIN without an SOA", Kind::kNxDomainWithoutSoa, 300, 0, {}, 0},
      {"NODATA without an SOA", Kind::kNoDataWithoutSoa, 300, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LifetimeRig rig(c.rules);
    const Bytes query = BuildQuery(1, "life.example");
    const Bytes upstream = build(query, c.kind, c.ttl, c.minimum);
    EXPECT_EQ(rig.Miss(query, kRigStart, [&](const Bytes& f) { return WithId(upstream, IdOf(f)); }),
              upstream)
        << "relayed as it came";
    if (c.lifetime == 0) {
      EXPECT_TRUE(rig.AskUpstream(query, kRigStart)) << "not cached";
      EXPECT_EQ(rig.handler.Counters().expired.Value(), 0u) << "nothing was there to expire";
      continue;
    }
    // In its last second every record says 1; the SOA's MINIMUM is data and stays.
    EXPECT_EQ(rig.Hit(query, kRigStart + std::chrono::seconds(c.lifetime) - 1ms),
              build(query, c.kind, 1, c.minimum));
    EXPECT_TRUE(rig.AskUpstream(query, kRigStart + std::chrono::seconds(c.lifetime)));
    EXPECT_EQ(rig.handler.Counters().expired.Value(), 1u);
  }
}

// With ExpireByTTL=FALSE the relay is what it was: every answer it may keep is kept, whatever its
// TTLs say, and a hit is the upstream's answer with only the ID changed, however late.
TEST(HandlerExpiry, WithExpiryOffAHitIsTheUpstreamsAnswerByteForByteHoweverLate) {
  LifetimeRules off;
  off.expireByTtl = false;
  const struct {
    const char* label;
    Sections sections;
  } cases[] = {
      {"every section, TTL 2",
       {{AddressRecord(2)}, {NameServerRecord(3)}, {NameServerAddressRecord(4), OptRecord()}}},
      {"TTL 0", {{AddressRecord(0)}, {}, {}}},
      {"NXDOMAIN without an SOA", {{}, {}, {}, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LifetimeRig rig(off);
    const Bytes query = BuildQuery(1, "Old.Example");
    const Bytes upstream = AnswerWithSections(query, c.sections);
    ASSERT_EQ(rig.Miss(query, kRigStart, [&](const Bytes& f) { return WithId(upstream, IdOf(f)); }),
              upstream);
    for (const auto after : {0s, 3s, std::chrono::seconds(5 * 3600)}) {
      SCOPED_TRACE(after.count());
      EXPECT_EQ(rig.Hit(WithId(query, 0x7777), kRigStart + after), WithId(upstream, 0x7777));
    }
    EXPECT_EQ(rig.handler.Counters().expired.Value(), 0u);
  }
}

// Serve-stale: an answer that has expired is kept ServeStaleSeconds more, and stands in when the
// upstream fails (no answer by the deadline, SERVFAIL, REFUSED), with every TTL 30 and each
// waiting client's ID and spelling. A good answer replaces it; past the window, or with
// ServeStaleSeconds=0, a failing upstream leaves the clients what it always left them.
TEST(HandlerServeStale, ExpiredAnswerStandsInOnlyForAFailingUpstreamAndOnlyInItsWindow) {
  enum class Upstream { kSilent, kServFail, kRefused, kNxDomain, kAnswers };
  enum class Gets { kStale, kFresh, kEmpty, kRelayed };
  const struct {
    const char* label;
    Upstream upstream;
    std::uint32_t serveStaleSeconds;
    std::chrono::milliseconds askedAfterExpiry;
    Gets gets;
  } cases[] = {
      {"silent upstream", Upstream::kSilent, 60, 0ms, Gets::kStale},
      {"SERVFAIL", Upstream::kServFail, 60, 0ms, Gets::kStale},
      {"REFUSED", Upstream::kRefused, 60, 0ms, Gets::kStale},
      {"SERVFAIL in the window's last millisecond", Upstream::kServFail, 60, 59'989ms,
       Gets::kStale},
      {"answering upstream", Upstream::kAnswers, 60, 0ms, Gets::kFresh},
      {"NXDOMAIN is an answer", Upstream::kNxDomain, 60, 0ms, Gets::kRelayed},
      {"silent, window ends before the deadline", Upstream::kSilent, 60, 59'500ms, Gets::kEmpty},
      {"SERVFAIL past the window", Upstream::kServFail, 60, 60s, Gets::kRelayed},
      {"silent, ServeStaleSeconds 0", Upstream::kSilent, 0, 0ms, Gets::kEmpty},
      {"SERVFAIL, ServeStaleSeconds 0", Upstream::kServFail, 0, 0ms, Gets::kRelayed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LifetimeRules rules;
    rules.serveStaleSeconds = c.serveStaleSeconds;
    LifetimeRig rig(rules);
    const Bytes first = BuildQuery(1, "stale.example");
    rig.Miss(first, kRigStart, [&](const Bytes& f) { return InEverySection(f, 10, 200, 3000); });

    // Two clients, one forward: both get what the exchange ends in.
    const Time asked = kRigStart + 10s + c.askedAfterExpiry;
    const Bytes clients[] = {BuildQuery(2, "Stale.Example"), BuildQuery(3, "STALE.example")};
    ASSERT_TRUE(rig.AskUpstream(clients[0], asked)) << "an expired answer is a miss";
    ASSERT_FALSE(rig.AskUpstream(clients[1], asked));
    EXPECT_EQ(rig.handler.Counters().expired.Value(), 2u);

    std::uint8_t rcode = 0;  // of a failure or an NXDOMAIN, as the clients get it
    switch (c.upstream) {
      case Upstream::kSilent:
        rig.handler.CompleteDue(asked + relay::kAnswerTimeout - 1ms);
        EXPECT_FALSE(rig.answers.Receive()) << "nothing before the deadline";
        rig.handler.CompleteDue(asked + relay::kAnswerTimeout);
        break;
      case Upstream::kServFail:
      case Upstream::kRefused:
      case Upstream::kNxDomain:
        rcode = c.upstream == Upstream::kServFail ? 2 : c.upstream == Upstream::kRefused ? 5 : 3;
        rig.Upstream(AnswerWithSections(rig.forwarded, {{}, {}, {}, rcode}), asked + 10ms);
        break;
      case Upstream::kAnswers:
        rig.Upstream(WithTtl(5, rig.forwarded), asked + 10ms);
        break;
    }
    const relay::RelayCounters& n = rig.handler.Counters();
    for (const Bytes& client : clients) {
      const auto got = rig.answers.Receive();
      switch (c.gets) {
        case Gets::kStale:
          EXPECT_EQ(got, InEverySection(client, 30, 30, 30)) << "every TTL 30, OPT as it was";
          break;
        case Gets::kFresh:
          EXPECT_EQ(got, WithTtl(5, client));
          break;
        case Gets::kEmpty:
          EXPECT_EQ(got, Bytes{});
          break;
        case Gets::kRelayed:
          EXPECT_EQ(got, AnswerWithSections(client, {{}, {}, {}, rcode}));
          break;
      }
    }
    EXPECT_FALSE(rig.answers.Receive()) << "one datagram a client";
    EXPECT_EQ(n.staleServed.Value(), c.gets == Gets::kStale ? 2u : 0u);
    EXPECT_EQ(n.timedOut.Value(), c.gets == Gets::kEmpty ? 2u : 0u);
    EXPECT_EQ(n.answered.Value(),
              1u + (c.gets == Gets::kFresh || c.gets == Gets::kRelayed ? 2u : 0u));

    // A good answer is cached; a stand-in changes nothing in the cache.
    const Bytes next = BuildQuery(4, "stale.example");
    if (c.gets == Gets::kFresh) {
      EXPECT_EQ(rig.Hit(next, asked + 10ms), WithTtl(5, next));
    } else {
      EXPECT_TRUE(rig.AskUpstream(next, asked + 10ms));
    }
  }
}

// A stand-in must fit the buffer of the client it stands in for, as a hit must.
TEST(HandlerServeStale, StaleAnswerLargerThanTheAskersBufferDoesNotStandIn) {
  LifetimeRules rules;
  rules.serveStaleSeconds = 60;
  LifetimeRig rig(rules);
  const Bytes large = testsupport::WithOpt(BuildQuery(1, "large.example"), false);
  rig.Miss(large, kRigStart, [](const Bytes& f) {
    Bytes a = AnswerWithSections(f, {{AddressRecord(10)}, {}, {OptRecord()}});
    a.resize(1000, 0);  // bytes after the last record, which are kept and relayed
    return a;
  });
  // The same key, with a buffer of 512 bytes.
  Bytes small = testsupport::WithOpt(BuildQuery(2, "large.example"), false);
  small.at(small.size() - 8) = 0x02;
  small.at(small.size() - 7) = 0x00;
  ASSERT_TRUE(rig.AskUpstream(small, kRigStart + 20s));
  rig.handler.CompleteDue(kRigStart + 21s);
  EXPECT_EQ(rig.answers.Receive(), Bytes{});
  EXPECT_EQ(rig.handler.Counters().staleServed.Value(), 0u);

  // The same key with a buffer it fits: it stands in.
  ASSERT_TRUE(rig.AskUpstream(WithId(large, 3), kRigStart + 22s));
  rig.handler.CompleteDue(kRigStart + 23s);
  const auto stale = rig.answers.Receive();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->size(), 1000u);
  EXPECT_EQ(rig.handler.Counters().staleServed.Value(), 1u);
}

// With expiry off nothing is stale, so serve-stale changes nothing: not even where the answer
// came into the cache, by another client's exchange, while this client's was still in flight.
TEST(HandlerServeStale, NothingStandsInWhenAnswersDoNotExpire) {
  LifetimeRules rules;
  rules.expireByTtl = false;
  rules.serveStaleSeconds = 60;
  LifetimeRig rig(rules);
  // Two buffers of one size class: the same key, but no join, so two exchanges.
  auto withPayload = [](std::uint16_t id, std::uint16_t payload) {
    Bytes q = testsupport::WithOpt(BuildQuery(id, "both.example"), false);
    q.at(q.size() - 8) = static_cast<std::uint8_t>(payload >> 8);
    q.at(q.size() - 7) = static_cast<std::uint8_t>(payload);
    return q;
  };
  ASSERT_TRUE(rig.AskUpstream(withPayload(1, 1232), kRigStart));
  const auto second = rig.Miss(withPayload(2, 600), kRigStart, [](const Bytes& f) {
    return AnswerWithSections(f, {{AddressRecord(10)}, {}, {OptRecord()}});
  });
  ASSERT_TRUE(second && !second->empty());
  rig.handler.CompleteDue(kRigStart + relay::kAnswerTimeout);
  EXPECT_EQ(rig.answers.Receive(), Bytes{}) << "the first client's time-out, as without the cache";
  EXPECT_EQ(rig.handler.Counters().staleServed.Value(), 0u);
  EXPECT_EQ(rig.handler.Counters().timedOut.Value(), 1u);
}

}  // namespace
}  // namespace relaytest
