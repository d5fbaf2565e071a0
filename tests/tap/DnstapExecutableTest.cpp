// The real executable with DnstapSocket set: it streams a miss and a hit to a real collector
// and ends the stream at its stop, its counters line counting no drop; and with no collector
// there it relays all the same and says so in its log.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "DnstapCapture.h"
#include "app/ServiceRun.h"
#include "support/DnsMessages.h"
#include "support/TempDir.h"

namespace taptest {
namespace {

using namespace std::chrono_literals;
using testsupport::BuildQuery;

// Fetches the log anew on each call, so it can be polled until a line appears.
bool LogHas(e2e::ServiceRun& run, const std::string& piece) {
  const std::vector<std::string> lines = run.Box().LogMessages();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

class DnstapExecutable : public testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test's body from running.
    if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  }
  // As a member it outlives the captures, which are locals of the test bodies and still read their
  // files here when destroyed.
  testsupport::TempDir folder_;
};

TEST_F(DnstapExecutable, StreamsAMissAndAHitAndEndsTheStreamAtTheStop) {
  Capture capture(Capture::Kind::kUnix, folder_.Path(), "service");
  // The collector listens before the service starts, because the test expects no message to be
  // dropped.
  ASSERT_TRUE(capture.Ready()) << capture.Stderr();
  e2e::ServiceRun run;
  run.Override({"DnstapSocket=" + capture.SettingText(), "DnstapIdentity=exe-test"});
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Query(BuildQuery(0x0101, "exe.tap.test")));
  ASSERT_TRUE(run.Answers().Receive());
  // Same name under another ID, sent only after the first answer has arrived, so that the cache
  // answers it; sent earlier, it could join the first query still under way.
  ASSERT_TRUE(run.Query(BuildQuery(0x0102, "exe.tap.test")));
  ASSERT_TRUE(run.Answers().Receive());
  EXPECT_TRUE(run.AskForCountersLine().ends_with(" dnstap-dropped=0"));
  EXPECT_TRUE(LogHas(run, "Dnstap to " + capture.SettingText()));
  // The service ends before the collector is stopped, so the service closes the stream and its
  // last messages reach the file.
  ASSERT_TRUE(run.Program().Signal(SIGTERM));
  EXPECT_EQ(run.Program().Wait(5s), "exit 0");
  const std::vector<CapturedMessage> got = capture.Stop();
  // The miss makes four messages, with the exchange with the upstream between the client's two;
  // the hit makes only the client's two.
  EXPECT_EQ(Summaries(got), (std::vector<std::string>{"CQ", "FQ udp", "FR udp", "CR upstream", "CQ",
                                                      "CR cache-hit"}));
  for (const CapturedMessage& m : got) {
    EXPECT_EQ(m.identity, "exe-test");
    EXPECT_EQ(m.version, "Vellomir 1.03");
  }
  EXPECT_NE(capture.Stderr().find("closed output file"), std::string::npos) << capture.Stderr();
}

TEST_F(DnstapExecutable, WithNoCollectorThereItRelaysAndSaysSoInItsLog) {
  const std::string nowhere = "unix:" + folder_.Path() + "/nobody.sock";
  e2e::ServiceRun run;
  run.Override({"DnstapSocket=" + nowhere});
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Query(BuildQuery(0x0201, "away.tap.test")));
  ASSERT_TRUE(run.Answers().Receive()) << "the relay waited for the collector";
  // Polled rather than checked once, since the answer does not wait for the collector and may come
  // before this line is logged.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return LogHas(run, nowhere + " not reached"); }))
      << "no line for the collector that is not there";
  // The stop must also end cleanly, within five seconds, when no collector was ever reached.
  ASSERT_TRUE(run.Program().Signal(SIGTERM));
  EXPECT_EQ(run.Program().Wait(5s), "exit 0");
}

}  // namespace
}  // namespace taptest
