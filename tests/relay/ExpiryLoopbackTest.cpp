// Expiry and serve-stale on real sockets, the relay thread keeping its own time: an answer with
// TTL 2 ages and is asked for again, a failing upstream is bridged with the stale answer, and
// ExpireByTTL=FALSE keeps every byte. Wall time decides whole seconds here, so each check asks
// only what the moments the test saw make certain; the cases to the millisecond are in memory
// (ExpiryInMemoryTest.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixture.h"
#include "support/DnsMessages.h"

namespace relaytest {
namespace {

using testsupport::AddressRecord;
using testsupport::AnswerTtl;
using testsupport::AnswerWithSections;
using testsupport::NameServerAddressRecord;
using testsupport::NameServerRecord;
using testsupport::OptRecord;
using testsupport::WithAnswerTtl;

/// A span of the test's clock that a moment of the relay's lies in: the relay's clock is the
/// same steady clock, and it reads it after the datagram came and before what it sends goes.
struct Moment {
  Clock::time_point from;
  Clock::time_point by;
};

std::int64_t WholeSeconds(Clock::duration d) {
  return d <= Clock::duration::zero() ? 0
                                      : std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

/// The TTLs an answer with `ttl`, cached within `cached`, may be served with at a moment within
/// `asked`: `most` is what the shortest age leaves, `least` what the longest does (0: it may
/// have expired, and so been asked for again).
struct TtlBounds {
  std::int64_t least;
  std::int64_t most;
};

TtlBounds BoundsOf(std::uint32_t ttl, const Moment& cached, const Moment& asked) {
  const std::int64_t t = ttl;
  return {t - std::min(t, WholeSeconds(asked.by - cached.from)),
          t - std::min(t, WholeSeconds(asked.from - cached.by))};
}

/// Sends `query` and waits for what the relay gives it, noting when and whether it went upstream.
struct Asked {
  std::optional<Bytes> answer;
  Moment at;
  bool forwarded = false;
};

Asked Ask(RelayRig& rig, const Bytes& query) {
  Asked a;
  const std::size_t before = rig.fake.QueryCount();
  a.at.from = Clock::now();
  a.answer = rig.Ask(query);
  a.at.by = Clock::now();
  // A forwarded query reached the upstream before its answer came back.
  a.forwarded = rig.fake.QueryCount() > before;
  return a;
}

void SleepUntil(Clock::time_point t) { std::this_thread::sleep_until(t); }

std::optional<Bytes> AnswerTtlTwo(const Bytes& query) {
  return WithAnswerTtl(BuildAnswer(query), 2);
}

TEST(RelayExpiry, AnswerWithTtlTwoIsServedWithTwoThenOneAndAskedForAgainAfterTwoSeconds) {
  RelayRig::Options options;
  options.responder = AnswerTtlTwo;
  RelayRig rig(options);
  const Bytes query = BuildQuery(1, "two.loop.test");
  const Asked miss = Ask(rig, query);
  ASSERT_TRUE(miss.forwarded);
  ASSERT_EQ(miss.answer, WithAnswerTtl(BuildAnswer(query), 2));

  // Right away, a second in, and two seconds in (past the lifetime, whatever the machine did).
  for (const auto wait : {std::chrono::milliseconds(0), 1200ms, 2050ms}) {
    SCOPED_TRACE(wait.count());
    SleepUntil(miss.at.by + wait);
    const Bytes again = BuildQuery(2, "TWO.loop.test");
    const Asked hit = Ask(rig, again);
    ASSERT_TRUE(hit.answer);
    const TtlBounds ttl = BoundsOf(2, miss.at, hit.at);
    if (ttl.most == 0) {
      EXPECT_TRUE(hit.forwarded) << "expired for certain, yet answered from the cache";
      EXPECT_EQ(hit.answer, WithAnswerTtl(BuildAnswer(again), 2)) << "the upstream's new answer";
      EXPECT_TRUE(WaitUntil([&] { return rig.handler.Counters().expired.Value() == 1; }));
      continue;
    }
    if (hit.forwarded) {
      EXPECT_EQ(ttl.least, 0) << "fresh for certain, yet asked for again";
      break;  // the machine stalled past the lifetime: nothing more is certain
    }
    const std::uint32_t served = AnswerTtl(*hit.answer);
    EXPECT_GE(served, std::max<std::int64_t>(ttl.least, 1));
    EXPECT_LE(served, ttl.most);
    EXPECT_EQ(hit.answer, WithAnswerTtl(BuildAnswer(again), served)) << "only the TTL aged";
  }
}

// The upstream answers with TTL 1 at first, then as the case says.
enum class Upstream { kAnswersTtlOne, kSilent, kServFail, kAnswersTtlFive };

struct StaleCase {
  const char* label;
  Upstream then;
  std::uint32_t servedTtl;  // what the clients get after the first answer expired
  bool stale;
};

class RelayServeStale : public ::testing::TestWithParam<StaleCase> {};

TEST_P(RelayServeStale, FailingUpstreamIsBridgedWithTheExpiredAnswerAndAGoodOneReplacesIt) {
  std::atomic<Upstream> upstream{Upstream::kAnswersTtlOne};
  RelayRig::Options options;
  options.responder = [&upstream](const Bytes& q) -> std::optional<Bytes> {
    switch (upstream.load()) {
      case Upstream::kAnswersTtlOne:
        return WithAnswerTtl(BuildAnswer(q), 1);
      case Upstream::kSilent:
        return std::nullopt;
      case Upstream::kServFail:
        return AnswerWithSections(q, {{}, {}, {}, 2});
      case Upstream::kAnswersTtlFive:
        break;
    }
    return WithAnswerTtl(BuildAnswer(q), 5);
  };
  options.lifetimes.serveStaleSeconds = 60;
  RelayRig rig(options);
  const Asked first = Ask(rig, BuildQuery(1, "stale.loop.test"));
  ASSERT_TRUE(first.forwarded);
  ASSERT_TRUE(first.answer);

  // Expired for certain, stale for a minute more.
  SleepUntil(first.at.by + 1050ms);
  upstream = GetParam().then;
  const Bytes clients[] = {BuildQuery(2, "Stale.Loop.Test"), BuildQuery(3, "STALE.loop.test")};
  const auto sent = Clock::now();
  for (const Bytes& client : clients) rig.Send(client);
  std::vector<Bytes> got;
  for (int i = 0; i < 2; ++i) {
    if (auto answer = rig.answers.Receive()) got.push_back(std::move(*answer));
  }
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(),
            [](const Bytes& a, const Bytes& b) { return IdOf(a) < IdOf(b); });
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(got[i], WithAnswerTtl(BuildAnswer(clients[i]), GetParam().servedTtl)) << i;
  if (GetParam().then == Upstream::kSilent) {
    EXPECT_GE(Clock::now() - sent, relay::kAnswerTimeout) << "at the deadline, not before";
  }

  // Whether the second client joined the first one's exchange depends on when its query came;
  // the sums do not.
  const relay::RelayCounters& c = rig.handler.Counters();
  const std::uint64_t stale = GetParam().stale ? 2 : 0;
  EXPECT_TRUE(WaitUntil([&] {
    return c.hits.Value() + c.answered.Value() + c.staleServed.Value() == 3;
  })) << c.hits.Value()
      << " hits, " << c.answered.Value() << " answered";
  EXPECT_EQ(c.staleServed.Value(), stale);
  EXPECT_EQ(c.timedOut.Value(), 0u);
  EXPECT_GE(c.expired.Value(), GetParam().stale ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(RelayStaleUpstreams, RelayServeStale,
                         ::testing::Values(StaleCase{"SilentUpstream", Upstream::kSilent, 30, true},
                                           StaleCase{"ServFail", Upstream::kServFail, 30, true},
                                           StaleCase{"AnsweringUpstream", Upstream::kAnswersTtlFive,
                                                     5, false}),
                         [](const auto& p) { return std::string(p.param.label); });

// ExpireByTTL=FALSE: answers are kept as they came, a TTL of 0 too, and served byte for byte.
TEST(RelayExpiry, WithExpiryOffHitsAreTheUpstreamsAnswersByteForByte) {
  RelayRig::Options options;
  options.responder = [](const Bytes& q) -> std::optional<Bytes> {
    const std::uint32_t ttl = q.at(13) == 'z' ? 0 : 1;
    return AnswerWithSections(q, {{AddressRecord(ttl)},
                                  {NameServerRecord(ttl)},
                                  {NameServerAddressRecord(ttl), OptRecord()}});
  };
  options.lifetimes.expireByTtl = false;
  RelayRig rig(options);
  const Bytes queries[] = {BuildQuery(1, "one.loop.test"), BuildQuery(2, "zero.loop.test")};
  std::vector<Bytes> upstream;
  for (const Bytes& q : queries) {
    const Asked miss = Ask(rig, q);
    ASSERT_TRUE(miss.forwarded);
    ASSERT_TRUE(miss.answer);
    upstream.push_back(*miss.answer);
  }
  SleepUntil(Clock::now() + 1100ms);  // past the TTL of 1
  for (std::size_t i = 0; i < 2; ++i) {
    const Asked hit = Ask(rig, WithId(queries[i], 0x4242));
    EXPECT_FALSE(hit.forwarded) << i;
    EXPECT_EQ(hit.answer, WithId(upstream[i], 0x4242)) << i;
  }
  EXPECT_EQ(rig.handler.Counters().expired.Value(), 0u);
}

}  // namespace
}  // namespace relaytest
