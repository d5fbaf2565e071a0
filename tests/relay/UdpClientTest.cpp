// The UDP client on loopback: a send that cannot go is a refusal it gives back, never an
// exception, and held sends leave together, in the order they were given.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "RelayFixture.h"

namespace relaytest {
namespace {

using relay::SendRefusal;

std::optional<std::uint32_t> NeverResolves(std::string_view) { return std::nullopt; }

TEST(RelayUdpClient, RefusalsAreResultsNotExceptions) {
  AnswerEndpoint peer;
  relay::UdpClient client({"127.0.0.1", peer.Port()});
  EXPECT_EQ(client.Send(BuildQuery(1, "a.example")).refusal, SendRefusal::kInactive);

  client.Activate();
  const relay::SendResult sent = client.Send(BuildQuery(2, "a.example"));
  ASSERT_TRUE(sent.Sent());
  EXPECT_EQ(sent.to, (platform::Ipv4Endpoint{kLoopback, peer.Port()}));
  EXPECT_EQ(peer.Receive(), BuildQuery(2, "a.example"));

  // Larger than any UDP datagram over IPv4: the system refuses it at once.
  EXPECT_EQ(client.Send(Bytes(70000, 1)).refusal, SendRefusal::kSystem);
  EXPECT_EQ(client.DroppedCount(), 0u) << "refused at once is not dropped from the queue";

  relay::UdpClient unresolved({"upstream.invalid", peer.Port()}, 1, NeverResolves);
  unresolved.Activate();
  EXPECT_FALSE(unresolved.Endpoint());
  EXPECT_EQ(unresolved.Send(BuildQuery(3, "a.example")).refusal, SendRefusal::kUnresolved);
  EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(50)));
}

TEST(RelayUdpClient, HeldSendsLeaveTogetherInOrderFromTheirSockets) {
  AnswerEndpoint peer;
  relay::UdpClient client({"LOCALHOST", peer.Port()}, 4);
  client.Activate();
  client.HoldSends();
  for (std::uint16_t id = 0; id < 10; ++id)
    ASSERT_TRUE(client.Send(BuildQuery(id, "h"), id % 4).Sent());
  EXPECT_EQ(client.QueuedCount(), 10u);
  EXPECT_EQ(client.WaitingSocket(), 0u);
  EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(20))) << "nothing leaves while held";

  client.ReleaseSends();
  EXPECT_EQ(client.QueuedCount(), 0u);
  for (std::uint16_t id = 0; id < 10; ++id) {
    platform::Ipv4Endpoint source;
    const auto got = ReceiveWithin(peer.Socket(), std::chrono::milliseconds(3000), &source);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(IdOf(*got), id);
    EXPECT_EQ(source.port, client.Socket(id % 4).LocalEndpoint().port);
  }
}

}  // namespace
}  // namespace relaytest
