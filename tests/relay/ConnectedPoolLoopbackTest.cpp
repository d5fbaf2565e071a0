// The relay's sockets on loopback are connected to their one peer: a stranger's datagram never
// reaches the relay and finds a closed port, a peer that closed its port for a moment is served
// again at once when it is back, and the pool follows the upstream to a new address.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "RelayFixture.h"

namespace relaytest {
namespace {

constexpr platform::IpAddress kOtherLoopback = platform::IpAddress::Ipv4(0x7f000002);
constexpr platform::IpAddress kStrangerAddress = platform::IpAddress::Ipv4(0x7f000009);

/// Takes the next query from `rig`'s pool at `upstream` and answers it as the fake upstream
/// does; returns it.
std::optional<Bytes> AnswerNextQuery(RelayRig& rig, platform::UdpSocket& upstream) {
  platform::Endpoint from;
  auto query = rig.ReceiveFromPool(upstream, 3000ms, &from);
  if (query) upstream.SendTo(from, BuildAnswer(*query));
  return query;
}

TEST(RelayConnectedPool, StrangersDatagramsNeverReachThePoolOrTheAnswerSocket) {
  RelayRig rig({.responder = FakeUpstream::Silent});
  const Bytes query = BuildQuery(0x5151, "stranger.example");
  rig.Send(query);
  ASSERT_TRUE(rig.fake.WaitForQueries(1));
  const FakeUpstream::Query forwarded = rig.fake.Queries()[0];
  ASSERT_TRUE(rig.PoolSocketOf(forwarded.source));
  const platform::Endpoint otherPoolSocket = rig.OtherPoolSocketThan(forwarded.source);
  const platform::Endpoint answerSocket{kLoopback, rig.answer.Socket().LocalEndpoint().port};
  ASSERT_NE(answerSocket.port, 0);

  // The relay's own ID and the question: only where it comes from tells it from the answer.
  const Bytes forged = BuildAnswer(forwarded.bytes, 66);
  struct Target {
    const char* what;
    platform::Endpoint port;
  };
  struct Sender {
    const char* what;
    platform::IpAddress address;
  };
  for (const Target& target : {Target{"the pool socket the query left from", forwarded.source},
                               Target{"another pool socket", otherPoolSocket},
                               Target{"the answer socket", answerSocket}}) {
    for (const Sender& sender :
         {Sender{"another port", kLoopback}, Sender{"another address", kStrangerAddress}}) {
      SCOPED_TRACE(testing::Message() << target.what << " from " << sender.what);
      EXPECT_TRUE(AnswersAsAClosedPort(sender.address, target.port, forged))
          << "the port answered as an open one";
    }
  }
  EXPECT_FALSE(rig.answers.Receive(200ms)) << "a stranger's datagram was relayed";
  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.unmatched.Value(), 0u) << "a stranger's datagram reached the relay";
  EXPECT_EQ(c.receiveFailed.Value(), 0u);
  EXPECT_EQ(c.queries.Value(), 1u);
  EXPECT_EQ(rig.fake.QueryCount(), 1u);

  // The upstream itself still gets through.
  rig.fake.SendFrom(forwarded.source, BuildAnswer(forwarded.bytes, 67));
  const auto relayed = rig.answers.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, WithId(BuildAnswer(forwarded.bytes, 67), 0x5151));
}

// One pool socket, so that every query leaves from the socket that learnt of the closed port.
TEST(RelayConnectedPool, FirstQueryAfterTheUpstreamIsBackIsAnswered) {
  std::optional<platform::UdpSocket> upstream = BoundBelowEphemeralPorts();
  const platform::Endpoint at = upstream->LocalEndpoint();
  RelayRig rig({.upstreamSockets = 1, .upstreamPort = at.port});
  const Bytes before = BuildQuery(1, "before.example");
  rig.Send(before);
  ASSERT_TRUE(AnswerNextQuery(rig, *upstream));
  EXPECT_EQ(rig.answers.Receive(), BuildAnswer(before));

  upstream.reset();
  const auto empty = rig.Ask(BuildQuery(2, "away.example"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty()) << "the query sent to the closed port timed out";

  upstream.emplace();
  upstream->Bind(at);
  const Bytes back = BuildQuery(3, "back.example");
  rig.Send(back);
  const auto forwarded = AnswerNextQuery(rig, *upstream);
  ASSERT_TRUE(forwarded) << "the first query after the upstream came back was lost";
  EXPECT_EQ(WithoutId(*forwarded), WithoutId(back));
  EXPECT_EQ(rig.answers.Receive(), BuildAnswer(back));
  // The relay thread reads the closed port's report off the socket as soon as it comes, so the
  // send after it meets none here (the client test has one that does); reading it is no
  // failure.
  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.receiveFailed.Value(), 0u);
  EXPECT_EQ(c.sendFailed.Value(), 0u);
  EXPECT_EQ(c.handlingFailed.Value(), 0u);
}

