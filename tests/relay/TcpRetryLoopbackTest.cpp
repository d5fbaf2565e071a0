// The relay asking again over TCP when an upstream's UDP answer comes back truncated, on real
// loopback sockets, against a fake upstream that answers cut over UDP and whole over TCP on the
// same port: the whole answer reaches the answer endpoint in each waiting client's ID and is
// cached; without retries the cut one goes as it came; an upstream that refuses, closes, resets,
// answers late or plays any of the hostile games gets its cut answer relayed (at once, or at the
// client's deadline), nothing of it cached, memory bounded; no more than 64 exchanges at once;
// and the counters account for every query with a share of them fetched over TCP.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "relay/forward/TcpAsker.h"
#include "relay/wire/Question.h"
#include "support/DnsMessages.h"
#include "support/FakeTcpUpstream.h"
#include "support/Loopback.h"

namespace relaytest {
namespace {

using testsupport::BuildLargeAnswer;
using testsupport::BuildTruncatedAnswer;
using testsupport::FakeTcpUpstream;
using testsupport::IsTruncated;
using testsupport::kTypeTxt;
using testsupport::TcpBehaviour;

// The client's deadline: a query unanswered this long after it came gets what there is.
constexpr auto kDeadline = 1000ms;
// An answer relayed at the deadline comes no earlier than this after the query was sent (the
// deadline counts from its arrival, later still), and no later than this after: room for a
// sanitizer's slowness, never a tight timing.
constexpr auto kAtDeadlineEarliest = kDeadline - 10ms;
constexpr auto kAtDeadlineLatest = 1900ms;
// "At once": well before the deadline, and before an upstream answering after 300 ms.
constexpr auto kAtOnce = 250ms;

// A fake upstream of its own for the relay's rig, which forwards to it; with TCP retries on
// unless told otherwise. The fake is made first, so that it outlives the relay.
struct TcpRetryRig {
  explicit TcpRetryRig(FakeTcpUpstream::Options fakeOptions = {}, bool retry = true,
                       RelayRig::Options options = {})
      : upstream(std::move(fakeOptions)), rig(Wired(std::move(options), upstream.Port(), retry)) {}

  static RelayRig::Options Wired(RelayRig::Options options, std::uint16_t port, bool retry) {
    options.upstreamPort = port;
    options.retryTruncatedOverTcp = retry;
    return options;
  }

  const relay::RelayCounters& Counters() const { return rig.handler.Counters(); }
  std::size_t Cached() const { return rig.cache.PublishedSizes().count; }

