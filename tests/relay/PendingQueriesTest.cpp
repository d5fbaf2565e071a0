// The table of forwarded queries and their waiting clients, driven with made-up time points:
// what completes an exchange, who gets its answer, in which order clients expire, how many fit,
// and whether the indexes stay right over many cycles in any order of answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "relay/forward/PendingQueries.h"
#include "support/NumberPrinting.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

constexpr platform::Endpoint kUpstream{platform::IpAddress::Ipv4(0x7f000001), 5353};
const RelayClock::time_point kT0{};

std::array<std::uint8_t, 2> Id(std::uint16_t id) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

std::uint16_t IdOf(const Waiter& waiter) {
  return static_cast<std::uint16_t>(waiter.id[0] << 8 | waiter.id[1]);
}

class PendingQueriesTest : public ::testing::Test {
 protected:
  ExchangeNumber Start(UpstreamRoute route, std::string_view question, std::uint16_t clientId,
                       RelayClock::time_point deadline, std::string_view key = {}) {
    return pending.Start({.first = {.route = route, .target = kUpstream},
                          .question = question,
                          .key = key,
                          .clientId = Id(clientId),
                          .deadline = deadline});
  }
  // The exchange that an answer arriving by `route` from `from` and repeating `question`
  // completes, found as the handler finds it: its route, then whether the answer answers it.
  ExchangeNumber Matched(const UpstreamRoute& route, const platform::Endpoint& from,
                         std::string_view question) const {
    const RouteNumber r = pending.FindRoute(route);
    if (r.IsNone() || !pending.Answers(r, from, question)) return {};
    return pending.ExchangeOfRoute(r);
  }
  // The client IDs an exchange's answer goes to, in the order the callback saw them.
  std::vector<std::uint16_t> Complete(ExchangeNumber exchange) {
    std::vector<std::uint16_t> ids;
    pending.Complete(exchange, [&](const Waiter& w) { ids.push_back(IdOf(w)); });
    return ids;
  }
  std::vector<std::uint16_t> Expire(RelayClock::time_point now) {
    std::vector<std::uint16_t> ids;
    pending.ExpireDue(now, [&](const Waiter& w, const Exchange&) { ids.push_back(IdOf(w)); });
    return ids;
  }

  PendingQueries pending{HashKey{1, 2}};
};

using Ids = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

TEST_F(PendingQueriesTest, AnswerMatchesOnlyItsOwnRouteSourceAndQuestion) {
  const UpstreamRoute route{7, 0x1234};
  const ExchangeNumber exchange = Start(route, "Qexample", 0xAAAA, kT0 + 1s);
  struct Case {
    const char* label;
    UpstreamRoute route;
    platform::Endpoint from;
    std::string question;
    bool matches;
  };
  const Case cases[] = {
      {"all alike", route, kUpstream, "Qexample", true},
      {"other socket of the pool", {8, 0x1234}, kUpstream, "Qexample", false},
      {"the client's own ID", {7, 0xAAAA}, kUpstream, "Qexample", false},
      {"other source port", route, {kUpstream.address, 5354}, "Qexample", false},
      {"other source address",
       route,
       {platform::IpAddress::Ipv4(0x7f000002), kUpstream.port},
       "Qexample",
       false},
      {"::1 for 127.0.0.1",
       route,
       {platform::IpAddress::Ipv6Loopback(), kUpstream.port},
       "Qexample",
       false},
      {"127.0.0.1 as IPv4-mapped IPv6",
       route,
       {platform::IpAddress::Ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}),
        kUpstream.port},
       "Qexample",
       true},
      {"other question", route, kUpstream, "Qexamplf", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Matched(c.route, c.from, c.question) == exchange, c.matches) << c.label;
    EXPECT_EQ(Matched(c.route, c.from, c.question) != PendingQueries::kNone, c.matches) << c.label;
  }
  EXPECT_TRUE(pending.RouteInUse(route));
  EXPECT_EQ(Complete(exchange), Ids{0xAAAA});
  EXPECT_FALSE(pending.RouteInUse(route));
  EXPECT_EQ(Matched(route, kUpstream, "Qexample"), PendingQueries::kNone);
  EXPECT_EQ(pending.Count(), 0u);
}

