// The access rules on real loopback sockets, with senders bound to addresses of their own
// (127.0.0.2, 127.0.0.3, … and ::1): a sender outside AllowFrom is dropped before anything is
// read from it, over either family and through a dual-stack listener; one client's flood of
// misses takes no more than its share of the waiting places; and a client past its queries a
// second is held to its token bucket while another client is not.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "RelayFixture.h"
#include "relay/admission/AllowList.h"
#include "relay/admission/ClientRules.h"
#include "relay/wire/Question.h"

namespace relaytest {
namespace {

/// The networks `text` writes; a test that writes a malformed list fails here, naming it.
relay::AllowList Allow(std::string_view text) {
  std::string bad;
  std::optional<relay::AllowList> list = relay::AllowList::Read(text, bad);
  EXPECT_TRUE(list) << "the test's own AllowFrom \"" << text << "\" is malformed at " << bad;
  return list.value_or(relay::AllowList{});
}

std::string Name(std::string_view prefix, int number) {
  std::string name(prefix);
  name += std::to_string(number);
  name += ".access.test";
  return name;
}

bool StartsWith(const Bytes& query, std::string_view prefix) {
  std::string name;
  relay::ReadQuestion(query, name);
  return name.starts_with(prefix);
}

/// Every datagram that reaches the answer endpoint, read on a thread of its own so that none
/// waits in the socket's queue while a test sends: the empty ones counted, the others kept by
/// their ID.
class AnswerCollector {
 public:
  explicit AnswerCollector(AnswerEndpoint& endpoint)
      : thread_([this, &endpoint] { Run(endpoint.Socket()); }) {}
  ~AnswerCollector() { Stop(); }
  AnswerCollector(const AnswerCollector&) = delete;
  AnswerCollector& operator=(const AnswerCollector&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Empty() {
    std::lock_guard lock(mutex_);
    return empty_;
  }
  int Answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  int Total() {
    std::lock_guard lock(mutex_);
    return empty_ + answers_;
  }
  /// The answers that came in `id`, in order.
  std::vector<Bytes> AnswersIn(std::uint16_t id) {
    std::lock_guard lock(mutex_);
    const auto found = byId_.find(id);
    return found == byId_.end() ? std::vector<Bytes>{} : found->second;
  }
  /// How many answers came in the `count` IDs from `first` on.
  int AnswersInIds(int first, int count) {
    std::lock_guard lock(mutex_);
    int answers = 0;
    for (auto it = byId_.lower_bound(static_cast<std::uint16_t>(first));
         it != byId_.end() && it->first < first + count; ++it)
      answers += static_cast<int>(it->second.size());
    return answers;
  }

 private:
  void Run(platform::UdpSocket& socket) {
    while (!stop_) {
      const auto got = ReceiveWithin(socket, 20ms);
      if (!got) continue;
      std::lock_guard lock(mutex_);
      if (got->empty()) {
        ++empty_;
      } else {
        ++answers_;
        byId_[IdOf(*got)].push_back(*got);
      }
    }
  }

  std::mutex mutex_;
  int empty_ = 0;
  int answers_ = 0;
  std::map<std::uint16_t, std::vector<Bytes>> byId_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// A counter of the relay's, for the tables of cases that say which one a datagram raises.
using CounterOf = const relay::RelayCount relay::RelayCounters::*;

/// The values of `counters` now, in their order.
std::vector<std::uint64_t> Snapshot(const relay::RelayCounters& all,
                                    std::span<const CounterOf> counters) {
  std::vector<std::uint64_t> values;
  for (const CounterOf counter : counters) values.push_back((all.*counter).Value());
  return values;
}

/// `before` with the value of `raised`, one of `counters`, one higher.
std::vector<std::uint64_t> Raised(std::vector<std::uint64_t> before,
                                  std::span<const CounterOf> counters, CounterOf raised) {
  for (std::size_t i = 0; i < counters.size(); ++i) before[i] += counters[i] == raised;
  return before;
}

// ---- AllowFrom -----------------------------------------------------------------------------

/// One sender against one list: whether its query is taken.
struct SenderCase {
  const char* what;
  const char* listen;     ///< ListenIP as written
  const char* allowFrom;  ///< AllowFrom as written
  platform::IpAddress sender;
  bool taken;
};

/// Sends one query from `row.sender` to a relay under `row.allowFrom`: taken, it is forwarded,
/// logged and answered; not, it is counted as not allowed and nothing else comes of it.
void ExpectSenderJudged(const SenderCase& row) {
  SCOPED_TRACE(testing::Message() << row.what << ": " << row.sender << " to a listener on \""
                                  << row.listen << "\" with AllowFrom \"" << row.allowFrom << "\"");
  RelayRig rig({.listenAddress = row.listen, .clientRules = {.allowFrom = Allow(row.allowFrom)}});
  platform::UdpSocket sender = BoundTo({row.sender, 0});
  const Bytes query = BuildQuery(0x4a11, "judged.access.test");
  rig.SendFrom(sender, query);
  const relay::RelayCounters& c = rig.handler.Counters();
  if (row.taken) {
    const auto answer = rig.answers.Receive();
    ASSERT_TRUE(answer) << "a sender inside the list was not answered";
    EXPECT_EQ(*answer, BuildAnswer(query));
    EXPECT_EQ(rig.fake.QueryCount(), 1u);
    EXPECT_EQ(c.queries.Value(), 1u);
    EXPECT_EQ(c.notAllowed.Value(), 0u);
    ASSERT_TRUE(rig.log.WaitForLines(1));
    EXPECT_EQ(rig.log.Lines(), std::vector<std::string>{"judged.access.test"});
    return;
  }
  ASSERT_TRUE(WaitUntil([&] { return c.notAllowed.Value() == 1; }))
      << "a sender outside the list was not counted as not allowed (" << c.queries.Value()
      << " queries taken)";
  EXPECT_FALSE(rig.answers.Receive(200ms)) << "a sender outside the list was answered";
  EXPECT_EQ(rig.fake.QueryCount(), 0u) << "a sender outside the list was forwarded";
  EXPECT_EQ(rig.log.Lines(), std::vector<std::string>{}) << "a sender outside the list was logged";
  EXPECT_EQ(c.queries.Value(), 0u);
}

TEST(RelayAllowFrom, AnIpv4ListenerTakesTheSendersInsideItsNetworksAlone) {
  const SenderCase rows[] = {
      {"an address listed", "127.0.0.1", "127.0.0.2", LoopbackNumber(2), true},
      {"an address not listed", "127.0.0.1", "127.0.0.2", LoopbackNumber(3), false},
      {"inside a prefix written with host bits", "127.0.0.1", "127.0.0.5/30", LoopbackNumber(6),
       true},
      {"below that prefix", "127.0.0.1", "127.0.0.5/30", LoopbackNumber(3), false},
      {"above that prefix", "127.0.0.1", "127.0.0.5/30", LoopbackNumber(8), false},
      {"in the last network of a mixed list", "127.0.0.1", "192.0.2.0/24, ::1\t127.0.0.8/29",
       LoopbackNumber(9), true},
      {"in no network of a mixed list", "127.0.0.1", "192.0.2.0/24, ::1\t127.0.0.8/29",
       LoopbackNumber(16), false},
      {"the whole loopback network", "127.0.0.1", "127.0.0.0/8", LoopbackNumber(200), true},
      {"an IPv6 network holds no IPv4 sender", "127.0.0.1", "::/0", LoopbackNumber(2), false},
      {"an empty list takes everyone", "127.0.0.1", "", LoopbackNumber(77), true},
  };
  for (const SenderCase& row : rows) ExpectSenderJudged(row);
}

/// The cases of IPv6 and dual-stack listeners; skipped where the machine has no IPv6 loopback.
class RelayAllowFromIpv6 : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HasIpv6Loopback())
      GTEST_SKIP() << "no IPv6 loopback here: no socket can be bound to ::1";
  }
};

TEST_F(RelayAllowFromIpv6, IPv6SendersAndIpv4MappedOnesAreMatchedByTheirOwnFamily) {
  const SenderCase rows[] = {
      {"::1 listed", "::1", "::1", kIpv6Loopback, true},
      {"::1 inside ::/0", "::1", "::/0", kIpv6Loopback, true},
      {"::1 inside ::/127", "::1", "::/127", kIpv6Loopback, true},
      {"::1 in no IPv6 network listed", "::1", "2001:db8::/32, 127.0.0.0/8", kIpv6Loopback, false},
      {"::1 just outside ::2/127", "::1", "::2/127", kIpv6Loopback, false},
      // On a listener on every local address an IPv4 sender arrives as ::ffff:127.0.0.3: it is
      // matched as the IPv4 address it is, by IPv4 networks and the IPv4-mapped forms of them.
      {"an IPv4 sender, dual-stack, in an IPv4 network", "", "127.0.0.0/8", LoopbackNumber(3),
       true},
      {"an IPv4 sender, dual-stack, outside an IPv4 network", "", "127.0.0.2", LoopbackNumber(3),
       false},
      {"an IPv4 sender, dual-stack, is no IPv6 sender of ::/0", "", "::/0", LoopbackNumber(3),
       false},
      {"an IPv4 sender, dual-stack on ::, is no IPv6 sender of ::/0", "::", "::/0",
       LoopbackNumber(3), false},
      {"an IPv4 sender, dual-stack, in an IPv4-mapped network", "::", "::ffff:127.0.0.0/104",
       LoopbackNumber(3), true},
      {"an IPv4 sender, dual-stack, at an IPv4-mapped address", "::", "::ffff:127.0.0.3",
       LoopbackNumber(3), true},
      {"an IPv4 sender, dual-stack, outside an IPv4-mapped network", "", "::ffff:127.0.0.0/126",
       LoopbackNumber(4), false},
      {"::1, dual-stack, listed beside IPv4 networks", "", "127.0.0.0/8, ::1", kIpv6Loopback, true},
      {"::1, dual-stack, in no IPv4 network", "::", "127.0.0.0/8", kIpv6Loopback, false},
  };
  for (const SenderCase& row : rows) ExpectSenderJudged(row);
}

/// A datagram and the one counter it is to be counted under.
struct DropCase {
  const char* what;
  platform::UdpSocket* from;
  Bytes datagram;
  CounterOf counter;
};

TEST(RelayAllowFrom, WhatASenderOutsideSendsIsCountedAsNotAllowedAndNeverServed) {
  RelayRig rig({.clientRules = {.allowFrom = Allow("127.0.0.2")}});
  AnswerCollector answers(rig.answers);
  platform::UdpSocket inside = BoundTo({LoopbackNumber(2), 0});
  platform::UdpSocket outside = BoundTo({LoopbackNumber(3), 0});
  const relay::RelayCounters& c = rig.handler.Counters();

  // The answer kept for everyone inside: a hit it would be for the sender outside.
  rig.SendFrom(inside, BuildQuery(0x0001, "kept.access.test"));
  ASSERT_TRUE(WaitUntil([&] { return answers.Total() == 1; })) << "the first query got nothing";

  const Bytes tooLong(9000, 0x41);  // longer than the listener takes
  const DropCase rows[] = {
      {"the question already answered", &outside, BuildQuery(0x0002, "kept.access.test"),
       &relay::RelayCounters::notAllowed},
      {"a miss", &outside, BuildQuery(0x0003, "miss.access.test"),
       &relay::RelayCounters::notAllowed},
      {"an answer", &outside, BuildAnswer(BuildQuery(0x0004, "qr.access.test")),
       &relay::RelayCounters::notAllowed},
      {"an oversized datagram", &outside, tooLong, &relay::RelayCounters::notAllowed},
      {"one byte", &outside, Bytes(1, 0x07), &relay::RelayCounters::notAllowed},
      {"an empty datagram", &outside, Bytes{}, &relay::RelayCounters::notAllowed},
      {"an answer from inside", &inside, BuildAnswer(BuildQuery(0x0005, "qr.access.test")),
       &relay::RelayCounters::answerFlagged},
      {"an oversized datagram from inside", &inside, tooLong, &relay::RelayCounters::oversized},
  };
  const CounterOf dropCounters[] = {
      &relay::RelayCounters::notAllowed, &relay::RelayCounters::answerFlagged,
      &relay::RelayCounters::oversized, &relay::RelayCounters::queries};
  for (const DropCase& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<std::uint64_t> before = Snapshot(c, dropCounters);
    rig.SendFrom(*row.from, row.datagram);
    ASSERT_TRUE(WaitUntil([&] { return Snapshot(c, dropCounters) != before; }))
        << "counted nowhere";
    EXPECT_EQ(Snapshot(c, dropCounters), Raised(before, dropCounters, row.counter))
        << "not counted once, where it belongs";
  }

  // The same question from inside once more: the hit, and the next datagram at the answer
  // endpoint after the first, so nothing came of the datagrams from outside.
  const Bytes again = BuildQuery(0x0006, "kept.access.test");
  rig.SendFrom(inside, again);
  ASSERT_TRUE(WaitUntil([&] { return answers.Total() >= 2; })) << "the hit did not come";
  std::this_thread::sleep_for(100ms);  // anything from outside would have come before it
  EXPECT_EQ(answers.Total(), 2);
  EXPECT_EQ(answers.AnswersIn(0x0006), std::vector<Bytes>{BuildAnswer(again)});
  EXPECT_EQ(rig.fake.QueryCount(), 1u) << "a datagram from outside was forwarded";
  EXPECT_EQ(rig.log.Lines(),
            (std::vector<std::string>{"kept.access.test", "Cache Hit kept.access.test"}));
  EXPECT_EQ(c.hits.Value(), 1u);
}

// ---- MaxPendingPerClient -------------------------------------------------------------------

/// Silent for the names starting "flood" and "hold"; answers the others.
std::optional<Bytes> SilentForTheFlood(const Bytes& query) {
  if (StartsWith(query, "flood") || StartsWith(query, "hold")) return std::nullopt;
  return BuildAnswer(query);
}

/// How many of the queries the fake upstream has had are of names starting `prefix`.
int QueriesFor(FakeUpstream& fake, std::string_view prefix) {
  int count = 0;
  for (const Bytes& query : fake.QueryBytes()) count += StartsWith(query, prefix);
  return count;
}

TEST(RelayPendingPerClient, AFloodOfMissesFromOneClientTakesItsShareAndLeavesTheOthersTheirs) {
  constexpr int kFlood = 2000;
  constexpr int kShare = 64;
  constexpr int kBurst = 100;  // small enough for the sockets' queues
  constexpr std::uint16_t kOtherIds = 0x8000;
  RelayRig rig({.responder = SilentForTheFlood,
                .clientRules = {.allowFrom = {}, .maxPendingPerClient = kShare}});
  AnswerCollector answers(rig.answers);
  platform::UdpSocket flooder = BoundTo({LoopbackNumber(2), 0});
  platform::UdpSocket other = BoundTo({LoopbackNumber(3), 0});
  const relay::RelayCounters& c = rig.handler.Counters();

  // Bursts of distinct names no upstream answers from 127.0.0.2, and a miss of its own from
  // 127.0.0.3 after each, which must find room though 127.0.0.2 holds its whole share.
  const auto start = Clock::now();
  int flooded = 0;
  int others = 0;
  while (flooded < kFlood) {
    for (int i = 0; i < kBurst; ++i, ++flooded)
      rig.SendFrom(flooder,
                   BuildQuery(static_cast<std::uint16_t>(flooded), Name("flood", flooded)));
    rig.SendFrom(other,
                 BuildQuery(static_cast<std::uint16_t>(kOtherIds + others), Name("other", others)));
    ++others;
    // The flood's queries past its share come back empty at once.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return answers.Empty() >= flooded - QueriesFor(rig.fake, "flood") &&
                 answers.AnswersInIds(kOtherIds, others) == others;
        },
        10s))
        << "after " << flooded << " flood queries: " << answers.Empty() << " empty datagrams, "
        << QueriesFor(rig.fake, "flood") << " flood queries forwarded, "
        << answers.AnswersInIds(kOtherIds, others) << " of " << others
        << " answers to 127.0.0.3; client-full " << c.clientFull.Value();
  }
  ASSERT_TRUE(WaitUntil([&] {
    return c.clientFull.Value() + c.forwarded.Value() == std::uint64_t{kFlood} + others;
  })) << "not every query was forwarded or turned away";
  const auto taken = Clock::now() - start;

  // Every flood query ends in one empty datagram: at once past the share, else at its time-out.
  ASSERT_TRUE(WaitUntil([&] { return answers.Empty() >= kFlood; }, 5s))
      << answers.Empty() << " empty datagrams for " << kFlood << " flood queries";
  const int forwarded = QueriesFor(rig.fake, "flood");
  EXPECT_EQ(c.clientFull.Value(), static_cast<std::uint64_t>(kFlood - forwarded));
  EXPECT_TRUE(WaitUntil([&] {
    return c.timedOut.Value() == static_cast<std::uint64_t>(forwarded);
  })) << c.timedOut.Value()
      << " time-outs for " << forwarded << " forwarded flood queries";
  // A place is held for the whole time-out: the share can have been taken afresh once for
  // every time-out that passed while the flood was taken.
  const auto renewals = taken / relay::kAnswerTimeout;
  EXPECT_GE(forwarded, kShare);
  EXPECT_LE(forwarded, kShare * (1 + renewals))
      << "127.0.0.2 held more than its share, over " << renewals << " time-outs";
  EXPECT_EQ(c.tableFull.Value(), 0u);
  for (int i = 0; i < others; ++i) {
    const auto id = static_cast<std::uint16_t>(kOtherIds + i);
    ASSERT_EQ(answers.AnswersIn(id).size(), 1u) << "127.0.0.3's query " << i;
    EXPECT_EQ(answers.AnswersIn(id)[0], BuildAnswer(BuildQuery(id, Name("other", i))));
  }

  // Its places free again, 127.0.0.2's misses are forwarded and answered once more.
  const std::uint64_t fullBefore = c.clientFull.Value();
  constexpr std::uint16_t kAgainIds = 0x9000;
  for (int i = 0; i < kShare; ++i)
    rig.SendFrom(flooder, BuildQuery(static_cast<std::uint16_t>(kAgainIds + i), Name("again", i)));
  EXPECT_TRUE(WaitUntil([&] { return answers.AnswersInIds(kAgainIds, kShare) == kShare; }))
      << answers.AnswersInIds(kAgainIds, kShare) << " of " << kShare
      << " misses answered after the time-outs";
  EXPECT_EQ(c.clientFull.Value(), fullBefore) << "the time-outs left places held";
}

