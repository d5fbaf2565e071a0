// The table of forwarded queries, driven with made-up time points: what completes a query, in
// which order they expire, how many fit, and whether the index stays right over many cycles.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "relay/PendingQueries.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

constexpr platform::Ipv4Endpoint kUpstream{0x7f000001, 5353};
constexpr QuestionKind kA{true, 1, 1};
const RelayClock::time_point kT0{};

// "<prefix><number>", built by appending (GCC 12 misreports a literal plus std::to_string).
std::string Numbered(std::string_view prefix, int number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

std::array<std::uint8_t, 2> Id(std::uint16_t id) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

class PendingQueriesTest : public ::testing::Test {
 protected:
  bool Add(RelayClock::time_point deadline, std::uint16_t id, std::string_view name,
           QuestionKind kind = kA, platform::Ipv4Endpoint target = kUpstream) {
    return pending.Add(deadline, target, Id(id), kind, name);
  }
  // The names of the queries an answer completes, in the order the callback saw them.
  std::vector<std::string> Complete(std::uint16_t id, std::string_view name, QuestionKind kind = kA,
                                    platform::Ipv4Endpoint from = kUpstream) {
    std::vector<std::string> names;
    const std::size_t n = pending.CompleteMatching(
        from, Id(id), kind, name, [&](const PendingQuery& q) { names.push_back(q.name); });
    EXPECT_EQ(n, names.size());
    return names;
  }
  std::vector<std::string> Expire(RelayClock::time_point now) {
    std::vector<std::string> names;
    pending.ExpireDue(now, [&](const PendingQuery& q) { names.push_back(q.name); });
    return names;
  }

  PendingQueries pending;
};

using Names = std::vector<std::string>;

TEST_F(PendingQueriesTest, AnswerCompletesOnlyItsOwnQuery) {
  struct Case {
    const char* label;
    platform::Ipv4Endpoint from;
    std::uint16_t id;
    QuestionKind kind;
    std::string name;
    bool completes;
  };
  const Case cases[] = {
      {"exact", kUpstream, 0x1234, kA, "www.example.com", true},
      {"name in other case", kUpstream, 0x1234, kA, "WWW.Example.COM", true},
      {"other ID", kUpstream, 0x1235, kA, "www.example.com", false},
      {"ID bytes swapped", kUpstream, 0x3412, kA, "www.example.com", false},
      {"other name", kUpstream, 0x1234, kA, "www.example.org", false},
      {"longer name", kUpstream, 0x1234, kA, "www.example.com.", false},
      {"other type", kUpstream, 0x1234, {true, 28, 1}, "www.example.com", false},
      {"other class", kUpstream, 0x1234, {true, 1, 3}, "www.example.com", false},
      {"no question kind", kUpstream, 0x1234, {}, "www.example.com", false},
      {"other port", {kUpstream.address, 5354}, 0x1234, kA, "www.example.com", false},
      {"other address", {0x7f000002, kUpstream.port}, 0x1234, kA, "www.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PendingQueries table;
    ASSERT_TRUE(table.Add(kT0 + 1s, kUpstream, Id(0x1234), kA, "www.example.com"));
    std::size_t calls = 0;
    EXPECT_EQ(table.CompleteMatching(c.from, Id(c.id), c.kind, c.name,
                                     [&](const PendingQuery& q) {
                                       ++calls;
                                       EXPECT_EQ(q.name, "www.example.com");
                                       EXPECT_EQ(q.target, kUpstream);
                                     }),
              c.completes ? 1u : 0u);
    EXPECT_EQ(calls, c.completes ? 1u : 0u);
    EXPECT_EQ(table.Count(), c.completes ? 0u : 1u);
    // A completed query is forgotten: the same answer again completes nothing.
    EXPECT_EQ(table.CompleteMatching(c.from, Id(c.id), c.kind, c.name, [](const PendingQuery&) {}),
              0u);
  }
}

TEST_F(PendingQueriesTest, ShortIdsMatchOnlyTheSameLength) {
  const std::array<std::uint8_t, 1> one{0x12};
  ASSERT_TRUE(pending.Add(kT0 + 1s, kUpstream, one, {}, ""));
  ASSERT_TRUE(pending.Add(kT0 + 1s, kUpstream, {}, {}, ""));
  int calls = 0;
  auto count = [&](const PendingQuery&) { ++calls; };
  EXPECT_EQ(pending.CompleteMatching(kUpstream, Id(0x1200), {}, "", count), 0u);
  EXPECT_EQ(pending.CompleteMatching(kUpstream, one, {}, "", count), 1u);
  EXPECT_EQ(pending.CompleteMatching(kUpstream, {}, {}, "", count), 1u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pending.Count(), 0u);
}

TEST_F(PendingQueriesTest, IdenticalQueriesAreAllCompletedByOneAnswer) {
  ASSERT_TRUE(Add(kT0 + 1s, 7, "twice.example"));
  ASSERT_TRUE(Add(kT0 + 2s, 7, "other.example"));
  ASSERT_TRUE(Add(kT0 + 3s, 7, "TWICE.example"));
  EXPECT_EQ(Complete(7, "twice.example"), (Names{"twice.example", "TWICE.example"}));
  EXPECT_EQ(pending.Count(), 1u);
  EXPECT_EQ(Expire(kT0 + 10s), Names{"other.example"});
}

TEST_F(PendingQueriesTest, ExpiresOldestFirstAtItsDeadline) {
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(Add(kT0 + i * 1s, 1, Numbered("q", i)));
  RelayClock::time_point next;
  ASSERT_TRUE(pending.NextDeadline(next));
  EXPECT_EQ(next, kT0 + 1s);

  EXPECT_EQ(Expire(kT0 + 1s - 1ns), Names{});
  EXPECT_EQ(Expire(kT0 + 3s), (Names{"q1", "q2", "q3"}));  // a deadline equal to now is due
  ASSERT_TRUE(pending.NextDeadline(next));
  EXPECT_EQ(next, kT0 + 4s);

  // A completed query at the head no longer sets the next deadline and never expires.
  EXPECT_EQ(Complete(1, "q4"), Names{"q4"});
  ASSERT_TRUE(pending.NextDeadline(next));
  EXPECT_EQ(next, kT0 + 5s);
  EXPECT_EQ(Expire(kT0 + 100s), Names{"q5"});
  EXPECT_FALSE(pending.NextDeadline(next));
  EXPECT_EQ(pending.Count(), 0u);
}

TEST_F(PendingQueriesTest, CompletedInTheMiddleIsSkippedAtExpiry) {
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(Add(kT0 + i * 1s, 1, Numbered("q", i)));
  EXPECT_EQ(Complete(1, "q2"), Names{"q2"});
  EXPECT_EQ(Complete(1, "q3"), Names{"q3"});
  EXPECT_EQ(Expire(kT0 + 10s), (Names{"q1", "q4"}));
}

TEST_F(PendingQueriesTest, HoldsExactlyItsCapacity) {
  for (std::size_t i = 0; i < PendingQueries::kCapacity; ++i) {
    ASSERT_TRUE(Add(kT0 + 1s + std::chrono::microseconds(i), static_cast<std::uint16_t>(i), "full"))
        << i;
  }
  EXPECT_EQ(pending.Count(), PendingQueries::kCapacity);
  EXPECT_FALSE(Add(kT0 + 5s, 1, "one too many"));
  EXPECT_EQ(pending.Count(), PendingQueries::kCapacity);

  EXPECT_EQ(Expire(kT0 + 1s), Names{"full"});
  EXPECT_TRUE(Add(kT0 + 5s, 1, "room again"));
  EXPECT_FALSE(Add(kT0 + 5s, 2, "full again"));

  // The newest query still completes although the ring has wrapped around.
  EXPECT_EQ(Complete(1, "room again"), Names{"room again"});
  // The last of the first round.
  EXPECT_EQ(Complete(static_cast<std::uint16_t>(PendingQueries::kCapacity - 1), "full"),
            Names{"full"});
}

TEST_F(PendingQueriesTest, IndexStaysConsistentOverManyCycles) {
  // Many queries that differ only a little: same ID, names one character apart, so probe runs
  // are long and every deletion shifts entries. A lost or stale index entry shows up as an
  // answer that completes nothing, or a callback that fires twice.
  std::mt19937 random(20240611);
  std::map<std::string, int> fired;  // name -> callbacks seen
  std::vector<std::string> live;
  auto now = kT0;
  int serial = 0;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 5000; ++i) {
      std::string name = Numbered("host", serial++ % 4096);
      name += Numbered(".r", round);
      name += std::string(static_cast<std::size_t>(i % 3), 'x');
      now += 1us;
      ASSERT_TRUE(Add(now + 1s, 0x0101, name));
      fired.emplace(name, 0);
      live.push_back(std::move(name));
    }
    std::shuffle(live.begin(), live.end(), random);
    const std::size_t half = live.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
      // Mixed case: matching ignores it.
      std::string asked = live[i];
      if (i % 2) asked[0] = 'H';
      const std::size_t n = pending.CompleteMatching(
          kUpstream, Id(0x0101), kA, asked, [&](const PendingQuery& q) { ++fired[q.name]; });
      ASSERT_EQ(n, 1u) << live[i] << " in round " << round;
    }
    live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(half));
    ASSERT_EQ(pending.Count(), live.size());
    // Odd rounds let the rest time out; the others carry it into the next round.
    if (round % 2 == 1 && round != 7) {
      pending.ExpireDue(now + 1s, [&](const PendingQuery& q) { ++fired[q.name]; });
      live.clear();
      ASSERT_EQ(pending.Count(), 0u);
    }
  }
  ASSERT_FALSE(live.empty());
  for (const auto& name : live) {
    ASSERT_EQ(pending.CompleteMatching(kUpstream, Id(0x0101), kA, name,
                                       [&](const PendingQuery& q) { ++fired[q.name]; }),
              1u);
  }
  EXPECT_EQ(pending.Count(), 0u);
  for (const auto& [name, calls] : fired) ASSERT_EQ(calls, 1) << name;
  EXPECT_EQ(fired.size(), 40000u);
}

}  // namespace
}  // namespace relay