TEST_F(PendingQueriesTest, RouteOfADatagramTooShortForAnIdIsItsLength) {
  const std::vector<std::uint8_t> none, one{0x12}, two{0x12, 0x34};
  EXPECT_EQ(RouteOf(3, none), (UpstreamRoute{3, 0x10000}));
  EXPECT_EQ(RouteOf(3, one), (UpstreamRoute{3, 0x10001}));
  EXPECT_EQ(RouteOf(3, two), (UpstreamRoute{3, 0x1234}));
}

TEST_F(PendingQueriesTest, JoinedClientsAllGetTheOneAnswerInOrder) {
  const ExchangeNumber exchange = Start({1, 1}, "Qq", 0x0001, kT0 + 1000ms, "key");
  EXPECT_EQ(pending.FindByKey("key"), exchange);
  pending.Join(exchange, Id(0x0002), kT0 + 1100ms);
  pending.Join(exchange, Id(0x0003), kT0 + 1200ms);
  EXPECT_EQ(pending.Count(), 3u);
  EXPECT_EQ(pending.ExchangeCount(), 1u);
  EXPECT_EQ(Complete(exchange), (Ids{1, 2, 3}));
  EXPECT_EQ(pending.FindByKey("key"), PendingQueries::kNone);
  EXPECT_EQ(pending.Count(), 0u);
  EXPECT_EQ(pending.ExchangeCount(), 0u);
}

TEST_F(PendingQueriesTest, QueriesWithoutAKeyAreNeverJoined) {
  Start({1, 1}, "Qq", 1, kT0 + 1s);
  EXPECT_EQ(pending.FindByKey(""), PendingQueries::kNone);
  EXPECT_EQ(pending.FindByKey("Qq"), PendingQueries::kNone);
}

TEST_F(PendingQueriesTest, EachClientExpiresAtItsOwnDeadlineAndTheExchangeWithTheLast) {
  const ExchangeNumber joined = Start({1, 1}, "Qa", 0x0001, kT0 + 1000ms, "a");
  Start({1, 2}, "Qb", 0x0003, kT0 + 1200ms);
  pending.Join(joined, Id(0x0002), kT0 + 1500ms);

  EXPECT_EQ(Expire(kT0 + 999ms), Ids{});
  EXPECT_EQ(Expire(kT0 + 1000ms), Ids{1});
  // The exchange still answers the client that joined it.
  EXPECT_EQ(Matched({1, 1}, kUpstream, "Qa"), joined);
  EXPECT_EQ(pending.FindByKey("a"), joined);
  RelayClock::time_point next;
  ASSERT_TRUE(pending.NextDeadline(next));
  EXPECT_EQ(next, kT0 + 1200ms);

  EXPECT_EQ(Expire(kT0 + 1600ms), (Ids{3, 2}));
  EXPECT_EQ(Matched({1, 1}, kUpstream, "Qa"), PendingQueries::kNone);
  EXPECT_EQ(pending.FindByKey("a"), PendingQueries::kNone);
  EXPECT_FALSE(pending.NextDeadline(next));
  EXPECT_EQ(pending.ExchangeCount(), 0u);
}

