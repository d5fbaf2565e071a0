// The relay over IPv6 on ::1 and over both families at once: the listener, the upstream and the
// answer endpoint each on either family, an empty listen address taking queries of both, forged
// answers dropped as over IPv4, and an upstream whose address changes family while it runs.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RelayFixture.h"

namespace relaytest {
namespace {

/// The relay's tests on ::1; skipped where the machine has no IPv6 loopback.
class RelayIpv6 : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HasIpv6Loopback())
      GTEST_SKIP() << "no IPv6 loopback here: no socket can be bound to ::1";
  }
};
using RelayIpv6Forgery = RelayIpv6;
using RelayUpstreamChangesFamily = RelayIpv6;

/// One family as a test writes it in a setting, and the loopback address that setting means.
struct Family {
  const char* name;
  const char* text;
  platform::IpAddress address;
};
const Family kIpv4{"IPv4", "127.0.0.1", kLoopback};
const Family kIpv6{"IPv6", "::1", kIpv6Loopback};

TEST_F(RelayIpv6, EveryMixOfFamiliesRelaysAMissAndServesTheHit) {
  for (const Family& listen : {kIpv4, kIpv6}) {
    for (const Family& up : {kIpv4, kIpv6}) {
      for (const Family& out : {kIpv4, kIpv6}) {
        SCOPED_TRACE(testing::Message() << "listen " << listen.name << ", upstream " << up.name
                                        << ", answers " << out.name);
        RelayRig rig(
            {.upstreamHost = up.text, .listenAddress = listen.text, .answerHost = out.text});
        EXPECT_EQ(rig.listen.address, listen.address);

        const Bytes miss = BuildQuery(0x1a2b, "mixed.example");
        rig.Send(miss);
        platform::Endpoint from;
        const auto answer = ReceiveWithin(rig.answers.Socket(), 3000ms, &from);
        ASSERT_TRUE(answer) << "the miss was not answered";
        EXPECT_EQ(*answer, BuildAnswer(miss));
        EXPECT_EQ(from, rig.answer.Socket().LocalEndpoint()) << "not from the answer socket";
        EXPECT_EQ(from.address, out.address);

        ASSERT_EQ(rig.fake.QueryCount(), 1u);
        const FakeUpstream::Query forwarded = rig.fake.Queries()[0];
        EXPECT_EQ(WithoutId(forwarded.bytes), WithoutId(miss));
        EXPECT_EQ(forwarded.source.address, up.address);
        EXPECT_TRUE(rig.PoolSocketOf(forwarded.source))
            << forwarded.source << " is none of the pool's sockets";

        // The same question with another ID: from the cache, with its own ID.
        const Bytes again = BuildQuery(0x3c4d, "mixed.example");
        const auto hit = rig.Ask(again);
        ASSERT_TRUE(hit) << "the hit was not answered";
        EXPECT_EQ(*hit, BuildAnswer(again));
        EXPECT_EQ(rig.fake.QueryCount(), 1u) << "the hit went upstream";
        ASSERT_TRUE(rig.log.WaitForLines(2));
        EXPECT_EQ(rig.log.Lines(),
                  (std::vector<std::string>{"mixed.example", "Cache Hit mixed.example"}));
        EXPECT_EQ(rig.handler.Counters().unmatched.Value(), 0u);
      }
    }
  }
}

TEST_F(RelayIpv6, EmptyListenAddressTakesQueriesOverBothFamiliesOnOnePort) {
  RelayRig rig({.listenAddress = ""});
  const platform::Endpoint bound = rig.listener.LocalEndpoint();
  EXPECT_EQ(bound.address, platform::IpAddress::Ipv6Any());
  platform::UdpSocket overIpv4 = BoundTo({kLoopback, 0});
  platform::UdpSocket overIpv6 = BoundTo({kIpv6Loopback, 0});
  // Only the listener could send them anything: no other program's datagram reaches them.
  overIpv4.Connect({kLoopback, bound.port});
  overIpv6.Connect({kIpv6Loopback, bound.port});

  // One socket and one cache: a question asked over one family is a hit over the other.
  struct Step {
    const char* what;
    platform::UdpSocket* from;
    platform::IpAddress to;
    Bytes query;
    std::size_t upstreamQueries;  ///< how many the upstream has had after it
  };
  const Step steps[] = {
      {"a miss over IPv4", &overIpv4, kLoopback, BuildQuery(0x0401, "four.example"), 1},
      {"its hit over IPv6", &overIpv6, kIpv6Loopback, BuildQuery(0x0601, "four.example"), 1},
      {"a miss over IPv6", &overIpv6, kIpv6Loopback, BuildQuery(0x0602, "six.example"), 2},
      {"its hit over IPv4", &overIpv4, kLoopback, BuildQuery(0x0402, "six.example"), 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.from->SendTo({step.to, bound.port}, step.query);
    const auto answer = rig.answers.Receive();
    ASSERT_TRUE(answer) << "not answered";
    EXPECT_EQ(*answer, BuildAnswer(step.query));
    EXPECT_EQ(rig.fake.QueryCount(), step.upstreamQueries);
  }
  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.queries.Value(), 4u);
  EXPECT_EQ(c.hits.Value(), 2u);
  // Answers go to the answer endpoint only, over either family.
  EXPECT_FALSE(ReceiveWithin(overIpv4, 100ms)) << "an answer went back to the IPv4 client";
  EXPECT_FALSE(ReceiveWithin(overIpv6, 100ms)) << "an answer went back to the IPv6 client";
}