  FakeTcpUpstream upstream;
  RelayRig rig;
};

Bytes TxtQuery(std::uint16_t id, const std::string& name) { return BuildQuery(id, name, kTypeTxt); }

// Waits until `counter` reaches `value`; false when it did not within three seconds.
bool CountReaches(const relay::RelayCount& counter, std::uint64_t value) {
  return WaitUntil([&] { return counter.Value() >= value; });
}

TEST(RelayTcpRetry, ALargeAnswerArrivesWholeInTheClientsIdAndAHitServesItFromTheCache) {
  TcpRetryRig t;
  const Bytes query = TxtQuery(0x1111, "large.tcp.test");
  const auto got = t.rig.Ask(query);
  ASSERT_TRUE(got);
  ASSERT_FALSE(IsTruncated(*got)) << "the cut answer came: " << got->size() << " bytes";
  EXPECT_EQ(*got, BuildLargeAnswer(query));

  // Over TCP went the query that went over UDP, in an ID of the relay's own again.
  const std::vector<Bytes> udp = t.upstream.Udp().QueryBytes();
  const std::vector<Bytes> tcp = t.upstream.TcpQueries();
  ASSERT_EQ(udp.size(), 1u);
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(WithoutId(tcp[0]), WithoutId(udp[0]));
  EXPECT_NE(IdOf(tcp[0]), IdOf(query));
  EXPECT_EQ(t.upstream.Connections(), 1u);
  EXPECT_TRUE(t.upstream.WaitUntilAllClosed()) << "the relay kept its connection open";

  // Asked again, in another ID and letter case and without EDNS: a hit, whole, though far
  // larger than the 512 bytes such an asker takes over UDP.
  const Bytes again = TxtQuery(0x2222, "LARGE.Tcp.test");
  const auto hit = t.rig.Ask(again);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, BuildLargeAnswer(again));
  EXPECT_EQ(t.Counters().hits.Value(), 1u);
  EXPECT_EQ(t.upstream.Udp().QueryCount(), 1u);
  EXPECT_EQ(t.upstream.Connections(), 1u);
  EXPECT_EQ(t.Counters().tcpRetries.Value(), 1u);
  EXPECT_EQ(t.Counters().tcpAnswered.Value(), 1u);
  EXPECT_EQ(t.Counters().tcpFailed.Value(), 0u);
  EXPECT_EQ(t.Counters().answered.Value(), 1u);
}

// Over IPv6 the same: the connection goes to the upstream's own IPv6 address and port, and an
// upstream refusing it there gets its cut answer at once.
TEST(RelayTcpRetry, AnUpstreamOnIpv6IsAskedAgainOverTcpOnItsOwnAddress) {
  if (!testsupport::HasIpv6Loopback())
    GTEST_SKIP() << "no IPv6 loopback here: no socket can be bound to ::1";
  for (const TcpBehaviour behaviour : {TcpBehaviour::kFullAnswer, TcpBehaviour::kNoListener}) {
    SCOPED_TRACE(testsupport::NameOf(behaviour));
    FakeTcpUpstream::Options fake;
    fake.behaviour = behaviour;
    fake.address = platform::IpAddress::Ipv6Loopback();
    RelayRig::Options options;
    options.upstreamHost = "::1";
    TcpRetryRig t(fake, true, options);
    const Bytes query = TxtQuery(0x6666, "large.v6.tcp.test");
    const auto sent = Clock::now();
    const auto got = t.rig.Ask(query);
    ASSERT_TRUE(got);
    ASSERT_EQ(t.upstream.Udp().QueryCount(), 1u);
    EXPECT_EQ(t.Counters().tcpRetries.Value(), 1u);
    if (behaviour == TcpBehaviour::kFullAnswer) {
      EXPECT_EQ(*got, BuildLargeAnswer(query));
      ASSERT_EQ(t.upstream.TcpQueries().size(), 1u);
      EXPECT_EQ(WithoutId(t.upstream.TcpQueries()[0]), WithoutId(t.upstream.Udp().QueryBytes()[0]));
      EXPECT_EQ(t.Counters().tcpAnswered.Value(), 1u);
    } else {
      EXPECT_EQ(*got, BuildTruncatedAnswer(query));
      EXPECT_LT(Clock::now() - sent, kAtOnce) << "the refused connection was not seen at once";
      EXPECT_TRUE(CountReaches(t.Counters().tcpFailed, 1));
    }
  }
}

TEST(RelayTcpRetry, JoinedClientsEachGetTheWholeAnswerInTheirOwnIdFromOneExchange) {
  FakeTcpUpstream::Options fake;
  fake.delay = 100ms;  // the others join while the first waits for TCP
  TcpRetryRig t(fake);
  const std::vector<Bytes> queries = {TxtQuery(0x0A01, "joined.tcp.test"),
                                      TxtQuery(0x0A02, "JOINED.tcp.test"),
                                      TxtQuery(0x0A03, "joined.TCP.test")};
  for (const Bytes& query : queries) t.rig.Send(query);
  std::map<std::uint16_t, Bytes> got;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto answer = t.rig.answers.Receive();
    ASSERT_TRUE(answer) << "only " << i << " answers came";
    EXPECT_TRUE(got.emplace(IdOf(*answer), *answer).second) << "twice for ID " << IdOf(*answer);
  }
  for (const Bytes& query : queries) {
    ASSERT_TRUE(got.count(IdOf(query))) << "nothing for ID " << IdOf(query);
    EXPECT_EQ(got[IdOf(query)], BuildLargeAnswer(query)) << "ID " << IdOf(query);
  }
  EXPECT_EQ(t.upstream.Connections(), 1u);
  EXPECT_EQ(t.upstream.TcpQueries().size(), 1u);
  EXPECT_EQ(t.Counters().joined.Value(), 2u);
  EXPECT_EQ(t.Counters().tcpRetries.Value(), 1u);
  EXPECT_EQ(t.Counters().answered.Value(), 3u);
}

