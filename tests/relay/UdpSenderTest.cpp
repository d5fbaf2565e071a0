// The UDP client on loopback: a send that cannot go is a refusal it gives back, never an
// exception, held sends leave together, in the order they were given, and the pool is connected
// to the endpoint, its ports closed to everyone else.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "RelayFixture.h"

namespace relaytest {
namespace {

using relay::SendRefusal;

std::optional<platform::IpAddress> NeverResolves(std::string_view) { return std::nullopt; }

TEST(RelayUdpSender, RefusalsAreResultsNotExceptions) {
  AnswerEndpoint peer;
  relay::UdpSender client({"127.0.0.1", peer.Port()});
  EXPECT_EQ(client.Send(BuildQuery(1, "a.example")).refusal, SendRefusal::kInactive);

  client.Activate();
  peer.ExpectFrom(client.Socket().LocalEndpoint());
  const relay::SendResult sent = client.Send(BuildQuery(2, "a.example"));
  ASSERT_TRUE(sent.Sent());
  EXPECT_EQ(sent.to, (platform::Endpoint{kLoopback, peer.Port()}));
  EXPECT_EQ(peer.Receive(), BuildQuery(2, "a.example"));

  // Larger than any UDP datagram over IPv4: the system refuses it at once.
  EXPECT_EQ(client.Send(Bytes(70000, 1)).refusal, SendRefusal::kSystem);
  EXPECT_EQ(client.DroppedCount(), 0u) << "refused at once is not dropped from the queue";

  relay::UdpSender unresolved({"upstream.invalid", peer.Port()}, 1, NeverResolves);
  unresolved.Activate();
  EXPECT_FALSE(unresolved.Endpoint());
  EXPECT_EQ(unresolved.Send(BuildQuery(3, "a.example")).refusal, SendRefusal::kUnresolved);
  EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(50)));
}

TEST(RelayUdpSender, HeldSendsLeaveTogetherInOrderFromTheirSockets) {
  AnswerEndpoint peer;
  relay::UdpSender client({"LOCALHOST", peer.Port()}, 4);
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
    // From the client's four sockets alone: another program's datagram is no send of theirs.
    platform::Endpoint source;
    std::optional<Bytes> got;
    const auto fromClient = [&] {
      for (std::size_t i = 0; i < client.SocketCount(); ++i) {
        if (client.Socket(i).LocalEndpoint().port == source.port) return true;
      }
      return false;
    };
    do {
      got = ReceiveWithin(peer.Socket(), std::chrono::milliseconds(3000), &source);
    } while (got && !fromClient());
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(IdOf(*got), id);
    EXPECT_EQ(source.port, client.Socket(id % 4).LocalEndpoint().port);
  }
}

TEST(RelayUdpSender, PoolHasNoPortUntilTheEndpointIsKnownAndIsThenConnectedToIt) {
  AnswerEndpoint peer;
  auto known = std::make_shared<std::atomic<bool>>(false);
  relay::UdpSender client({"upstream.test", peer.Port()}, 4,
                          [known](std::string_view) -> std::optional<platform::IpAddress> {
                            if (!*known) return std::nullopt;
                            return kLoopback;
                          });
  client.Activate();
  // No port, so nothing can reach a socket, while there is no peer to connect it to.
  for (std::size_t i = 0; i < client.SocketCount(); ++i)
    EXPECT_EQ(client.Socket(i).LocalEndpoint().port, 0) << i;
  EXPECT_EQ(client.Send(BuildQuery(1, "a.example")).refusal, SendRefusal::kUnresolved);

  *known = true;
  ASSERT_TRUE(WaitUntil([&] { return client.Endpoint().has_value(); }));
  ASSERT_TRUE(client.Send(BuildQuery(2, "a.example"), 3).Sent());
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < client.SocketCount(); ++i) {
    EXPECT_EQ(client.Socket(i).Peer(), (platform::Endpoint{kLoopback, peer.Port()})) << i;
    ports.insert(client.Socket(i).LocalEndpoint().port);
  }
  EXPECT_EQ(ports.size(), client.SocketCount()) << "each socket has a port of its own";
  EXPECT_FALSE(ports.count(0));
  peer.ExpectFrom(client.Socket(3).LocalEndpoint());
  EXPECT_EQ(peer.Receive(), BuildQuery(2, "a.example"));
}

TEST(RelayUdpSender, EndpointTheSystemWillNotConnectToIsRefusedAndOpensNoPort) {
  // A broadcast address, which the client's sockets may not send to.
  relay::UdpSender client({"127.255.255.255", 5353}, 2);
  client.Activate();
  for (std::size_t socket = 0; socket < client.SocketCount(); ++socket) {
    SCOPED_TRACE(socket);
    EXPECT_EQ(client.Send(BuildQuery(1, "a.example"), socket).refusal, SendRefusal::kSystem);
    EXPECT_FALSE(client.Socket(socket).Peer());
    EXPECT_EQ(client.Socket(socket).LocalEndpoint().port, 0) << "a port open to anyone";
  }
}

TEST(RelayUdpSender, SendMeetingAClosedPortsReportIsTriedOnceMoreAndCounted) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "at once");
    std::optional<platform::UdpSocket> peer = BoundBelowEphemeralPorts();
    const platform::Endpoint at = peer->LocalEndpoint();
    relay::UdpSender client({"127.0.0.1", at.port});
    client.Activate();
    peer.reset();
    ASSERT_TRUE(client.Send(BuildQuery(1, "away.example")).Sent());
    // The closed port's report, queued on the socket until its next call.
    platform::UdpSocket* sockets[] = {&client.Socket()};
    platform::UdpWaiter waiter(sockets);
    ASSERT_EQ(waiter.Wait(2000), 1u) << "no port-unreachable report";

    peer.emplace();
    peer->Bind(at);
    peer->Connect(client.Socket().LocalEndpoint());
    if (held) client.HoldSends();
    ASSERT_TRUE(client.Send(BuildQuery(2, "back.example")).Sent());
    if (held) client.ReleaseSends();
    EXPECT_EQ(client.RetriedCount(), 1u);
    EXPECT_EQ(client.DroppedCount(), 0u);
    EXPECT_EQ(ReceiveWithin(*peer, 3000ms), BuildQuery(2, "back.example"));
  }
}

}  // namespace
}  // namespace relaytest