// How many waiting clients are each source's: the count follows every client named to it in
// or out, however it leaves; a client not named to any source counts for none.
TEST_F(PendingQueriesTest, WaitingForCountsEachSourcesClientsUntilTheyLeave) {
  const ClientKey a = ClientKeyOf(platform::IpAddress::Ipv4(0xc0000201));
  const ClientKey b = ClientKeyOf(platform::IpAddress::Ipv4(0xc0000202));
  const auto counts = [&] { return std::pair{pending.WaitingFor(a), pending.WaitingFor(b)}; };
  using Counts = std::pair<std::size_t, std::size_t>;

  // Not counted until asked to be.
  const ExchangeNumber uncounted = Start({9, 9}, "Qu", 0, kT0 + 1s);
  EXPECT_EQ(counts(), (Counts{0, 0}));
  Complete(uncounted);
  pending.CountByClient();

  // One exchange asked by a, joined by b and then by a again.
  const ExchangeNumber shared = Start({1, 1}, "Qs", 1, kT0 + 1000ms, "s");
  pending.AssignNewest(a);
  pending.Join(shared, Id(2), kT0 + 1100ms);
  pending.AssignNewest(b);
  pending.Join(shared, Id(3), kT0 + 1200ms);
  pending.AssignNewest(a);
  EXPECT_EQ(counts(), (Counts{2, 1}));
  // b's own question, and one of nobody's.
  Start({1, 2}, "Qb", 4, kT0 + 2000ms);
  pending.AssignNewest(b);
  Start({1, 3}, "Qn", 5, kT0 + 2000ms);
  EXPECT_EQ(counts(), (Counts{2, 2}));

  // The answer to the shared exchange ends all three of its clients.
  EXPECT_EQ(Complete(shared), (Ids{1, 2, 3}));
  EXPECT_EQ(counts(), (Counts{0, 1}));

  // Each client of an exchange leaves at its own deadline: a's, then b's.
  const ExchangeNumber joined = Start({1, 4}, "Qj", 6, kT0 + 2100ms, "j");
  pending.AssignNewest(a);
  pending.Join(joined, Id(7), kT0 + 2500ms);
  pending.AssignNewest(b);
  EXPECT_EQ(counts(), (Counts{1, 2}));
  EXPECT_EQ(Expire(kT0 + 2000ms), (Ids{4, 5}));
  EXPECT_EQ(counts(), (Counts{1, 1}));
  EXPECT_EQ(Expire(kT0 + 2100ms), Ids{6});
  EXPECT_EQ(counts(), (Counts{0, 1}));
  EXPECT_NE(pending.FindByKey("j"), PendingQueries::kNone) << "b still waits for it";

  // A source whose count fell to 0 counts afresh; the stop's ExpireAll ends them all.
  Start({1, 5}, "Qa", 8, kT0 + 3000ms);
  pending.AssignNewest(a);
  EXPECT_EQ(counts(), (Counts{1, 1}));
  pending.ExpireAll([](const Waiter&, const Exchange&) {});
  EXPECT_EQ(counts(), (Counts{0, 0}));
}

// The busiest client's oldest place goes to a client holding fewer, however the busiest
// client's places came and went before; a client holding as many as anyone takes none.
TEST_F(PendingQueriesTest, TakeOldestOfBusiestTakesTheBusiestClientsOldestPlace) {
  const ClientKey a = ClientKeyOf(platform::IpAddress::Ipv4(0xc0000201));
  const ClientKey b = ClientKeyOf(platform::IpAddress::Ipv4(0xc0000202));
  const ClientKey c = ClientKeyOf(platform::IpAddress::Ipv4(0xc0000203));
  std::vector<std::uint16_t> taken;
  const auto take = [&](const ClientKey& client) {
    return pending.TakeOldestOfBusiest(
        client, [&](const Waiter& waiter, const Exchange&) { taken.push_back(IdOf(waiter)); });
  };
  EXPECT_FALSE(take(a)) << "clients are not counted";
  pending.CountByClient();
  EXPECT_FALSE(take(a)) << "nobody holds a place";

  std::vector<ExchangeNumber> ofA;
  for (std::uint16_t id = 1; id <= 4; ++id) {
    ofA.push_back(Start({1, id}, "Qa", id, kT0 + 1s));
    pending.AssignNewest(a);
  }
  Start({1, 10}, "Qb", 10, kT0 + 1s, "b");
  pending.AssignNewest(b);
  // a's oldest leaves by its answer, out of arrival order: its next oldest is the one taken.
  Complete(ofA[0]);
  EXPECT_TRUE(take(c));
  EXPECT_TRUE(take(b));
  EXPECT_EQ(taken, (Ids{2, 3}));
  EXPECT_EQ(pending.WaitingFor(a), 1u);
  // a and b hold one each: neither takes the other's, c still may.
  EXPECT_FALSE(take(a));
  EXPECT_FALSE(take(b));
  EXPECT_TRUE(take(c));
  EXPECT_EQ(pending.Count(), 1u);
  EXPECT_TRUE(taken.back() == 4 || taken.back() == 10) << taken.back();
  pending.ExpireAll([](const Waiter&, const Exchange&) {});
  EXPECT_FALSE(take(c)) << "nobody holds a place again";
}