TEST(RelayTcpRetry, WithRetriesOffTheCutAnswerGoesAsItCameAndNothingConnects) {
  TcpRetryRig t({}, /*retry=*/false);
  const Bytes query = TxtQuery(0x3333, "off.tcp.test");
  const auto got = t.rig.Ask(query);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, BuildTruncatedAnswer(query));
  std::this_thread::sleep_for(200ms);  // time for a connect that must not come
  EXPECT_EQ(t.upstream.Connections(), 0u);
  EXPECT_EQ(t.Counters().tcpRetries.Value(), 0u);
  EXPECT_EQ(t.Cached(), 0u) << "a cut answer was cached";
}

// An upstream whose TCP side gives no usable answer, and whether its cut answer is relayed at
// once (the connection failed or ended) or only at the client's deadline.
struct FailedCase {
  const char* name;
  TcpBehaviour behaviour;
  std::chrono::milliseconds delay;
  bool atDeadline;
};

void PrintTo(const FailedCase& c, std::ostream* out) { *out << c.name; }

class RelayTcpRetryFailure : public testing::TestWithParam<FailedCase> {};

INSTANTIATE_TEST_SUITE_P(
    Upstreams, RelayTcpRetryFailure,
    testing::Values(FailedCase{"Refused", TcpBehaviour::kNoListener, 0ms, false},
                    FailedCase{"ClosedEarly", TcpBehaviour::kCloseAtOnce, 0ms, false},
                    FailedCase{"Reset", TcpBehaviour::kResetAtOnce, 0ms, false},
                    FailedCase{"TooLate", TcpBehaviour::kFullAnswer, 1500ms, true},
                    FailedCase{"LongLengthPrefix", TcpBehaviour::kLongLengthPrefix, 0ms, true},
                    FailedCase{"OneByteASecond", TcpBehaviour::kOneByteASecond, 0ms, true},
                    FailedCase{"WrongId", TcpBehaviour::kWrongId, 0ms, true},
                    FailedCase{"WrongQuestion", TcpBehaviour::kWrongQuestion, 0ms, true},
                    FailedCase{"NeverCloses", TcpBehaviour::kSilent, 0ms, true}),
    [](const testing::TestParamInfo<FailedCase>& param) { return std::string(param.param.name); });

TEST_P(RelayTcpRetryFailure, EndsInTheCutAnswerAndCachesNothing) {
  const FailedCase& c = GetParam();
  FakeTcpUpstream::Options fake;
  fake.behaviour = c.behaviour;
  fake.delay = c.delay;
  TcpRetryRig t(fake);
  const Bytes query = TxtQuery(0x4444, "failed.tcp.test");
  const auto sent = Clock::now();
  t.rig.Send(query);
  const auto got = t.rig.answers.Receive(3000ms);
  const auto after = Clock::now() - sent;
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, BuildTruncatedAnswer(query));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  if (c.atDeadline) {
    EXPECT_GE(after, kAtDeadlineEarliest) << ms << " ms: given up before the deadline";
    EXPECT_LE(after, kAtDeadlineLatest) << ms << " ms: long past the deadline";
  } else {
    EXPECT_LT(after, kAtOnce) << ms << " ms: a failed connection was not seen at once";
  }
  if (c.behaviour != TcpBehaviour::kNoListener) {
    EXPECT_EQ(t.upstream.Connections(), 1u);
  }
  EXPECT_TRUE(CountReaches(t.Counters().tcpFailed, 1));
  EXPECT_EQ(t.Counters().tcpRetries.Value(), 1u);
  EXPECT_EQ(t.Counters().tcpAnswered.Value(), 0u);
  EXPECT_EQ(t.Counters().answered.Value(), 1u);
  // The relay lets go of the connection, whatever the upstream does with it.
  EXPECT_TRUE(t.upstream.WaitUntilAllClosed(1000ms))
      << t.upstream.OpenConnections() << " connection still open";
  // Not even the late whole answer, once it has come and gone, is cached.
  if (c.behaviour == TcpBehaviour::kFullAnswer) std::this_thread::sleep_until(sent + 1700ms);
  EXPECT_EQ(t.Cached(), 0u);
  EXPECT_EQ(t.rig.answers.Receive(100ms), std::nullopt) << "a second datagram for the query";
}