/// One step: a query from a sender, and what becomes of it.
struct ShareStep {
  const char* what;
  platform::UdpSocket* from;
  const char* name;
  CounterOf counter;
};

TEST(RelayPendingPerClient, AQueryThatJoinsAnotherClientsExchangeTakesAPlaceOfItsOwnClient) {
  RelayRig rig(
      {.responder = SilentForTheFlood, .clientRules = {.allowFrom = {}, .maxPendingPerClient = 1}});
  AnswerCollector answers(rig.answers);
  platform::UdpSocket first = BoundTo({LoopbackNumber(2), 0});
  platform::UdpSocket second = BoundTo({LoopbackNumber(3), 0});
  platform::UdpSocket third = BoundTo({LoopbackNumber(4), 0});
  const relay::RelayCounters& c = rig.handler.Counters();
  using Counters = relay::RelayCounters;
  const CounterOf outcomes[] = {&Counters::forwarded, &Counters::joined, &Counters::clientFull};

  const auto run = [&](const ShareStep& step, std::uint16_t id) {
    SCOPED_TRACE(step.what);
    const std::vector<std::uint64_t> before = Snapshot(c, outcomes);
    rig.SendFrom(*step.from, BuildQuery(id, step.name));
    ASSERT_TRUE(WaitUntil([&] { return Snapshot(c, outcomes) != before; })) << "no outcome";
    EXPECT_EQ(Snapshot(c, outcomes), Raised(before, outcomes, step.counter))
        << "(forwarded, joined, client-full) not the outcome it should have";
  };

  const ShareStep held[] = {
      {"127.0.0.2 asks first", &first, "hold.shared.test", &Counters::forwarded},
      {"127.0.0.3 joins it, in a place of its own", &second, "hold.shared.test", &Counters::joined},
      {"127.0.0.3's own miss finds its place taken by the join", &second, "hold.three.test",
       &Counters::clientFull},
      {"127.0.0.2's own miss finds its place taken", &first, "hold.two.test",
       &Counters::clientFull},
      {"a join by a client whose place is taken", &first, "hold.shared.test",
       &Counters::clientFull},
      {"127.0.0.4 is untouched", &third, "hold.four.test", &Counters::forwarded},
  };
  std::uint16_t id = 1;
  for (const ShareStep& step : held) run(step, id++);
  EXPECT_TRUE(rig.fake.WaitForQueries(2));
  EXPECT_TRUE(WaitUntil([&] { return answers.Empty() == 3; }))
      << answers.Empty() << " empty datagrams: one is owed at once for each client-full query";

  // The time-out ends the three that wait; their places are free again.
  ASSERT_TRUE(WaitUntil([&] { return c.timedOut.Value() == 3; }))
      << c.timedOut.Value() << " time-outs of 3";
  const ShareStep freed[] = {
      {"127.0.0.3 after the time-out", &second, "hold.three.test", &Counters::forwarded},
      {"127.0.0.2 after the time-out", &first, "hold.two.test", &Counters::forwarded},
  };
  for (const ShareStep& step : freed) run(step, id++);
}