// Against a plain model over many random steps (seeded, so that a failure repeats): how many
// places each client holds, that a place is taken exactly when the client holds fewer than the
// busiest, and that it is always the oldest of a client holding the most.
TEST_F(PendingQueriesTest, EachClientsPlacesAndTheTakenPlaceFollowAModel) {
  PendingQueries small(HashKey{7, 9}, {.places = 64, .routes = 64});
  small.CountByClient();
  std::mt19937 random(2027);
  constexpr int kClients = 6;
  std::array<ClientKey, kClients> clients;
  for (int i = 0; i < kClients; ++i)
    clients[i] =
        ClientKeyOf(platform::IpAddress::Ipv4(0x0a000000u + static_cast<std::uint32_t>(i)));
  struct Place {
    ExchangeNumber exchange;
    int client;
  };
  std::map<std::uint16_t, Place> places;  // by ID, which rises with arrival
  std::uint16_t nextId = 1;
  const auto held = [&](int client) {
    std::size_t n = 0;
    for (const auto& [id, place] : places) n += place.client == client;
    return n;
  };
  for (int step = 0; step < 20000; ++step) {
    const int client = static_cast<int>(random() % kClients);
    const unsigned what = random() % 4;
    if (what < 2 && !small.Full()) {
      const std::uint16_t id = nextId++;
      const ExchangeNumber e = small.Start({.first = {.route = {0, id}, .target = kUpstream},
                                            .question = "Q",
                                            .clientId = Id(id),
                                            .deadline = kT0 + 1s});
      small.AssignNewest(clients[client]);
      places[id] = {e, client};
    } else if (what == 2 && !places.empty()) {
      auto it = places.begin();
      std::advance(it, random() % places.size());
      small.Complete(it->second.exchange, [](const Waiter&) {});
      places.erase(it);
    } else {
      std::size_t most = 0;
      for (int i = 0; i < kClients; ++i) most = std::max(most, held(i));
      std::optional<std::uint16_t> takenId;
      const bool took = small.TakeOldestOfBusiest(
          clients[client], [&](const Waiter& waiter, const Exchange&) { takenId = IdOf(waiter); });
      ASSERT_EQ(took, held(client) < most) << "step " << step;
      if (!took) continue;
      ASSERT_TRUE(takenId);
      const int victim = places.at(*takenId).client;
      ASSERT_EQ(held(victim), most) << "step " << step << ": not the busiest client's";
      for (const auto& [id, place] : places) {
        if (place.client == victim) {
          ASSERT_EQ(id, *takenId) << "step " << step << ": not its oldest place";
          break;
        }
      }
      places.erase(*takenId);
    }
    for (int i = 0; i < kClients; ++i)
      ASSERT_EQ(small.WaitingFor(clients[i]), held(i)) << "step " << step;
  }
}

// A completed query frees its record at once, however many older ones still wait: one lost
// answer among 20,000 must not leave the table full.
TEST_F(PendingQueriesTest, ACompletedQueryFreesItsRecordBehindOneStillWaiting) {
  Start({0, 0}, "Qlost", 0, kT0 + 1s);
  std::vector<ExchangeNumber> answered;
  for (std::uint32_t i = 1; i < 20000; ++i) answered.push_back(Start({0, i}, "Qq", 0, kT0 + 1s));
  for (const ExchangeNumber exchange : answered) Complete(exchange);
  EXPECT_EQ(pending.Count(), 1u);

  std::uint32_t added = 0;
  while (!pending.Full()) Start({1, added++}, "Qq", 0, kT0 + 1s);
  EXPECT_EQ(added, PendingQueries::kCapacity - 1);
  EXPECT_EQ(pending.Count(), PendingQueries::kCapacity);

  // Expiry frees them all again.
  pending.ExpireAll([](const Waiter&, const Exchange&) {});
  EXPECT_EQ(pending.Count(), 0u);
  EXPECT_FALSE(pending.Full());
}

