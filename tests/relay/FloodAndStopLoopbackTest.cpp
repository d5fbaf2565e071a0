// The relay under floods of junk and of queries that are never answered, and at a stop: no
// flood may cut real misses off, and every query taken before a stop gets exactly one answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "RelayFixture.h"

namespace relaytest {
namespace {

std::string Name(std::string_view prefix, int number) {
  std::string name(prefix);
  name += std::to_string(number);
  name += ".example";
  return name;
}

// Answers everything but the names starting "lost".
std::optional<Bytes> LosesSome(const Bytes& query) {
  if (query.size() > 17 && std::string_view(reinterpret_cast<const char*>(&query[13]), 4) == "lost")
    return std::nullopt;
  return BuildAnswer(query);
}

// Sends `count` queries in bursts small enough for the sockets' queues, each burst waiting for
// its answers; returns how many of them were not empty.
int AskInBursts(RelayRig& rig, std::string_view prefix, int count) {
  constexpr int kBurst = 200;
  int answered = 0;
  for (int sent = 0; sent < count;) {
    const int burst = std::min(kBurst, count - sent);
    for (int i = 0; i < burst; ++i, ++sent)
      rig.Send(BuildQuery(static_cast<std::uint16_t>(sent), Name(prefix, sent)));
    for (int i = 0; i < burst; ++i) {
      const auto answer = rig.answers.Receive();
      if (!answer) return -1;
      answered += !answer->empty();
    }
  }
  return answered;
}

TEST(RelayFlood, OneLostAnswerAmongTwentyThousandLeavesRoomForNewQueries) {
  RelayRig rig({.responder = LosesSome});
  rig.Send(BuildQuery(1, "lost.example"));
  ASSERT_TRUE(rig.fake.WaitForQueries(1));
  // The others complete while the lost one still waits; its empty datagram comes among them.
  EXPECT_GE(AskInBursts(rig, "fine", 20000), 19999);
  const auto last = rig.answers.Receive();
  ASSERT_TRUE(last);
  // Nobody waits any more: every query taken has ended. Read from the counters, since the
  // relay thread still runs and the table is its own.
  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_TRUE(WaitUntil([&] {
    return c.hits.Value() + c.answered.Value() + c.timedOut.Value() + c.tableFull.Value() ==
           c.queries.Value();
  })) << c.queries.Value()
      << " queries taken";
  const auto real = rig.Ask(BuildQuery(2, "real.example"));
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->empty()) << "a real miss was cut off";
}

TEST(RelayFlood, JunkAndUnansweredQueriesDoNotCutRealMissesOff) {
  RelayRig rig({.responder = LosesSome});
  // Answer-flagged junk at the listener, stray datagrams at the upstream sockets, and twenty
  // thousand queries that the upstream never answers.
  platform::UdpSocket junk = BoundToLoopback();
  for (int i = 0; i < 20000; ++i) {
    rig.Send(BuildAnswer(BuildQuery(static_cast<std::uint16_t>(i), Name("junk", i))));
    if (i % 20 == 0) {
      const platform::Endpoint pool{
          kLoopback, rig.upstream.Socket(static_cast<std::size_t>(i) % rig.upstream.SocketCount())
                         .LocalEndpoint()
                         .port};
      junk.SendTo(pool, BuildAnswer(BuildQuery(static_cast<std::uint16_t>(i), "stray.example")));
    }
    rig.Send(BuildQuery(static_cast<std::uint16_t>(i), Name("lost", i)));
    if (i % 200 == 199) std::this_thread::sleep_for(2ms);  // within the sockets' queues
  }
  // Once the flood is taken in, a real miss must still go upstream, not be cut off at once.
  for (std::size_t lines = 0; lines != rig.log.Size();) {
    lines = rig.log.Size();
    std::this_thread::sleep_for(100ms);
  }
  rig.Send(BuildQuery(3, "real.example"));
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    const auto queries = rig.fake.Queries();
    return std::any_of(queries.begin(), queries.end(), [](const FakeUpstream::Query& q) {
      return WithoutId(q.bytes) == WithoutId(BuildQuery(3, "real.example"));
    });
  })) << "a real miss was cut off";
}

TEST(RelayStop, EveryQueryTakenBeforeAStopGetsExactlyOneDatagram) {
  RelayRig rig({.responder = LosesSome, .delay = 300ms});
  constexpr int kEach = 100;
  for (int i = 0; i < kEach; ++i) {
    rig.Send(BuildQuery(static_cast<std::uint16_t>(i), Name("slow", i)));
    rig.Send(BuildQuery(static_cast<std::uint16_t>(i), Name("lost", i)));
  }
  ASSERT_TRUE(rig.log.WaitForLines(2 * kEach));

  const auto stopAsked = Clock::now();
  rig.loop.Stop();
  const auto stopTook = Clock::now() - stopAsked;
  EXPECT_LT(stopTook, 2500ms);
  EXPECT_EQ(rig.handler.PendingCount(), 0u);

  int answers = 0;
  int empty = 0;
  while (const auto answer = rig.answers.Receive(300ms)) {
    ++answers;
    empty += answer->empty();
  }
  EXPECT_EQ(answers, 2 * kEach);
  EXPECT_EQ(empty, kEach) << "the unanswered ones end in an empty datagram, the others in theirs";
  // Once stopped, nothing is taken any more.
  rig.Send(BuildQuery(9, "after.example"));
  EXPECT_FALSE(rig.answers.Receive(300ms));
}

}  // namespace
}  // namespace relaytest
