// The rig's peers checked on their own against a stranger: a socket of another program (a test
// of another run on the same machine, sending to what it takes for a port of its own) that sends
// to the answer endpoint's or the fake upstream's port. Its datagram is never read as the
// relay's, whether it came before the peer was named or after, and it never shifts what comes
// next.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "relay/RelayFixture.h"

namespace relaytest {
namespace {

// What the stranger of the failure that led to these tests sent.
const Bytes kJunk = {0x00, 0x01, 'j', 'u', 'n', 'k'};

struct StrangerCase {
  const char* name;
  bool beforeThePeerIsNamed;  // else after
  friend void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }
};

class RelayRigPeersTest : public testing::TestWithParam<StrangerCase> {};

// The answer endpoint reads the peer's three datagrams in order, and nothing after them: the
// stranger's, queued before the peer was named, is skipped and counted; after, the system drops
// it, since the endpoint is connected to the peer.
TEST_P(RelayRigPeersTest, AnswerEndpointReadsOnlyThePeersDatagrams) {
  AnswerEndpoint answers;
  platform::UdpSocket peer = BoundToLoopback();
  platform::UdpSocket stranger = BoundToLoopback();
  if (GetParam().beforeThePeerIsNamed) {
    stranger.SendTo(answers.LocalEndpoint(), kJunk);
    ASSERT_TRUE(SomethingQueuedWithin(answers.Socket(), 2000ms)) << "the stranger's did not come";
    answers.ExpectFrom(peer.LocalEndpoint());
  } else {
    answers.ExpectFrom(peer.LocalEndpoint());
    stranger.SendTo(answers.LocalEndpoint(), kJunk);
  }
  const std::vector<Bytes> sent = {BuildAnswer(BuildQuery(1, "one.example")), Bytes{},
                                   BuildAnswer(BuildQuery(3, "three.example"))};
  for (const Bytes& datagram : sent) peer.SendTo(answers.LocalEndpoint(), datagram);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(answers.Receive(), sent[i]) << "datagram " << i << answers.StrangersNote();
  }
  EXPECT_FALSE(answers.Receive(100ms)) << "a datagram more than the peer sent";
  EXPECT_EQ(answers.Strangers(), GetParam().beforeThePeerIsNamed ? 1u : 0u);
}

// The fake upstream neither records nor answers the stranger's query, and counts it; the peer's
// query is recorded and answered as ever.
TEST_P(RelayRigPeersTest, FakeUpstreamTakesOnlyThePeersQueries) {
  FakeUpstream fake;
  platform::UdpSocket peer = BoundToLoopback();
  platform::UdpSocket stranger = BoundToLoopback();
  const Bytes strangers = BuildQuery(0x5151, "stranger.example");
  if (GetParam().beforeThePeerIsNamed) {
    stranger.SendTo(fake.LocalEndpoint(), strangers);
    ASSERT_TRUE(WaitUntil([&] { return fake.QueryCount() == 1; })) << "the stranger's did not come";
    fake.ExpectFrom({peer.LocalEndpoint()});
  } else {
    fake.ExpectFrom({peer.LocalEndpoint()});
    stranger.SendTo(fake.LocalEndpoint(), strangers);
    ASSERT_TRUE(WaitUntil([&] { return fake.Strangers() == 1; })) << "the stranger's did not come";
  }
  const Bytes query = BuildQuery(0x6161, "peer.example");
  peer.SendTo(fake.LocalEndpoint(), query);
  EXPECT_EQ(ReceiveWithin(peer, 3000ms), BuildAnswer(query));
  EXPECT_EQ(fake.QueryBytes(), std::vector<Bytes>{query}) << fake.StrangersNote();
  EXPECT_EQ(fake.Strangers(), 1u);
  if (!GetParam().beforeThePeerIsNamed) {
    EXPECT_FALSE(ReceiveWithin(stranger, 100ms)) << "the stranger was answered";
  }
}

INSTANTIATE_TEST_SUITE_P(Strangers, RelayRigPeersTest,
                         testing::Values(StrangerCase{"BeforeThePeerIsNamed", true},
                                         StrangerCase{"AfterThePeerIsNamed", false}),
                         [](const testing::TestParamInfo<StrangerCase>& param) {
                           return std::string(param.param.name);
                         });

// Wired into the rig: a stranger's junk at both peers' ports changes nothing of what the test
// reads. This is the failure that led here: the junk taken as an answer, every answer after it
// read one late.
TEST(RelayRigPeers, StrangersAtTheRigsPortsShiftNoAnswer) {
  RelayRig rig;
  platform::UdpSocket stranger = BoundToLoopback();
  stranger.SendTo(rig.answers.LocalEndpoint(), kJunk);
  stranger.SendTo(rig.fake.LocalEndpoint(), kJunk);
  ASSERT_TRUE(WaitUntil([&] { return rig.fake.Strangers() == 1; }))
      << "the stranger's did not come";
  for (std::uint16_t id = 1; id <= 3; ++id) {
    const Bytes query = BuildQuery(id, "rig" + std::to_string(id) + ".example");
    EXPECT_EQ(rig.Ask(query), BuildAnswer(query)) << "query " << id << rig.answers.StrangersNote();
  }
  EXPECT_EQ(rig.fake.QueryCount(), 3u);
}

}  // namespace
}  // namespace relaytest