// Memory: a record keeps an ordinary query's buffers once it is free, so a warm table does not
// allocate, but gives back a question or key that grew past kKeptTextBytes, so that a few
// thousand long names or 8,192-byte junk leave nothing behind. The bounds scale with what was
// started: kStarted exchanges of each case, with texts of the sizes given.
struct TextCase {
  const char* label;
  std::size_t questionBytes;
  std::size_t keyBytes;  // 0: a query that is not plain
};

class PendingTexts : public testing::TestWithParam<TextCase> {};

TEST_P(PendingTexts, FreeRecordsKeepOnlyOrdinaryBuffers) {
  constexpr std::uint32_t kStarted = 3000;
  constexpr std::size_t kKept = PendingQueries::kKeptTextBytes;
  const TextCase& c = GetParam();
  PendingQueries pending{HashKey{1, 2}};
  const std::size_t idle = pending.TextBytes();
  std::string question(c.questionBytes, 'q');
  std::string key(c.keyBytes, 'k');
  const auto startAll = [&] {
    std::vector<ExchangeNumber> exchanges;
    for (std::uint32_t i = 0; i < kStarted; ++i) {
      // Each text distinct, as a flood of misses has them.
      question[1] = static_cast<char>(i);
      question[2] = static_cast<char>(i >> 8);
      if (!key.empty()) key[0] = static_cast<char>(i), key[1] = static_cast<char>(i >> 8);
      exchanges.push_back(pending.Start({.first = {.route = {0, i}, .target = kUpstream},
                                         .question = question,
                                         .key = key,
                                         .clientId = Id(1),
                                         .deadline = kT0 + 1s}));
    }
    return exchanges;
  };
  const std::vector<ExchangeNumber> exchanges = startAll();
  const std::size_t sent = kStarted * (c.questionBytes + c.keyBytes);
  EXPECT_GE(pending.TextBytes(), sent) << "in flight, every text is held whole";
  // Half answered, half timed out: both free their records.
  for (std::uint32_t i = 0; i < kStarted; i += 2) pending.Complete(exchanges[i], [](auto&) {});
  pending.ExpireAll([](const Waiter&, const Exchange&) {});
  ASSERT_EQ(pending.ExchangeCount(), 0u);

  std::size_t keptBytes = 0, keptTexts = 0;
  for (const std::size_t size : {c.questionBytes, c.keyBytes}) {
    if (size == 0 || size > kKept) continue;
    keptBytes += size;
    ++keptTexts;
  }
  const std::size_t left = pending.TextBytes() - idle;
  EXPECT_GE(pending.TextBytes(), kStarted * keptBytes) << "ordinary buffers stay warm";
  EXPECT_LE(left, kStarted * keptTexts * kKept)
      << "of " << sent << " bytes started, the free records keep " << left;
  if (keptTexts == 0) {
    EXPECT_EQ(left, 0u);
  }
  // Started again alike, a table that kept every buffer reuses them, and grows by nothing.
  if (keptBytes == c.questionBytes + c.keyBytes) {
    startAll();
    EXPECT_EQ(pending.TextBytes() - idle, left);
  }
}

const TextCase kTextCases[] = {
    {"OrdinaryName", 20, 22},
    {"LongestPlainName", 261, 263},
    {"OneByteOverTheBound", PendingQueries::kKeptTextBytes + 1, 0},
    {"LongNameWithItsKey", 2000, 2002},
    {"LongQuestionOrdinaryKey", 4000, 100},
    {"JunkOf8192Bytes", 8192, 0},
};

INSTANTIATE_TEST_SUITE_P(Sizes, PendingTexts, testing::ValuesIn(kTextCases),
                         [](const auto& param) { return std::string(param.param.label); });