TEST_F(RelayIpv6Forgery, ForgedAnswersToAnIpv6UpstreamAreDroppedAndNeverCached) {
  constexpr std::uint16_t kClientId = 0x5555;
  const Bytes query = BuildQuery(kClientId, "forged6.example");
  const RelayRig::Options options{.responder = FakeUpstream::Silent,
                                  .upstreamHost = "::1",
                                  .listenAddress = "::1",
                                  .answerHost = "::1"};
  // A rig whose upstream's port is free on 127.0.0.1 too, for the forger there, and whose ID
  // for the query is not the client's (1 in 65,536), which would make that forgery the answer.
  std::optional<RelayRig> rig;
  std::optional<platform::UdpSocket> upstreamPortOnIpv4;
  std::optional<FakeUpstream::Query> forwarded;
  for (int attempt = 0; attempt < 5 && !forwarded; ++attempt) {
    upstreamPortOnIpv4.reset();
    rig.emplace(options);
    try {
      upstreamPortOnIpv4 = BoundTo({kLoopback, rig->fake.Port()});
    } catch (const platform::UdpError&) {
      continue;  // taken there by another socket: another rig
    }
    rig->Send(query);
    ASSERT_TRUE(rig->fake.WaitForQueries(1));
    if (const FakeUpstream::Query q = rig->fake.Queries()[0]; IdOf(q.bytes) != kClientId)
      forwarded = q;
  }
  ASSERT_TRUE(forwarded) << "no rig with the upstream's port free on 127.0.0.1 in 5 tries";
  ASSERT_EQ(forwarded->source.address, kIpv6Loopback);
  ASSERT_TRUE(rig->PoolSocketOf(forwarded->source));
  const platform::Endpoint otherSocket = rig->OtherPoolSocketThan(forwarded->source);

  // From the upstream itself, so they reach the relay: the relay's ID on another pool socket,
  // and the client's own ID on the right one.
  rig->fake.SendFrom(otherSocket, BuildAnswer(forwarded->bytes, 61));
  rig->fake.SendFrom(forwarded->source, BuildAnswer(query, 62));

  // From elsewhere, with the relay's ID and the question: the connected pool socket never takes
  // them. 127.0.0.1 on the upstream's port would reach a dual-stack socket bound to every
  // address, as the IPv4-mapped ::ffff:127.0.0.1.
  const Bytes forged = BuildAnswer(forwarded->bytes, 63);
  EXPECT_TRUE(AnswersAsAClosedPort(kIpv6Loopback, forwarded->source, forged))
      << "another port of ::1 reached the pool socket the query left from";
  EXPECT_TRUE(AnswersAsAClosedPort(kIpv6Loopback, otherSocket, forged))
      << "another port of ::1 reached another pool socket";
  EXPECT_TRUE(
      AnswersAsAClosedPort(*upstreamPortOnIpv4, {kLoopback, forwarded->source.port}, forged))
      << "127.0.0.1 on the upstream's port reached the pool socket's port";

  const relay::RelayCounters& c = rig->handler.Counters();
  EXPECT_TRUE(WaitUntil([&] { return c.unmatched.Value() == 2; }))
      << c.unmatched.Value() << " datagrams counted unmatched, not the 2 forgeries that arrived";

  rig->fake.SendFrom(forwarded->source, BuildAnswer(forwarded->bytes));
  const auto relayed = rig->answers.Receive();
  ASSERT_TRUE(relayed) << "the upstream's own answer was not relayed";
  EXPECT_EQ(*relayed, BuildAnswer(query)) << "the first datagram relayed is not the answer";

  // What the cache serves is the upstream's answer, not a forgery.
  const Bytes again = BuildQuery(0x6666, "forged6.example");
  EXPECT_EQ(rig->Ask(again), BuildAnswer(again));
  EXPECT_EQ(rig->fake.QueryCount(), 1u);
  EXPECT_FALSE(rig->answers.Receive(200ms)) << "a forgery was relayed late";
  EXPECT_EQ(c.unmatched.Value(), 2u);
  EXPECT_EQ(c.receiveFailed.Value(), 0u);
  EXPECT_EQ(c.hits.Value(), 1u);
}

