// The real executable's resident size after a burst of long names against a silent upstream:
// what the queries took while they were in flight goes back once they timed out, instead of
// staying pinned in the table of pending queries.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ExecutableFixture.h"

namespace e2e {
namespace {

// The resident size of process `pid` in kB, as /proc has it; -1 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A distinct name of about `bytes` bytes, in labels of 63 letters.
std::string LongName(int number, std::size_t bytes) {
  std::string name = "n" + std::to_string(number);
  while (name.size() + 64 <= bytes) name += "." + std::string(63, 'x');
  return name;
}

// A few thousand names of 4,000 bytes, each a miss whose question and key the relay holds
// until its time-out: some 16 MB in flight at the pace sent. Without the log (its lines would
// be as long) and the dumps, so that only the relay's own memory is measured. Afterwards the
// relay may keep a small part of what was sent (ordinary buffers warmed up), never the names.
// A sanitizer's allocator holds freed memory in quarantine and never gives it back, and slows
// the relay below the rate this sends at: under one the resident size says nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

TEST(ExecutableMemoryTest, AFewThousandLongNamesLeaveTheResidentSizeWhereItWas) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
  constexpr int kQueries = 3000;
  constexpr std::size_t kNameBytes = 4000;
  ServiceRun run(60, /*silentUpstream=*/true);
  run.Override({"LogFile=", "Debug=false"});
  ASSERT_TRUE(run.Start());
  const pid_t pid = run.Program().Pid();
  const long before = ResidentKb(pid);
  ASSERT_GT(before, 0);

  // Each query gets its empty datagram a second after it came, read as they come.
  int answered = 0;
  const auto drainFor = [&](std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      if (run.Answers().Receive(5ms)) ++answered;
    }
  };
  std::size_t sent = 0;
  for (int i = 0; i < kQueries; ++i) {
    const Bytes query = BuildQuery(static_cast<std::uint16_t>(i), LongName(i, kNameBytes));
    ASSERT_TRUE(run.Query(query)) << "query " << i;
    sent += query.size();
    // Some 2,000 a second, in bursts the listener's receive queue takes whole.
    if (i % 25 == 24) drainFor(12ms);
  }
  // A quiet second ends the wait.
  const auto giveUp = Clock::now() + 20s;
  while (answered < kQueries && Clock::now() < giveUp && run.Answers().Receive(1s)) ++answered;
  EXPECT_GE(answered, kQueries * 9 / 10) << "the relay took too few of them to measure";

  // The service hands freed memory back at its next tick.
  const long allowedKb = static_cast<long>(sent / 4 / 1024);
  long after = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = ResidentKb(pid);
        return after - before <= allowedKb;
      },
      3s))
      << "resident " << before << " kB before " << sent << " bytes of queries, " << after
      << " kB two seconds after their time-outs (allowed: " << allowedKb << " kB more)";
  ASSERT_TRUE(run.Program().Signal(SIGTERM));
  EXPECT_EQ(run.Program().Wait(3s), "exit 0");
}

}  // namespace
}  // namespace e2e
