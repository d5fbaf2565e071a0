// A full table of waiting queries, in memory and given the time: a miss from a client holding
// fewer places than the busiest client takes that client's oldest place, whose query gets its
// empty datagram at once, so that a flood from many sources cannot shut out a light client.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "RelayFixture.h"

namespace relaytest {
namespace {

using Time = relay::RelayClock::time_point;

const Time kStart = Time{} + std::chrono::hours(1);

platform::Endpoint From(const std::string& address) {
  const auto parsed = platform::ParseIpAddress(address);
  EXPECT_TRUE(parsed) << address;
  return {parsed.value_or(platform::IpAddress{}), 40000};
}

/// A handler in memory whose table holds `capacity` waiting clients.
struct SmallTable {
  explicit SmallTable(std::size_t capacity)
      : handler(cache, log, output, {}, relay::RandomNumbers({20, 26}),
                relay::HandlerTables{.waitingPlaces = capacity}) {}

  void Ask(const platform::Endpoint& sender, const std::string& name, std::uint16_t id,
           Time at = kStart) {
    handler.QueryArrived(BuildQuery(id, name), sender, at);
  }
  const relay::RelayCounters& Counts() const { return handler.Counters(); }
  void ExpectEveryQueryAccountedFor() const {
    const relay::RelayCounters& c = Counts();
    EXPECT_EQ(c.queries.Value(), c.hits.Value() + c.answered.Value() + c.timedOut.Value() +
                                     c.tableFull.Value() + c.staleServed.Value() +
                                     c.clientFull.Value() + c.evicted.Value());
  }