// The routes of one exchange: each matched from its own upstream only, answered ones retired
// while the exchange waits on, and every one forgotten with the exchange.
TEST_F(PendingQueriesTest, ExchangeHasSeveralRoutesEachMatchedFromItsOwnUpstream) {
  constexpr platform::Endpoint kSecond{platform::IpAddress::Ipv4(0x7f000002), 5353};
  const UpstreamRoute first{1, 0x1111};
  const UpstreamRoute retry{9, 0x2222};
  const ExchangeNumber e = pending.Start({.first = {.route = first, .target = kUpstream},
                                          .question = "Qx",
                                          .key = "kx",
                                          .clientId = Id(0xAAAA),
                                          .deadline = kT0 + 1s});
  ASSERT_TRUE(pending.RouteRoom());
  const RouteNumber r = pending.AddRoute(e, {retry, kSecond, kT0 + 400ms, 1, RouteKind::kRetry});
  EXPECT_EQ(pending.RoutesOf(e), 2u);
  EXPECT_EQ(pending.RouteCount(), 2u);
  EXPECT_EQ(pending.ExchangeAt(e).tried, 0b11);
  EXPECT_EQ(pending.ExchangeOfRoute(r), e);
  EXPECT_EQ(pending.RouteAt(r).kind, RouteKind::kRetry);

  struct Case {
    const char* label;
    UpstreamRoute route;
    platform::Endpoint from;
    bool matches;
  };
  const Case cases[] = {
      {"the first route from the first upstream", first, kUpstream, true},
      {"the retry from the second upstream", retry, kSecond, true},
      {"the retry from the first upstream", retry, kUpstream, false},
      {"the first route from the second upstream", first, kSecond, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Matched(c.route, c.from, "Qx"), c.matches ? e : PendingQueries::kNone);
  }

  pending.RetireRoute(pending.FindRoute(first));
  EXPECT_FALSE(pending.RouteInUse(first));
  EXPECT_EQ(pending.RoutesOf(e), 1u);
  EXPECT_EQ(pending.FindByKey("kx"), e) << "the exchange waits on for its other route";
  EXPECT_EQ(Matched(retry, kSecond, "Qx"), e);
  pending.RetireRoute(r);
  EXPECT_EQ(pending.RoutesOf(e), 0u);
  EXPECT_EQ(pending.ExchangeCount(), 1u) << "also without routes, until its clients go";
  EXPECT_EQ(Expire(kT0 + 1s), (Ids{0xAAAA}));
  EXPECT_EQ(pending.RouteCount(), 0u);

  // Forgetting an exchange frees every route it still had, however it ends, but for a probe not
  // judged yet: its answer still tells that its upstream is back, until its retry time.
  const UpstreamRoute probe{3, 0x3333};
  for (const bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "completed" : "expired");
    const ExchangeNumber x = Start(first, "Qy", 1, kT0 + 2s, "ky");
    pending.AddRoute(x, {retry, kSecond, kT0, 1, RouteKind::kRetry});
    const RouteNumber p = pending.AddRoute(x, {probe, kSecond, kT0, 2, RouteKind::kProbe});
    if (completed) {
      Complete(x);
    } else {
      Expire(kT0 + 2s);
    }
    EXPECT_EQ(pending.RouteCount(), 1u);
    for (const UpstreamRoute& route : {first, retry}) EXPECT_FALSE(pending.RouteInUse(route));
    for (std::size_t u = 0; u < 2; ++u) EXPECT_EQ(pending.OldestUnjudged(u), PendingQueries::kNone);
    ASSERT_EQ(pending.FindRoute(probe), p);
    EXPECT_EQ(pending.ExchangeOfRoute(p), PendingQueries::kNone);
    EXPECT_EQ(pending.OldestUnjudged(2), p);
    EXPECT_TRUE(pending.Answers(p, kSecond, "Qy")) << "matched by its question's hash";
    EXPECT_FALSE(pending.Answers(p, kSecond, "Qz"));
    EXPECT_FALSE(pending.Answers(p, kUpstream, "Qy"));
    if (completed) {
      pending.Judge(p);
    } else {
      pending.ForgetOrphan(p);
    }
    EXPECT_EQ(pending.RouteCount(), 0u);
    EXPECT_FALSE(pending.RouteInUse(probe));
    EXPECT_EQ(pending.OldestUnjudged(2), PendingQueries::kNone);
  }
}