/// Fake upstreams on 127.0.0.1 and ::1 at one port number, as one host with an address of each
/// family serves the setting's one port; false when no port was free on both in 20 tries.
bool UpstreamsOnOnePort(std::optional<FakeUpstream>& ipv4, std::optional<FakeUpstream>& ipv6) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    ipv6.reset();
    ipv4.emplace();
    try {
      ipv6.emplace(FakeUpstream::Answer, 0ms, platform::Endpoint{kIpv6Loopback, ipv4->Port()});
      return true;
    } catch (const platform::UdpError&) {
      // Taken on ::1 by another socket: another port.
    }
  }
  return false;
}

std::string Numbered(std::string_view prefix, int number) {
  std::string name(prefix);
  name += std::to_string(number);
  name += ".example";
  return name;
}

TEST_F(RelayUpstreamChangesFamily, PoolFollowsTheUpstreamToIpv6AndBack) {
  std::optional<FakeUpstream> ipv4, ipv6;
  ASSERT_TRUE(UpstreamsOnOnePort(ipv4, ipv6)) << "no port free on both 127.0.0.1 and ::1";
  const std::uint16_t port = ipv4->Port();
  // Which family the resolver answers with; shared with the lookup thread.
  auto useIpv6 = std::make_shared<std::atomic<bool>>(false);
  RelayRig rig({.upstreamHost = "upstream.test",
                .lookUp = [useIpv6](std::string_view) -> std::optional<platform::IpAddress> {
                  return useIpv6->load() ? kIpv6Loopback : kLoopback;
                },
                .upstreamPort = port});
  // They take only what the relay's pool sends: its sockets draw new ports as they move.
  ipv4->ExpectFrom([&rig] { return rig.PoolSockets(0); });
  ipv6->ExpectFrom([&rig] { return rig.PoolSockets(0); });

  constexpr int kQueries = 4;  // so that several of the pool's sockets are used
  const struct {
    const char* what;
    FakeUpstream* upstream;
    FakeUpstream* former;
    platform::IpAddress address;
  } phases[] = {
      {"at 127.0.0.1", &*ipv4, &*ipv6, kLoopback},
      {"moved to ::1", &*ipv6, &*ipv4, kIpv6Loopback},
      {"back at 127.0.0.1", &*ipv4, &*ipv6, kLoopback},
  };
  int id = 0;
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.what);
    useIpv6->store(phase.address == kIpv6Loopback);
    const platform::Endpoint to{phase.address, port};
    ASSERT_TRUE(WaitUntil([&] { return rig.upstream.Endpoint() == to; }, 5000ms))
        << "the lookup's address was not taken up";
    const std::size_t before = phase.upstream->QueryCount();
    const std::size_t formerBefore = phase.former->QueryCount();

    for (int i = 0; i < kQueries; ++i) {
      ++id;
      const Bytes query = BuildQuery(static_cast<std::uint16_t>(id), Numbered("family", id));
      ASSERT_EQ(rig.Ask(query), BuildAnswer(query)) << "query " << id;
    }
    const std::vector<FakeUpstream::Query> queries = phase.upstream->Queries();
    ASSERT_EQ(queries.size(), before + kQueries) << "the queries did not reach " << to;
    EXPECT_EQ(phase.former->QueryCount(), formerBefore) << "a query went to the former address";
    for (std::size_t i = before; i < queries.size(); ++i) {
      EXPECT_EQ(queries[i].source.address, phase.address);
      EXPECT_TRUE(rig.PoolSocketOf(queries[i].source))
          << queries[i].source << " is none of the pool's sockets";
    }

    // Every socket of the pool connected to the new address: its own address is the one that
    // routes there, and a stranger there finds its port closed.
    for (std::size_t i = 0; i < rig.upstream.SocketCount(); ++i) {
      EXPECT_EQ(rig.upstream.Socket(i).LocalEndpoint().address, phase.address) << "socket " << i;
    }
    const FakeUpstream::Query& last = queries.back();
    EXPECT_TRUE(AnswersAsAClosedPort(phase.address, last.source, BuildAnswer(last.bytes, 70)))
        << "a stranger on " << phase.address << " reached the pool socket " << last.source;
  }
  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.unmatched.Value(), 0u);
  EXPECT_EQ(c.sendFailed.Value(), 0u);
  EXPECT_EQ(c.timedOut.Value(), 0u);
}

}  // namespace
}  // namespace relaytest