// The answer socket is never read, so the report of a closed answer port waits there for the
// next answer, which goes on the second try.
TEST(RelayConnectedPool, FirstAnswerAfterTheAnswerEndpointIsBackArrives) {
  std::optional<platform::UdpSocket> endpoint = BoundBelowEphemeralPorts();
  const platform::Endpoint at = endpoint->LocalEndpoint();
  RelayRig rig({.answerPort = at.port});
  endpoint->Connect(rig.AnswerSocket());
  const Bytes before = BuildQuery(1, "before.example");
  rig.Send(before);
  EXPECT_EQ(ReceiveWithin(*endpoint, 3000ms), BuildAnswer(before));

  endpoint.reset();
  rig.Send(BuildQuery(2, "away.example"));
  ASSERT_TRUE(rig.fake.WaitForQueries(2));
  ASSERT_TRUE(SomethingQueuedWithin(rig.answer.Socket(), 2000ms))
      << "no port-unreachable report for the answer sent to the closed port";

  endpoint.emplace();
  endpoint->Bind(at);
  endpoint->Connect(rig.AnswerSocket());
  const Bytes back = BuildQuery(3, "back.example");
  rig.Send(back);
  EXPECT_EQ(ReceiveWithin(*endpoint, 3000ms), BuildAnswer(back))
      << "the first answer after the answer endpoint came back was lost";
  // Counted by the relay thread just after the send, which may be after the answer arrived.
  EXPECT_TRUE(WaitUntil([&] { return rig.answer.RetriedCount() == 1; }))
      << rig.answer.RetriedCount() << " sends tried once more";
  EXPECT_EQ(rig.handler.Counters().sendFailed.Value(), 0u);
  EXPECT_EQ(rig.answer.DroppedCount(), 0u);
}

TEST(RelayConnectedPool, PoolFollowsTheUpstreamToItsNewAddress) {
  // The host's address as the resolver tells it; shared with the lookup thread.
  auto address = std::make_shared<std::atomic<std::uint32_t>>(kLoopback.Ipv4Bits());
  RelayRig rig({.upstreamHost = "upstream.test",
                .lookUp = [address](std::string_view) -> std::optional<platform::IpAddress> {
                  return platform::IpAddress::Ipv4(address->load());
                }});
  ASSERT_TRUE(WaitUntil([&] { return rig.upstream.Endpoint().has_value(); }));
  const Bytes first = BuildQuery(1, "first.example");
  EXPECT_EQ(rig.Ask(first), BuildAnswer(first));

  // The upstream moves to 127.0.0.2, on the same port.
  platform::UdpSocket moved;
  moved.Bind({kOtherLoopback, rig.fake.Port()});
  address->store(kOtherLoopback.Ipv4Bits());
  ASSERT_TRUE(
      WaitUntil([&] { return rig.upstream.Endpoint()->address == kOtherLoopback; }, 5000ms));

  const Bytes second = BuildQuery(2, "second.example");
  rig.Send(second);
  platform::Endpoint from;
  const auto forwarded = rig.ReceiveFromPool(moved, 3000ms, &from);
  ASSERT_TRUE(forwarded) << "the query did not follow the upstream";
  EXPECT_EQ(WithoutId(*forwarded), WithoutId(second));
  // The old address is a stranger now: even its answer with the relay's ID never arrives.
  rig.fake.SendFrom(from, BuildAnswer(*forwarded, 70));
  EXPECT_FALSE(rig.answers.Receive(200ms)) << "the old address's answer was taken";

  moved.SendTo(from, BuildAnswer(*forwarded, 71));
  EXPECT_EQ(rig.answers.Receive(), WithId(BuildAnswer(*forwarded, 71), 2));
  EXPECT_EQ(rig.fake.QueryCount(), 1u);
  EXPECT_EQ(rig.handler.Counters().unmatched.Value(), 0u);
}

}  // namespace
}  // namespace relaytest