// The process's resident size in bytes, as /proc has it; 0 when it cannot be read.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A sanitizer's allocator, and memcheck's, keep what is freed for a while: under one the
// resident size says nothing of the relay's bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

bool UnderMemcheck() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr &&
         std::string_view(preload).find("vgpreload") != std::string_view::npos;
}

// The hostile games that keep a connection open, by the first letter of the question's name.
constexpr std::string_view kHostileLetters = "lowqs";
TcpBehaviour HostileFor(const Bytes& query) {
  std::string name;
  relay::ReadQuestion(query, name);
  switch (name.empty() ? 's' : name[0]) {
    case 'l':
      return TcpBehaviour::kLongLengthPrefix;
    case 'o':
      return TcpBehaviour::kOneByteASecond;
    case 'w':
      return TcpBehaviour::kWrongId;
    case 'q':
      return TcpBehaviour::kWrongQuestion;
    default:
      return TcpBehaviour::kSilent;
  }
}

TEST(RelayTcpRetry, SixtyFourHostileExchangesAtOnceEachEndAtTheDeadlineWithMemoryBounded) {
  FakeTcpUpstream::Options fake;
  fake.choose = HostileFor;
  // Answers of 16,000 bytes: what a relay that kept more than one message an exchange would
  // pile up shows.
  fake.tcpAnswer = [](const Bytes& query) { return BuildLargeAnswer(query, 16000); };
  TcpRetryRig t(fake);
  constexpr int kExchanges = static_cast<int>(relay::kMaxTcpRetries);
  constexpr int kRounds = 3;
  constexpr std::size_t kGrowthAllowed = 8u << 20;  // within a round, and left after it
  std::size_t warm = 0;
  std::size_t highest = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::map<std::uint16_t, Bytes> queries;
    const auto first = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
      const auto id = static_cast<std::uint16_t>(round * 1000 + i);
      const std::string name = std::string(1, kHostileLetters[i % kHostileLetters.size()]) +
                               std::to_string(id) + ".hostile.tcp.test";
      queries[id] = TxtQuery(id, name);
      t.rig.Send(queries[id]);
    }
    const auto last = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
      const auto got = t.rig.answers.Receive(3000ms);
      if (round > 0) highest = std::max(highest, ResidentBytes());
      ASSERT_TRUE(got) << "only " << i << " of " << kExchanges << " answers came";
      const auto now = Clock::now();
      ASSERT_TRUE(queries.count(IdOf(*got))) << "an answer for ID " << IdOf(*got);
      EXPECT_EQ(*got, BuildTruncatedAnswer(queries[IdOf(*got)])) << "ID " << IdOf(*got);
      queries.erase(IdOf(*got));
      EXPECT_GE(now - first, kAtDeadlineEarliest) << "given up before the deadline";
      EXPECT_LE(now - last, kAtDeadlineLatest) << "long past the deadline";
    }
    EXPECT_TRUE(t.upstream.WaitUntilAllClosed(1000ms))
        << t.upstream.OpenConnections() << " connections still open after their deadline";
    if (round == 0) warm = ResidentBytes();
  }
  const std::size_t after = ResidentBytes();
  EXPECT_EQ(t.upstream.Connections(), static_cast<std::size_t>(kExchanges * kRounds));
  EXPECT_LE(t.upstream.PeakOpenConnections(), relay::kMaxTcpRetries);
  EXPECT_TRUE(CountReaches(t.Counters().tcpFailed, kExchanges * kRounds));
  EXPECT_EQ(t.Counters().tcpRetries.Value(), static_cast<std::uint64_t>(kExchanges * kRounds));
  EXPECT_EQ(t.Counters().tcpAnswered.Value(), 0u);
  EXPECT_EQ(t.Cached(), 0u);
  if (kSanitizedBuild || UnderMemcheck()) GTEST_SKIP() << "the allocator keeps what is freed";
  ASSERT_GT(warm, 0u) << "/proc/self/statm unreadable";
  EXPECT_LE(highest, warm + kGrowthAllowed)
      << "resident " << warm / 1024 << " kB after the first round, " << highest / 1024
      << " kB at most during the later ones";
  EXPECT_LE(after, warm + kGrowthAllowed / 4)
      << "resident " << warm / 1024 << " kB after the first round, " << after / 1024
      << " kB after the last";
}

