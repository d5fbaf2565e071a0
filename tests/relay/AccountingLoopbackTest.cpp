// Where no send fails, every query the relay takes ends in exactly one datagram at the answer
// endpoint, and the counters say which way each one went: checked against a mixed load of a
// hundred thousand datagrams, sent in two halves a little more than a second apart, so that
// the answers of the first half have expired in the second, and with serve-stale on; and against
// two upstreams, the first of them falling silent for stretches and answering between, so that
// queries take every route: first, retry, probe and failover; and with the access rules on,
// senders outside the allowed networks, over their rate and over their share of waiting places
// among the load.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "RelayFixture.h"
#include "relay/admission/AllowList.h"
#include "relay/wire/Question.h"

namespace relaytest {
namespace {

// What the load is made of, by position in a cycle of ten.
enum class Kind { Hit, Stale, Miss, Silent, WrongQuestion, Junk };

Kind KindOf(int i) {
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      return Kind::Hit;
    case 4:
      return Kind::Stale;
    case 5:
    case 6:
      return Kind::Miss;
    case 7:
      return Kind::Silent;
    case 8:
      return Kind::WrongQuestion;
    default:
      return Kind::Junk;
  }
}

// The upstream: silent for names starting with "s", answers a question never asked for names
// starting with "w", gives the names that are asked again and again ("h", "t") a TTL of one
// second, fails the "t" names with SERVFAIL once `failing` is set, and answers everything else
// it can read, opcode 5 included.
std::optional<Bytes> Respond(const Bytes& query, const std::atomic<bool>& failing) {
  std::string name;
  relay::ReadQuestion(query, name);
  if (query.size() < 12 || name.empty() || name[0] == 's') return std::nullopt;
  if (name[0] == 'w') return BuildAnswer(WithId(BuildQuery(0, "x" + name), IdOf(query)));
  if (name[0] == 't' && failing) {
    Bytes failure = BuildAnswer(query);
    failure.resize(query.size());
    failure.at(3) = 0x82;  // RA, SERVFAIL
    failure.at(7) = 0;
    return failure;
  }
  if (name[0] == 'h' || name[0] == 't') return testsupport::WithAnswerTtl(BuildAnswer(query), 1);
  return BuildAnswer(query);
}

constexpr int kDatagrams = 100'000;
constexpr int kStrayAnswers = 1'000;
// Answers owed at once (hits and upstream answers) that may be on their way: few enough that no
// receive queue on the way overflows, where the system would drop without a trace.
constexpr int kWindow = 128;

// Counts what reaches the answer endpoint, answers and empty datagrams apart, on a thread of its
// own until stopped.
class AnswerTally {
 public:
  explicit AnswerTally(platform::UdpSocket& socket) : thread_([this, &socket] { Run(socket); }) {}
  ~AnswerTally() { Stop(); }
  AnswerTally(const AnswerTally&) = delete;
  AnswerTally& operator=(const AnswerTally&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Answered() const { return answered_; }
  int Empty() const { return empty_; }

 private:
  void Run(platform::UdpSocket& socket) {
    std::array<platform::UdpSocket*, 1> sockets{&socket};
    platform::UdpWaiter waiter(sockets);
    Bytes rooms(64 * 65536);
    std::vector<platform::UdpReceiveSlot> slots(64);
    for (std::size_t i = 0; i < slots.size(); ++i)
      slots[i].buffer = std::span(rooms).subspan(i * 65536, 65536);
    while (!stop_) {
      waiter.Wait(20);
      const std::size_t taken = socket.ReceiveBatch(slots);
      for (std::size_t i = 0; i < taken; ++i) (slots[i].received.size == 0 ? empty_ : answered_)++;
    }
  }

  std::atomic<int> answered_{0};
  std::atomic<int> empty_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the load sent, by what each datagram is owed.
struct LoadSent {
  int taken = 0;            ///< datagrams the relay takes as queries
  int owedAtOnce = 0;       ///< queries owed an answer: hits and upstream answers
  int owedLater = 0;        ///< queries owed an empty datagram after the time-out
  int answerFlagged = 0;    ///< answers sent where queries come: dropped unseen
  int oversized = 0;        ///< longer than any query: dropped unseen
  int tooShort = 0;         ///< one-byte queries, forwarded but unanswerable
  int stale = 0;            ///< queries the upstream fails, which the expired answer stands in for
  int surelyForwarded = 0;  ///< queries with a name of their own: each reaches the upstream
  std::set<std::string> firstHalfNames;  ///< the "h" names asked in the first half
  int expiredAtLeast = 0;                ///< queries certain to find their answer expired
};

// Sends datagram number `i` of the mixed load, in the second half when `failing`, and counts
// what it is owed.
void SendMixed(RelayRig& rig, int i, std::uint16_t id, bool failing, LoadSent& sent) {
  switch (KindOf(i)) {
    case Kind::Hit: {  // the first of each name is a miss, or joins the one in flight
      const std::string name = "h" + std::to_string(i % 500) + ".acct.test";
      rig.Send(BuildQuery(id, name));
      ++sent.owedAtOnce;
      // The first query of a name in the second half finds the first half's answer expired.
      if (!failing) {
        sent.firstHalfNames.insert(name);
      } else if (sent.firstHalfNames.erase(name) == 1) {
        ++sent.expiredAtLeast;
      }
      break;
    }
    case Kind::Stale:  // answered in the first half, failed and so stood in for in the second
      rig.Send(BuildQuery(id, "t" + std::to_string(i / 10 % 50) + ".acct.test"));
      ++sent.owedAtOnce;
      if (failing) {
        ++sent.stale;
        ++sent.expiredAtLeast;
      }
      break;
    case Kind::Miss:
      rig.Send(BuildQuery(id, "m" + std::to_string(i) + ".acct.test"));
      ++sent.owedAtOnce;
      ++sent.surelyForwarded;
      break;
    case Kind::Silent:
      rig.Send(BuildQuery(id, "s" + std::to_string(i) + ".acct.test"));
      ++sent.owedLater;
      ++sent.surelyForwarded;
      break;
    case Kind::WrongQuestion:
      rig.Send(BuildQuery(id, "w" + std::to_string(i) + ".acct.test"));
      ++sent.owedLater;
      ++sent.surelyForwarded;
      break;
    case Kind::Junk:
      switch ((i / 10) % 4) {
        case 0:  // an answer, where queries come: dropped unseen
          rig.Send(BuildAnswer(BuildQuery(id, "qr.acct.test")));
          ++sent.answerFlagged;
          return;
        case 1:  // longer than any query: dropped unseen
          rig.Send(Bytes(9000, 0x41));
          ++sent.oversized;
          return;
        case 2:  // one byte: forwarded as it is, unanswerable, so it times out
          rig.Send(Bytes(1, 0x07));
          ++sent.owedLater;
          ++sent.tooShort;
          break;
        default:  // not a plain query: forwarded, answered, never cached
          rig.Send(testsupport::WithFlags(BuildQuery(id, "op5.acct.test"), 0x28, 0x00));
          ++sent.owedAtOnce;
          break;
      }
      break;
  }
  ++sent.taken;
}

// Sends the whole load, with stray answers from the upstream's own address among it, never more
// than kWindow answers owed at once, nor more than kWindow queries of names of their own on their
// way to the upstream (the silent and wrong ones owe nothing for a second, and a burst of them
// would overflow the fake upstream's receive queue on a busy machine, losing a wrong answer the
// counters expect); within `giveUp`. Between the halves it waits until every
// answer owed at once has come and a second more has passed, then sets `failing`.
LoadSent SendLoad(RelayRig& rig, const AnswerTally& tally, std::atomic<bool>& failing,
                  Clock::time_point giveUp) {
  std::mt19937 rng(2024);
  LoadSent sent;
  for (int i = 0; i < kDatagrams && Clock::now() < giveUp; ++i) {
    if (i == kDatagrams / 2) {
      WaitUntil([&] { return tally.Answered() >= sent.owedAtOnce; }, 20s);
      std::this_thread::sleep_for(1100ms);  // past the TTL of every answer of the first half
      failing = true;
    }
    SendMixed(rig, i, static_cast<std::uint16_t>(rng()), failing, sent);
    if (i % (kDatagrams / kStrayAnswers) == 0) {
      // Stray datagrams from the upstream's own address at the relay's pool: none may count.
      const auto& socket = rig.upstream.Socket(rng() % rig.upstream.SocketCount());
      rig.fake.SendFrom(socket.LocalEndpoint(),
                        BuildAnswer(BuildQuery(static_cast<std::uint16_t>(rng()), "stray.test")));
    }
    while (sent.owedAtOnce - tally.Answered() > kWindow && Clock::now() < giveUp)
      std::this_thread::yield();
    while (sent.surelyForwarded - static_cast<int>(rig.fake.QueryCount()) > kWindow &&
           Clock::now() < giveUp)
      std::this_thread::yield();
  }
  return sent;
}

// The counters against what was sent and what reached the answer endpoint.
void ExpectCountersMatch(const RelayRig& rig, const LoadSent& sent, int answered, int empty) {
  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.queries.Value(), static_cast<std::uint64_t>(sent.taken));
  EXPECT_EQ(c.answerFlagged.Value(), static_cast<std::uint64_t>(sent.answerFlagged));
  EXPECT_EQ(c.oversized.Value(), static_cast<std::uint64_t>(sent.oversized));
  EXPECT_EQ(c.hits.Value() + c.answered.Value() + c.staleServed.Value(),
            static_cast<std::uint64_t>(answered));
  EXPECT_EQ(c.timedOut.Value() + c.tableFull.Value(), static_cast<std::uint64_t>(empty));
  EXPECT_EQ(c.queries.Value(), c.hits.Value() + c.answered.Value() + c.timedOut.Value() +
                                   c.tableFull.Value() + c.staleServed.Value() + c.evicted.Value());
  // Every failed "t" query got the expired answer, and was counted as such, not as answered.
  EXPECT_EQ(c.staleServed.Value(), static_cast<std::uint64_t>(sent.stale));
  EXPECT_GE(c.expired.Value(), static_cast<std::uint64_t>(sent.expiredAtLeast));
  EXPECT_EQ(c.hits.Value() + c.forwarded.Value() + c.joined.Value() + c.tableFull.Value(),
            c.queries.Value());
  EXPECT_GT(c.hits.Value(), 0u);
  // Without an ID of its own to replace, a one-byte query has one route per pool socket, so
  // most of them find no free route and are answered at once; nothing else may be.
  EXPECT_LE(c.tableFull.Value(), static_cast<std::uint64_t>(sent.tooShort));
  // Each wrong answer and each stray one, exactly.
  EXPECT_EQ(c.unmatched.Value(), static_cast<std::uint64_t>(kDatagrams / 10 + kStrayAnswers));
  EXPECT_EQ(c.sendFailed.Value(), 0u);
  EXPECT_EQ(rig.answer.DroppedCount() + rig.upstream.DroppedCount(), 0u);
}

TEST(RelayAccounting, EveryQueryTakenEndsInExactlyOneDatagramAndIsCountedOnce) {
  std::atomic<bool> failing{false};
  RelayRig::Options options;
  options.responder = [&failing](const Bytes& query) { return Respond(query, failing); };
  options.maxEntries = 100'000;
  options.lifetimes.serveStaleSeconds = 3600;
  options.upstreamSockets = 64;
  RelayRig rig(options);
  rig.answers.Socket().SetReceiveBuffer(8 << 20);

  AnswerTally tally(rig.answers.Socket());
  const LoadSent sent = SendLoad(rig, tally, failing, Clock::now() + 90s);
  ASSERT_EQ(sent.taken + sent.answerFlagged + sent.oversized, kDatagrams)
      << "the load ran out of time";

  const int owed = sent.owedAtOnce + sent.owedLater;
  EXPECT_TRUE(WaitUntil([&] { return tally.Answered() + tally.Empty() >= owed; }, 20s))
      << tally.Answered() << " answers and " << tally.Empty() << " empty datagrams of " << owed;
  std::this_thread::sleep_for(300ms);  // anything more would be a second datagram for a query
  tally.Stop();
  EXPECT_EQ(tally.Answered() + tally.Empty(), owed);
  EXPECT_EQ(tally.Empty(), sent.owedLater);
  ExpectCountersMatch(rig, sent, tally.Answered(), tally.Empty());
}

// The flapping load: names asked again and again ("h"), names of their own ("m"), names the
// first upstream fails with SERVFAIL ("f") and names no upstream answers ("s").
constexpr int kFlapDatagrams = 12'000;
// Sent at a steady rate over six seconds, in which the first upstream answers for 1.4 s and is
// silent for 0.6 s by turns: it goes down early in each silence, and its first probe, a second
// later, comes in the stretch of answers that follows (or, with the second down too, the first
// routes that go to it bring it back).
constexpr auto kFlapSendInterval = 500us;
constexpr auto kFlapAnswering = 1400ms;
constexpr auto kFlapPeriod = 2000ms;
// Answers owed and not yet taken: at most this many on their way, so that no receive queue on the
// way overflows.
constexpr int kFlapWindow = 1024;

std::optional<Bytes> RespondFlapping(const Bytes& query, bool first) {
  std::string name;
  relay::ReadQuestion(query, name);
  if (name.empty() || name[0] == 's') return std::nullopt;
  if (first && name[0] == 'f') return testsupport::BuildFailure(query, 2);
  return BuildAnswer(query);
}

TEST(RelayAccounting, WithAFlappingFirstUpstreamEveryQueryEndsInExactlyOneDatagram) {
  RelayRig::Options options;
  options.responder = [](const Bytes& query) { return RespondFlapping(query, true); };
  options.moreUpstreams = {{[](const Bytes& query) { return RespondFlapping(query, false); }}};
  options.maxEntries = 100'000;
  options.upstreamSockets = 64;
  RelayRig rig(options);
  rig.answers.Socket().SetReceiveBuffer(8 << 20);
  AnswerTally tally(rig.answers.Socket());

  int taken = 0;
  int silentNames = 0;
  bool sawFirstDown = false;
  std::mt19937 rng(2121);
  const auto start = Clock::now();
  const auto giveUp = start + 60s;
  for (int i = 0; i < kFlapDatagrams && Clock::now() < giveUp; ++i) {
    const auto at = start + i * kFlapSendInterval;
    std::this_thread::sleep_until(at);
    rig.fake.SetSilent((Clock::now() - start) % kFlapPeriod >= kFlapAnswering);
    if (!rig.CountersOf(0).up.load()) sawFirstDown = true;
    std::string name;
    switch (i % 20) {
      case 0:
        name = "s" + std::to_string(i);
        ++silentNames;
        break;
      case 1:
      case 2:
        name = "f" + std::to_string(i);
        break;
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
        name = "m" + std::to_string(i);
        break;
      default:
        name = "h" + std::to_string(i % 300);
        break;
    }
    rig.Send(BuildQuery(static_cast<std::uint16_t>(rng()), name + ".flap.test"));
    ++taken;
    while (taken - (tally.Answered() + tally.Empty()) > kFlapWindow && Clock::now() < giveUp)
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(taken, kFlapDatagrams) << "the load ran out of time";

  EXPECT_TRUE(WaitUntil([&] { return tally.Answered() + tally.Empty() >= taken; }, 20s))
      << tally.Answered() << " answers and " << tally.Empty() << " empty datagrams of " << taken;
  std::this_thread::sleep_for(300ms);  // anything more would be a second datagram for a query
  tally.Stop();
  EXPECT_EQ(tally.Answered() + tally.Empty(), taken);
  EXPECT_GE(tally.Empty(), silentNames) << "a name no upstream answers got an answer";

  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.queries.Value(), static_cast<std::uint64_t>(taken));
  EXPECT_EQ(c.queries.Value(), c.hits.Value() + c.answered.Value() + c.timedOut.Value() +
                                   c.tableFull.Value() + c.staleServed.Value() + c.evicted.Value());
  EXPECT_EQ(c.hits.Value() + c.answered.Value() + c.staleServed.Value(),
            static_cast<std::uint64_t>(tally.Answered()));
  EXPECT_EQ(c.timedOut.Value() + c.tableFull.Value(), static_cast<std::uint64_t>(tally.Empty()));
  EXPECT_EQ(c.hits.Value() + c.forwarded.Value() + c.joined.Value() + c.tableFull.Value(),
            c.queries.Value());
  EXPECT_EQ(c.tableFull.Value(), 0u);
  EXPECT_EQ(c.sendFailed.Value(), 0u);
  EXPECT_EQ(
      rig.answer.DroppedCount() + rig.Upstream(0).DroppedCount() + rig.Upstream(1).DroppedCount(),
      0u);
  // The load took the routes it was made for: the first upstream went down, left queries
  // unanswered and failed some, and the second took them. (Whether a probe brings the first back
  // within the load depends on the query it rides on, which may be one no upstream answers.)
  EXPECT_TRUE(sawFirstDown) << "the first upstream never went down";
  EXPECT_GT(rig.CountersOf(0).timeouts.Value(), 0u);
  EXPECT_GT(rig.CountersOf(0).failures.Value(), 0u);
  EXPECT_GT(rig.CountersOf(1).answers.Value(), 0u);
  EXPECT_GE(rig.CountersOf(0).queries.Value() + rig.CountersOf(1).queries.Value(),
            c.forwarded.Value());
}

// The load with the access rules on, by position in a cycle of ten: who sends it and what.
// Every sender within its rate sends at most one in ten, 400 a second, under the limit of 500;
// the one over its rate sends three in ten.
constexpr int kRulesDatagrams = 12'000;
constexpr auto kRulesSendInterval = 250us;  // three seconds
constexpr std::uint32_t kRulesPerSecond = 500;
constexpr std::uint32_t kRulesShare = 64;
constexpr std::string_view kRulesAllowFrom = "127.0.0.0/29, ::1, 192.0.2.0/24";

// Silent for the names starting "s", answers the others it can read.
std::optional<Bytes> RespondToRules(const Bytes& query) {
  std::string name;
  relay::ReadQuestion(query, name);
  if (name.empty() || name[0] == 's') return std::nullopt;
  return BuildAnswer(query);
}

// What the rules load sent, by what the relay must make of it whatever the timing.
struct RulesSent {
  int outside = 0;        ///< from outside the allowed networks: dropped unseen, every one
  int answerFlagged = 0;  ///< answers from inside, where queries come
  int oversized = 0;      ///< longer than any query, from inside
  int queries = 0;        ///< queries from inside: taken, or dropped past their client's rate
};

TEST(RelayAccounting, WithTheAccessRulesOnEveryQueryTakenEndsInExactlyOneDatagram) {
  std::string bad;
  const std::optional<relay::AllowList> allow = relay::AllowList::Read(kRulesAllowFrom, bad);
  ASSERT_TRUE(allow) << bad;
  RelayRig::Options options;
  options.responder = RespondToRules;
  options.maxEntries = 100'000;
  options.upstreamSockets = 64;
  options.clientRules = {.allowFrom = *allow,
                         .maxPendingPerClient = kRulesShare,
                         .maxQueriesPerSecondPerClient = kRulesPerSecond};
  RelayRig rig(options);
  rig.answers.Socket().SetReceiveBuffer(8 << 20);
  AnswerTally tally(rig.answers.Socket());
  const relay::RelayCounters& c = rig.handler.Counters();

  // 127.0.0.2 and .3 ask names asked again and again, .6 names of its own, .7 names no upstream
  // answers (past its share at once), .5 one-byte queries that time out, .4 over its rate;
  // 127.0.0.9 is outside.
  const auto sender = [](std::uint8_t n) { return BoundTo({LoopbackNumber(n), 0}); };
  platform::UdpSocket hits2 = sender(2), hits3 = sender(3), overRate = sender(4),
                      oneByte = sender(5), misses = sender(6), overShare = sender(7),
                      outside = sender(9);
  RulesSent sent;
  std::mt19937 rng(2222);
  const auto start = Clock::now();
  const auto giveUp = start + 60s;
  int i = 0;
  for (; i < kRulesDatagrams && Clock::now() < giveUp; ++i) {
    std::this_thread::sleep_until(start + i * kRulesSendInterval);
    const auto id = static_cast<std::uint16_t>(rng());
    const std::string hitName = "h" + std::to_string(i % 200) + ".rules.test";
    switch (i % 10) {
      case 0:
        rig.SendFrom(hits2, BuildQuery(id, hitName));
        ++sent.queries;
        break;
      case 1:
        rig.SendFrom(hits3, BuildQuery(id, hitName));
        ++sent.queries;
        break;
      case 2:
        rig.SendFrom(misses, BuildQuery(id, "m" + std::to_string(i) + ".rules.test"));
        ++sent.queries;
        break;
      case 3:
        rig.SendFrom(overShare, BuildQuery(id, "s" + std::to_string(i) + ".rules.test"));
        ++sent.queries;
        break;
      case 4:  // everything from outside, a hit it would be among it
        switch (i / 10 % 4) {
          case 0:
            rig.SendFrom(outside, BuildQuery(id, hitName));
            break;
          case 1:
            rig.SendFrom(outside, BuildAnswer(BuildQuery(id, hitName)));
            break;
          case 2:
            rig.SendFrom(outside, Bytes(9000, 0x41));
            break;
          default:
            rig.SendFrom(outside, Bytes(1, 0x07));
            break;
        }
        ++sent.outside;
        break;
      case 5:
      case 6:
      case 7:
        rig.SendFrom(overRate, BuildQuery(id, hitName));
        ++sent.queries;
        break;
      case 8:  // dropped unseen from inside, neither counted against a rate
        if (i / 10 % 2 == 0) {
          rig.SendFrom(hits2, BuildAnswer(BuildQuery(id, "qr.rules.test")));
          ++sent.answerFlagged;
        } else {
          rig.SendFrom(hits3, Bytes(9000, 0x41));
          ++sent.oversized;
        }
        break;
      default:
        rig.SendFrom(oneByte, Bytes(1, 0x07));
        ++sent.queries;
        break;
    }
    while (static_cast<int>(c.queries.Value()) - (tally.Answered() + tally.Empty()) > kWindow &&
           Clock::now() < giveUp)
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(i, kRulesDatagrams) << "the load ran out of time";

  // Every datagram is accounted for once: taken, or dropped unseen under one reason.
  const auto handled = [&] {
    return c.queries.Value() + c.notAllowed.Value() + c.rateLimited.Value() +
           c.answerFlagged.Value() + c.oversized.Value();
  };
  EXPECT_TRUE(WaitUntil([&] { return handled() >= kRulesDatagrams; }, 20s))
      << handled() << " of " << kRulesDatagrams << " datagrams handled";
  const auto taken = static_cast<int>(c.queries.Value());
  EXPECT_TRUE(WaitUntil([&] { return tally.Answered() + tally.Empty() >= taken; }, 20s))
      << tally.Answered() << " answers and " << tally.Empty() << " empty datagrams of " << taken;
  std::this_thread::sleep_for(300ms);  // anything more would be a second datagram for a query
  tally.Stop();

  EXPECT_EQ(handled(), static_cast<std::uint64_t>(kRulesDatagrams));
  EXPECT_EQ(c.notAllowed.Value(), static_cast<std::uint64_t>(sent.outside));
  EXPECT_EQ(c.answerFlagged.Value(), static_cast<std::uint64_t>(sent.answerFlagged));
  EXPECT_EQ(c.oversized.Value(), static_cast<std::uint64_t>(sent.oversized));
  EXPECT_EQ(c.queries.Value() + c.rateLimited.Value(), static_cast<std::uint64_t>(sent.queries));
  EXPECT_EQ(tally.Answered() + tally.Empty(), taken);
  EXPECT_EQ(c.queries.Value(), c.hits.Value() + c.answered.Value() + c.timedOut.Value() +
                                   c.tableFull.Value() + c.staleServed.Value() +
                                   c.clientFull.Value() + c.evicted.Value());
  EXPECT_EQ(c.hits.Value() + c.answered.Value() + c.staleServed.Value(),
            static_cast<std::uint64_t>(tally.Answered()));
  EXPECT_EQ(c.timedOut.Value() + c.tableFull.Value() + c.clientFull.Value() + c.evicted.Value(),
            static_cast<std::uint64_t>(tally.Empty()));
  EXPECT_EQ(c.hits.Value() + c.forwarded.Value() + c.joined.Value() + c.tableFull.Value() +
                c.clientFull.Value(),
            c.queries.Value());
  EXPECT_EQ(c.sendFailed.Value(), 0u);
  EXPECT_EQ(rig.answer.DroppedCount() + rig.upstream.DroppedCount(), 0u);
  // The load took the ways it was made for.
  EXPECT_GT(c.rateLimited.Value(), 0u) << "127.0.0.4 was never over its rate";
  EXPECT_GT(c.clientFull.Value(), 0u) << "127.0.0.7 was never over its share";
  EXPECT_GT(c.hits.Value(), 0u);
}

}  // namespace
}  // namespace relaytest
