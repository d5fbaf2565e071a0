// A send buffer that stays full must not stall the relay: the datagrams wait in the client's
// queue while everything else goes on. Runs only inside tests/throttled-loopback.sh, whose
// namespace lets the test slow one port down (on an ordinary loopback a send never waits).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "RelayFixture.h"

namespace relaytest {
namespace {

// Steers datagrams to `port` into the namespace's throttled class.
bool Throttle(std::uint16_t port, const char* throttleClass) {
  std::string command = "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport ";
  command += std::to_string(port);
  command += " 0xffff flowid ";
  command += throttleClass;
  return std::system(command.c_str()) == 0;
}

TEST(RelaySendQueue, FullSendBufferOnThrottledLoopbackStallsNothing) {
  const char* throttleClass = std::getenv("VELLOMIR_THROTTLE_CLASS");
  if (throttleClass == nullptr) GTEST_SKIP() << "runs inside tests/throttled-loopback.sh";
  RelayRig rig;
  ASSERT_TRUE(Throttle(rig.answers.Port(), throttleClass));
  const Bytes query = BuildQuery(1, "hit.example");
  ASSERT_TRUE(rig.Ask(query));

  // The answer endpoint drains, slowly, on a thread of its own.
  constexpr int kHits = 3000;
  std::atomic<int> received{0};
  std::thread reader([&] {
    while (received < kHits + 1 && rig.answers.Receive(5000ms)) ++received;
  });

  // Far more hits than the answer socket's send buffer holds at the throttled rate.
  for (int i = 0; i < kHits; ++i) {
    rig.Send(BuildQuery(static_cast<std::uint16_t>(i), "hit.example"));
    if (i % 100 == 99) std::this_thread::sleep_for(1ms);  // within the listener's queue
  }
  ASSERT_TRUE(rig.log.WaitForLines(kHits + 1));
  // Meanwhile a miss still goes upstream at once, long before the hits have drained.
  rig.Send(BuildQuery(2, "miss.example"));
  EXPECT_TRUE(rig.fake.WaitForQueries(2));
  EXPECT_LT(received.load(), kHits / 2);

  reader.join();
  EXPECT_EQ(received.load(), kHits + 1) << "every hit and the miss reach the answer endpoint";
}

}  // namespace
}  // namespace relaytest