TEST(RelayTcpRetry, NoMoreThanSixtyFourExchangesAtOnceAndTheRestGetTheirCutAnswerAtOnce) {
  FakeTcpUpstream::Options fake;
  fake.delay = 300ms;
  TcpRetryRig t(fake);
  constexpr int kQuestions = 70;
  std::map<std::uint16_t, Bytes> queries;
  const auto sent = Clock::now();
  for (int i = 0; i < kQuestions; ++i) {
    const auto id = static_cast<std::uint16_t>(0x5000 + i);
    queries[id] = TxtQuery(id, "n" + std::to_string(i) + ".limit.tcp.test");
    t.rig.Send(queries[id]);
  }
  int whole = 0;
  int cut = 0;
  for (int i = 0; i < kQuestions; ++i) {
    const auto got = t.rig.answers.Receive(3000ms);
    ASSERT_TRUE(got) << "only " << i << " of " << kQuestions << " answers came";
    const auto after = Clock::now() - sent;
    ASSERT_TRUE(queries.count(IdOf(*got))) << "an answer for ID " << IdOf(*got);
    const Bytes& query = queries[IdOf(*got)];
    if (IsTruncated(*got)) {
      ++cut;
      EXPECT_EQ(*got, BuildTruncatedAnswer(query));
      EXPECT_LT(after, kAtOnce) << "a cut answer past the limit waited";
    } else {
      ++whole;
      EXPECT_EQ(*got, BuildLargeAnswer(query));
      EXPECT_GE(after, fake.delay);
    }
    queries.erase(IdOf(*got));
  }
  EXPECT_EQ(whole, static_cast<int>(relay::kMaxTcpRetries));
  EXPECT_EQ(cut, kQuestions - static_cast<int>(relay::kMaxTcpRetries));
  EXPECT_EQ(t.upstream.PeakOpenConnections(), relay::kMaxTcpRetries);
  EXPECT_EQ(t.upstream.Connections(), relay::kMaxTcpRetries);
  EXPECT_EQ(t.Counters().tcpRetries.Value(), relay::kMaxTcpRetries);
  EXPECT_EQ(t.Counters().tcpAnswered.Value(), relay::kMaxTcpRetries);
  EXPECT_EQ(t.Counters().answered.Value(), static_cast<std::uint64_t>(kQuestions));
}

// The accounting load, by position in a cycle of fifteen: names asked again and again ("h"),
// names of their own answered over UDP ("m"), truncated and fetched over TCP ("t"), truncated
// with a TCP side that closes at once ("f") or never answers ("x"), and silent over UDP ("s").
// A third of the upstream's answers are truncated.
constexpr std::string_view kAccountingCycle = "hhhhmmmtttfxshm";
constexpr int kAccountingQueries = 900;
// Queries owed an answer at a time: below the limit of exchanges at once, so that each truncated
// one is asked over TCP.
constexpr int kAccountingWindow = 48;

std::optional<Bytes> AccountingUdp(const Bytes& query) {
  std::string name;
  relay::ReadQuestion(query, name);
  if (name.empty() || name[0] == 's') return std::nullopt;
  if (name[0] == 't' || name[0] == 'f' || name[0] == 'x') return BuildTruncatedAnswer(query);
  return BuildAnswer(query);
}