TEST_F(PendingQueriesTest, UnjudgedRoutesOfEachUpstreamAreKeptInSendingOrder) {
  std::vector<RouteNumber> routes;  // upstream 0: even IDs, upstream 1: odd
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::string question = "Q" + std::to_string(i);
    const ExchangeNumber e = pending.Start({.first = {.route = {0, i},
                                                      .target = kUpstream,
                                                      .sentAt = kT0 + i * 1ms,
                                                      .upstream = static_cast<std::uint8_t>(i % 2)},
                                            .question = question,
                                            .clientId = Id(1),
                                            .deadline = kT0 + 1s});
    routes.push_back(pending.FindRoute({0, i}));
    EXPECT_EQ(pending.ExchangeOfRoute(routes.back()), e);
  }
  EXPECT_EQ(pending.OldestUnjudged(0), routes[0]);
  EXPECT_EQ(pending.OldestUnjudged(1), routes[1]);
  EXPECT_EQ(pending.OldestUnjudged(2), PendingQueries::kNone);

  pending.Judge(routes[2]);  // out of order: the oldest stays
  EXPECT_EQ(pending.OldestUnjudged(0), routes[0]);
  pending.Judge(routes[0]);
  EXPECT_EQ(pending.OldestUnjudged(0), routes[4]);
  pending.Judge(routes[0]);  // again: nothing changes
  EXPECT_EQ(pending.OldestUnjudged(0), routes[4]);
  EXPECT_TRUE(pending.RouteInUse({0, 0})) << "a judged route is still matched";

  pending.RetireRoute(routes[1]);  // answered: no longer to be judged
  EXPECT_EQ(pending.OldestUnjudged(1), routes[3]);
  pending.Judge(routes[5]);
  pending.Judge(routes[3]);
  EXPECT_EQ(pending.OldestUnjudged(1), PendingQueries::kNone);
  pending.Judge(routes[4]);
  EXPECT_EQ(pending.OldestUnjudged(0), PendingQueries::kNone);

  // A route added now is the newest, and alone the oldest.
  const RouteNumber added =
      pending.AddRoute(pending.ExchangeOfRoute(routes[2]), {{1, 7}, kUpstream, kT0 + 10ms, 0});
  EXPECT_EQ(pending.OldestUnjudged(0), added);
}

TEST_F(PendingQueriesTest, RouteRoomKeepsAFirstRouteForEveryExchangeThatMayStart) {
  // Half the table in flight, each exchange with one more route: the extra routes have room
  // until, with the first routes kept for the other half, the slab would be full.
  constexpr std::uint32_t kHalf = PendingQueries::kCapacity / 2;
  std::vector<ExchangeNumber> exchanges;
  for (std::uint32_t i = 0; i < kHalf; ++i) exchanges.push_back(Start({0, i}, "Q", 1, kT0 + 1s));
  std::uint32_t added = 0;
  for (std::uint32_t round = 0; pending.RouteRoom(); ++round) {
    for (std::uint32_t i = 0; i < kHalf && pending.RouteRoom(); ++i, ++added)
      pending.AddRoute(exchanges[i], {{1 + round, i}, kUpstream, kT0, 1, RouteKind::kRetry});
  }
  EXPECT_EQ(added, PendingQueries::kCapacity);
  EXPECT_EQ(pending.RouteCount() + (PendingQueries::kCapacity - kHalf),
            PendingQueries::kRouteCapacity);
  // The other half still starts, each with its first route.
  for (std::uint32_t i = 0; i < kHalf; ++i) Start({9, i}, "Q", 1, kT0 + 1s);
  EXPECT_TRUE(pending.Full());
  EXPECT_EQ(pending.RouteCount(), PendingQueries::kRouteCapacity);
  // One route retired: room for one more again.
  pending.RetireRoute(pending.FindRoute({1, 0}));
  EXPECT_TRUE(pending.RouteRoom());
}