  // A small pool: enough routes that a full table never runs short of fresh ones.
  testsupport::RecordingOutput output{16};
  RecordingLog log;
  relay::AnswerCache cache;
  relay::DatagramHandler handler;
};

TEST(FairPlacesInMemory, LighterClientTakesTheBusiestClientsOldestPlace) {
  SmallTable rig(4);
  const platform::Endpoint heavy = From("192.0.2.1");
  const platform::Endpoint light = From("192.0.2.2");
  for (std::uint16_t id = 1; id <= 3; ++id) rig.Ask(heavy, "h" + std::to_string(id), id);
  rig.Ask(light, "l1", 11);
  ASSERT_EQ(rig.handler.PendingCount(), 4u);
  rig.output.TakeUpstream();

  // Full: the light client holds 1 of 4, the heavy one 3. The light one's miss takes the heavy
  // one's oldest place, whose client gets its empty datagram at once.
  rig.Ask(light, "l2", 12);
  EXPECT_EQ(rig.output.TakeAnswers(), std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(rig.Counts().evicted.Value(), 1u);
  EXPECT_EQ(rig.output.TakeUpstream().size(), 1u) << "the light client's miss went upstream";
  // Now 2 and 2: the heavy client's miss finds no one busier than it, and the light one holds
  // as many as anyone: both are turned away.
  rig.Ask(heavy, "h4", 4);
  rig.Ask(light, "l3", 13);
  EXPECT_EQ(rig.output.TakeAnswers(), std::vector<Bytes>(2, Bytes{}));
  EXPECT_EQ(rig.Counts().tableFull.Value(), 2u);
  EXPECT_EQ(rig.Counts().evicted.Value(), 1u);

  // The evicted query's answer is late: it completes nothing and reaches no one.
  rig.handler.CompleteDue(kStart + relay::kAnswerTimeout);
  EXPECT_EQ(rig.output.TakeAnswers(), std::vector<Bytes>(4, Bytes{}));
  EXPECT_EQ(rig.handler.PendingCount(), 0u);
  rig.ExpectEveryQueryAccountedFor();
}

// The place taken may be the last client of the exchange that the lighter client's query would
// have joined: the exchange goes with it, and the query is forwarded on its own.
TEST(FairPlacesInMemory, TakingTheLastPlaceOfTheExchangeToJoinForwardsTheQueryAnew) {
  SmallTable rig(2);
  rig.Ask(From("192.0.2.1"), "shared.example", 1);
  rig.Ask(From("192.0.2.1"), "other.example", 2);
  rig.output.TakeUpstream();
  rig.Ask(From("192.0.2.2"), "shared.example", 3);
  EXPECT_EQ(rig.output.TakeAnswers(), std::vector<Bytes>{Bytes{}});
  const auto sent = rig.output.TakeUpstream();
  ASSERT_EQ(sent.size(), 1u) << "joined an exchange that was forgotten";
  EXPECT_EQ(WithoutId(sent[0].bytes), WithoutId(BuildQuery(3, "shared.example")));
  EXPECT_EQ(rig.Counts().joined.Value(), 0u);

  rig.handler.UpstreamRead(sent[0].socket, BuildAnswer(sent[0].bytes),
                           rig.output.UpstreamEndpoint(), kStart);
  EXPECT_EQ(rig.output.TakeAnswers(),
            std::vector<Bytes>{BuildAnswer(BuildQuery(3, "shared.example"))});
  rig.handler.CompleteAll();
  rig.ExpectEveryQueryAccountedFor();
}

// A flood of distinct names from many sources against an upstream that never answers them
// keeps the table full for seconds. An honest client asking 100 names a second, which its
// upstream answers within 20 ms, gets every one of those answers: its misses find room by
// taking the flooders' oldest places.
TEST(FairPlacesInMemory, HonestClientGetsEveryAnswerWhileManySourcesFloodTheTable) {
  struct Case {
    const char* label;
    int flooders;  ///< /64s sending in turn, 16 queries every millisecond together
  };
  constexpr std::size_t kTable = 4096;
  constexpr int kMilliseconds = 3000;
  constexpr int kFloodPerMillisecond = 16;
  constexpr int kHonestEvery = 10;  // milliseconds: 100 a second
  constexpr auto kUpstreamDelay = std::chrono::milliseconds(20);
  const Case cases[] = {{"16 /64s, one /60", 16}, {"1,000 spoofed /64s", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SmallTable rig(kTable);
    std::vector<platform::Endpoint> flooders;
    for (int f = 0; f < c.flooders; ++f) {
      char address[40];
      std::snprintf(address, sizeof address, "2001:db8:%x:%x00::1", f / 256, f % 256);
      flooders.push_back(From(address));
    }
    const platform::Endpoint honest = From("2001:db8:ffff:1::53");
    struct Due {
      Time at;
      std::size_t socket;
      Bytes answer;
    };
    std::deque<Due> due;  // the honest client's answers, in the order the upstream gives them
    int honestSent = 0;
    int honestAnswered = 0;
    std::uint64_t floodSent = 0;
    bool fullSeen = false;
    for (int ms = 0; ms < kMilliseconds; ++ms) {
      const Time now = kStart + std::chrono::milliseconds(ms);
      for (int i = 0; i < kFloodPerMillisecond; ++i, ++floodSent) {
        rig.Ask(flooders[floodSent % flooders.size()], "f" + std::to_string(floodSent) + ".example",
                static_cast<std::uint16_t>(floodSent), now);
      }
      fullSeen = fullSeen || rig.handler.PendingCount() == kTable;
      if (ms % kHonestEvery == 0) {
        rig.Ask(honest, "honest" + std::to_string(honestSent) + ".example",
                static_cast<std::uint16_t>(honestSent), now);
        ++honestSent;
      }
      for (auto& sent : rig.output.TakeUpstream()) {
        if (sent.bytes.size() > 13 && sent.bytes[13] == 'h')
          due.push_back({now + kUpstreamDelay, sent.socket, BuildAnswer(sent.bytes)});
      }
      while (!due.empty() && due.front().at <= now) {
        rig.handler.UpstreamRead(due.front().socket, due.front().answer,
                                 rig.output.UpstreamEndpoint(), now);
        due.pop_front();
      }
      rig.handler.CompleteDue(now);
      for (const Bytes& answer : rig.output.TakeAnswers()) honestAnswered += !answer.empty();
    }
    EXPECT_TRUE(fullSeen) << "the flood never filled the table";
    EXPECT_GT(rig.Counts().evicted.Value(), 0u);
    // The last few are still on their way at the end.
    EXPECT_GE(honestAnswered, honestSent - 2) << "of " << honestSent << " honest queries";
    EXPECT_EQ(honestAnswered + static_cast<int>(due.size()), honestSent)
        << "an honest query was turned away";
    rig.handler.CompleteAll();
    rig.ExpectEveryQueryAccountedFor();
  }
}

}  // namespace
}  // namespace relaytest