// ---- MaxQueriesPerSecondPerClient ----------------------------------------------------------

TEST(RelayRatePerClient, ASenderAtTenTimesItsLimitIsHeldToItAndAnotherSenderIsNot) {
  constexpr std::uint32_t kPerSecond = 200;
  constexpr int kFast = 3000;  // 2,000 a second for 1.5 s
  constexpr auto kFastInterval = 500us;
  constexpr int kSlowEvery = 20;  // the other sender: 100 a second, half its limit
  constexpr std::uint16_t kSlowIds = 0x8000;
  RelayRig rig({.maxEntries = 10'000,
                .clientRules = {.allowFrom = {}, .maxQueriesPerSecondPerClient = kPerSecond}});
  AnswerCollector answers(rig.answers);
  platform::UdpSocket fast = BoundTo({LoopbackNumber(2), 0});
  platform::UdpSocket slow = BoundTo({LoopbackNumber(3), 0});
  const relay::RelayCounters& c = rig.handler.Counters();

  // Both ask names of their own, a few over and over, so most of what is taken is a hit.
  int slowSent = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kFast; ++i) {
    std::this_thread::sleep_until(start + i * kFastInterval);
    rig.SendFrom(fast, BuildQuery(static_cast<std::uint16_t>(i), Name("fast", i % 50)));
    if (i % kSlowEvery == 0) {
      rig.SendFrom(slow, BuildQuery(static_cast<std::uint16_t>(kSlowIds + slowSent),
                                    Name("slow", slowSent % 50)));
      ++slowSent;
    }
  }
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t sent = kFast + slowSent;
  ASSERT_TRUE(WaitUntil([&] { return c.queries.Value() + c.rateLimited.Value() == sent; }))
      << c.queries.Value() << " taken and " << c.rateLimited.Value() << " rate-limited of " << sent;
  const double takenSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(WaitUntil([&] { return answers.Total() == static_cast<int>(c.queries.Value()); }))
      << answers.Total() << " datagrams at the answer endpoint for " << c.queries.Value()
      << " queries taken";

  // The other sender, below its limit, lost nothing to the fast one's.
  EXPECT_EQ(answers.AnswersInIds(kSlowIds, slowSent), slowSent)
      << "the sender below its limit was held back";
  // The fast one: a full bucket at its first query, filled at the limit since then, and no
  // more; the rest dropped and counted. Fewer only where the relay, stalled, read the first
  // of them late (the bucket fills from then) or let it fill to the brim and past: two thirds
  // allow a stall of most of a second.
  const int fastThrough = answers.AnswersInIds(0, kFast);
  EXPECT_EQ(static_cast<int>(c.queries.Value()), fastThrough + slowSent);
  EXPECT_EQ(c.rateLimited.Value(), static_cast<std::uint64_t>(kFast - fastThrough));
  const double most = kPerSecond + kPerSecond * takenSeconds + 1;
  const double least = (kPerSecond + kPerSecond * sendSeconds) * 2 / 3;
  EXPECT_LE(fastThrough, most) << "more than a second's burst and the rate over " << takenSeconds
                               << " s";
  EXPECT_GE(fastThrough, least) << "far less than a second's burst and the rate over "
                                << sendSeconds << " s";
  EXPECT_EQ(answers.Empty(), 0);
}

}  // namespace
}  // namespace relaytest