TEST_F(PendingQueriesTest, OneFailureIsHeldForEachExchangeWithinTheBudget) {
  const Bytes failure(100, 0xF0);
  const ExchangeNumber a = Start({0, 1}, "Qa", 1, kT0 + 1s);
  EXPECT_FALSE(pending.HoldFailure(a, {})) << "nothing to hold";
  EXPECT_TRUE(pending.HoldFailure(a, failure));
  EXPECT_FALSE(pending.HoldFailure(a, Bytes(10, 0x0F))) << "the first is the one held";
  EXPECT_EQ(pending.ExchangeAt(a).failure, failure);

  // Nearly the whole budget for a second exchange: what is left is too little for a third.
  const ExchangeNumber b = Start({0, 2}, "Qb", 2, kT0 + 1s);
  const Bytes large(PendingQueries::kHeldFailureBytes - failure.size(), 0x11);
  EXPECT_TRUE(pending.HoldFailure(b, large));
  const ExchangeNumber c = Start({0, 3}, "Qc", 3, kT0 + 2s);
  EXPECT_FALSE(pending.HoldFailure(c, Bytes(1, 0x22))) << "over the budget";

  // The budget comes back when an exchange holding a failure is forgotten.
  Expire(kT0 + 1s);
  EXPECT_TRUE(pending.HoldFailure(c, large));
  EXPECT_EQ(pending.ExchangeAt(c).failure.size(), large.size());
  // A record used again holds nothing of the failure before.
  Expire(kT0 + 2s);
  const ExchangeNumber d = Start({0, 4}, "Qd", 4, kT0 + 3s);
  EXPECT_TRUE(pending.ExchangeAt(d).failure.empty());
  EXPECT_TRUE(pending.ExchangeAt(d).query.empty());
  EXPECT_EQ(pending.ExchangeAt(d).tried, 0b1);
  EXPECT_FALSE(pending.ExchangeAt(d).retried);
}

// Random starts, joins, answers in any order and expiries against a plain model.
TEST_F(PendingQueriesTest, IndexesStayConsistentOverManyCyclesInAnyOrder) {
  std::mt19937 random(7);
  struct Model {
    UpstreamRoute route;
    std::string key;
    int waiters;
  };
  std::map<ExchangeNumber, Model> live;  // by exchange number
  RelayClock::time_point now = kT0;
  std::uint32_t nextId = 0;
  std::size_t waiting = 0;
  for (int step = 0; step < 200000; ++step) {
    now += 10us;
    const int action = static_cast<int>(random() % 10);
    if (action < 5 && !pending.Full()) {
      const UpstreamRoute route{static_cast<std::uint32_t>(random() % 4), nextId++ & 0xFFFF};
      if (pending.RouteInUse(route)) continue;
      std::string key(1, 'k');  // appended: GCC 12 at -O3 warns falsely on "k" + std::string
      key += std::to_string(random() % 5000);
      if (const ExchangeNumber inFlight = pending.FindByKey(key);
          inFlight != PendingQueries::kNone) {
        ASSERT_EQ(live.at(inFlight).key, key);
        pending.Join(inFlight, Id(1), now + 1s);
        ++live.at(inFlight).waiters;
        ++waiting;
        continue;
      }
      const ExchangeNumber exchange = Start(route, key, 1, now + 1s, key);
      ASSERT_EQ(live.count(exchange), 0u);
      live[exchange] = {route, key, 1};
      ++waiting;
    } else if (action < 8 && !live.empty()) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(random() % live.size()));
      ASSERT_EQ(Matched(it->second.route, kUpstream, it->second.key), it->first);
      ASSERT_EQ(Complete(it->first).size(), static_cast<std::size_t>(it->second.waiters));
      ASSERT_FALSE(pending.RouteInUse(it->second.route));
      waiting -= static_cast<std::size_t>(it->second.waiters);
      live.erase(it);
    } else {
      pending.ExpireDue(now - 500ms, [&](const Waiter&, const Exchange& x) {
        const ExchangeNumber e = pending.FindByKey(x.key);
        ASSERT_NE(e, PendingQueries::kNone);
        ASSERT_EQ(Matched(live.at(e).route, kUpstream, x.question), e);
        --waiting;
        if (--live.at(e).waiters == 0) live.erase(e);
      });
    }
    ASSERT_EQ(pending.Count(), waiting) << "step " << step;
    ASSERT_EQ(pending.ExchangeCount(), live.size()) << "step " << step;
  }
}

}  // namespace
}  // namespace relay