TcpBehaviour AccountingTcp(const Bytes& query) {
  std::string name;
  relay::ReadQuestion(query, name);
  if (!name.empty() && name[0] == 'f') return TcpBehaviour::kCloseAtOnce;
  if (!name.empty() && name[0] == 'x') return TcpBehaviour::kSilent;
  return TcpBehaviour::kFullAnswer;
}

TEST(RelayAccounting, WithAThirdOfTheAnswersTruncatedEveryQueryEndsInExactlyOneDatagram) {
  FakeTcpUpstream::Options fake;
  fake.udpResponder = AccountingUdp;
  fake.choose = AccountingTcp;
  RelayRig::Options options;
  options.maxEntries = 10'000;
  TcpRetryRig t(fake, /*retry=*/true, options);

  std::map<std::uint16_t, char> kindOf;
  std::map<char, int> sent;
  std::map<char, int> whole;
  std::map<char, int> cut;
  int empty = 0;  // a time-out's empty datagram carries no ID to tell whose it is
  int received = 0;
  const auto take = [&](std::chrono::milliseconds timeout) {
    const auto got = t.rig.answers.Receive(timeout);
    if (!got) return false;
    ++received;
    if (got->empty()) {
      ++empty;
      return true;
    }
    const auto it = kindOf.find(IdOf(*got));
    EXPECT_NE(it, kindOf.end()) << "an answer for ID " << IdOf(*got);
    if (it != kindOf.end()) ++(IsTruncated(*got) ? cut : whole)[it->second];
    return true;
  };
  const auto giveUp = Clock::now() + 60s;
  for (int i = 0; i < kAccountingQueries && Clock::now() < giveUp; ++i) {
    const char kind = kAccountingCycle[i % kAccountingCycle.size()];
    const auto id = static_cast<std::uint16_t>(i);
    const std::string name = kind == 'h' ? "h" + std::to_string(i % 40) : kind + std::to_string(i);
    kindOf[id] = kind;
    ++sent[kind];
    t.rig.Send(TxtQuery(id, name + ".acct.tcp.test"));
    while (i + 1 - received >= kAccountingWindow && take(3000ms)) {
    }
  }
  while (received < static_cast<int>(kindOf.size()) && take(3000ms)) {
  }
  std::this_thread::sleep_for(300ms);  // anything more would be a second datagram for a query
  while (take(0ms)) {
  }
  t.rig.loop.Stop();

  EXPECT_EQ(received, kAccountingQueries);
  EXPECT_EQ(whole['t'], sent['t']) << "a truncated answer was not fetched whole over TCP";
  EXPECT_EQ(cut['f'] + cut['x'], sent['f'] + sent['x']);
  EXPECT_EQ(empty, sent['s']);
  EXPECT_EQ(whole['h'] + whole['m'], sent['h'] + sent['m']);
  const relay::RelayCounters& c = t.Counters();
  EXPECT_EQ(c.queries.Value(), static_cast<std::uint64_t>(kAccountingQueries));
  EXPECT_EQ(c.queries.Value(), c.hits.Value() + c.answered.Value() + c.timedOut.Value() +
                                   c.tableFull.Value() + c.staleServed.Value() +
                                   c.clientFull.Value() + c.evicted.Value());
  EXPECT_EQ(c.timedOut.Value(), static_cast<std::uint64_t>(sent['s']));
  EXPECT_GT(c.hits.Value(), 0u);
  EXPECT_EQ(c.tcpRetries.Value(), c.tcpAnswered.Value() + c.tcpFailed.Value());
  EXPECT_EQ(c.tcpRetries.Value(), static_cast<std::uint64_t>(sent['t'] + sent['f'] + sent['x']));
  EXPECT_EQ(c.tcpAnswered.Value(), static_cast<std::uint64_t>(sent['t']));
  EXPECT_EQ(c.sendFailed.Value(), 0u);
  EXPECT_EQ(t.rig.answer.DroppedCount() + t.rig.upstream.DroppedCount(), 0u);
}

}  // namespace
}  // namespace relaytest
