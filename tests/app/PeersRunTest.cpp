// The executable tests' peers against a stranger: a socket of another program (a test of
// another run on the same machine, sending to what it takes for a port of its own) that sends
// junk to the answer endpoint's, the upstream's and the client's ports of a service run. Its
// datagrams are never read as the relay's, before the run starts or while it relays.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/ExecutableFixture.h"
#include "app/ProcessSockets.h"
#include "platform/Udp.h"
#include "relay/forward/UpstreamLimits.h"
#include "support/Loopback.h"

namespace e2e {
namespace {

// What the stranger of the failure that led to these tests sent.
const Bytes kJunk = {0x00, 0x01, 'j', 'u', 'n', 'k'};

struct StrangerCase {
  const char* name;
  bool beforeTheStart;  // else once the run relays
  friend void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutablePeersTest : public testing::TestWithParam<StrangerCase> {};

// Every answer is the one to its own query, in order, the upstream records the relay's queries
// alone, and nothing reaches the client: junk that came before the start is skipped and counted,
// junk after it is dropped by the system at the connected answer endpoint and client, and left
// out and counted at the upstream.
TEST_P(ExecutablePeersTest, StrangersJunkShiftsNoAnswerAndNoQuery) {
  ServiceRun run;
  const UdpPeer stranger;
  const auto sendJunk = [&] {
    for (const std::uint16_t port :
         {run.Answers().Port(), run.Upstream().Port(), run.Client().Port()})
      ASSERT_TRUE(stranger.SendTo(port, kJunk));
  };
  if (GetParam().beforeTheStart) sendJunk();
  ASSERT_TRUE(run.Start());
  if (!GetParam().beforeTheStart) sendJunk();
  ASSERT_TRUE(WaitUntil([&] { return run.Upstream().Strangers() == 1; }))
      << "the junk did not reach the upstream";

  for (std::uint16_t id = 0x5a01; id <= 0x5a03; ++id) {
    const Bytes query = BuildQuery(id, "peer-" + std::to_string(id) + ".example");
    ASSERT_TRUE(run.Query(query));
    EXPECT_EQ(run.Answers().Receive(3s), BuildAnswer(query))
        << "query " << id << run.Answers().StrangersNote();
  }
  EXPECT_EQ(run.Upstream().QueryCount(), 3u) << run.Upstream().StrangersNote();
  EXPECT_FALSE(run.Client().Receive(100ms)) << "a datagram reached the client";
  const std::size_t skipped = GetParam().beforeTheStart ? 1 : 0;
  EXPECT_EQ(run.Answers().Strangers(), skipped);
  EXPECT_EQ(run.Client().Strangers(), skipped);
}

INSTANTIATE_TEST_SUITE_P(Strangers, ExecutablePeersTest,
                         testing::Values(StrangerCase{"BeforeTheStart", true},
                                         StrangerCase{"WhileRelaying", false}),
                         [](const testing::TestParamInfo<StrangerCase>& param) {
                           return std::string(param.param.name);
                         });

// What the peers' filters stand on: the kernel's tables name the running relay's pool sockets
// and its answer socket, each connected to its peer, and no socket of another process. (One
// read of the tables may miss a row while other tests open and close sockets; the waits read
// again until they have found what they look for, or a little longer than it takes to find it.)
TEST(ExecutablePeersSocketsTest, FindsThePoolAndTheAnswerSocketOfTheRelayAlone) {
  ServiceRun run;
  ASSERT_TRUE(run.Start());
  const pid_t pid = run.Program().Pid();
  const platform::Endpoint answers = run.Answers().LocalEndpoint();
  EXPECT_EQ(WaitForUdpSocketsConnectedTo(pid, run.Upstream().LocalEndpoint(),
                                         relay::SocketsPerUpstream(1))
                .size(),
            relay::SocketsPerUpstream(1));
  // A socket of this process connected to the answer endpoint too is not the relay's.
  platform::UdpSocket other = testsupport::BoundToLoopback();
  other.Connect(answers);
  EXPECT_EQ(WaitForUdpSocketsConnectedTo(pid, answers, 2, 300ms).size(), 1u);
  const std::vector<platform::Endpoint> own = WaitForUdpSocketsConnectedTo(::getpid(), answers, 1);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0], other.LocalEndpoint());
}

}  // namespace
}  // namespace e2e
