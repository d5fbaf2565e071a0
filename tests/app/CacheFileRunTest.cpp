// The cache saved across a restart of the real executable: a stop writes it to CacheFile, the
// next start loads it (a run of its own, on peers of its own, given the file the first left), and a
// hit on a loaded answer carries TTLs aged by the whole time since it was cached, the time the
// relay was down included; a relay killed between two periodic saves leaves the last one whole, and
// the next start loads it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ExecutableFixture.h"

namespace e2e {
namespace {

std::optional<Bytes> Ask(ServiceRun& run, const Bytes& query) {
  if (!run.Query(query)) return std::nullopt;
  return run.Answers().Receive(3s);
}

void Stop(ServiceRun& run, int signal) {
  ASSERT_TRUE(run.Program().Signal(signal));
  EXPECT_EQ(run.Program().Wait(5s), signal == SIGTERM ? "exit 0" : "signal 9");
}

// The log's lines after the banner that speak of the cache file, in order.
std::vector<std::string> CacheLines(ServiceRun& run) {
  std::vector<std::string> lines;
  for (const std::string& line : run.Relayed())
    if (line.starts_with("Cache file ")) lines.push_back(line);
  return lines;
}

TEST(ExecutableCacheFileTest, AStopSavesTheCacheAndTheNextStartServesItAged) {
  ServiceRun run;
  run.Override({"CacheFile=cache.bin"});
  const std::string file = run.Box().InstallFolder() + "cache.bin";
  ASSERT_TRUE(run.Start());
  const Bytes query = BuildQuery(0x1111, "saved.example");
  const auto asked = Clock::now();
  ASSERT_TRUE(Ask(run, query));
  Stop(run, SIGTERM);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  EXPECT_EQ(CacheLines(run),
            (std::vector<std::string>{"Cache file " + file + " not found: the cache starts empty",
                                      "Cache file " + file + ": 1 answers saved"}));

  // Two whole seconds at least pass while the relay is down.
  std::this_thread::sleep_for(2100ms);
  ServiceRun next;
  next.Override({"CacheFile=cache.bin"});
  std::filesystem::copy_file(file, next.Box().InstallFolder() + "cache.bin");
  ASSERT_TRUE(next.Start());
  const Bytes again = BuildQuery(0x2222, "SAVED.example");
  const std::optional<Bytes> hit = Ask(next, again);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - asked);
  ASSERT_TRUE(hit);
  EXPECT_EQ(next.Upstream().QueryBytes().size(), 0u) << "the hit went upstream";
  // Aged by the whole seconds since it was cached in the first run, and no more.
  const std::uint32_t ttl = AnswerTtl(*hit);
  EXPECT_LE(ttl, 58u);
  EXPECT_GE(ttl, 60u - static_cast<std::uint32_t>(elapsed.count()));
  EXPECT_EQ(*hit, WithAnswerTtl(BuildAnswer(again), ttl));
  Stop(next, SIGTERM);
  const std::string nextFile = next.Box().InstallFolder() + "cache.bin";
  EXPECT_EQ(CacheLines(next),
            (std::vector<std::string>{"Cache file " + nextFile + ": 1 answers loaded",
                                      "Cache file " + nextFile + ": 1 answers saved"}));
}

TEST(ExecutableCacheFileTest, AKillBetweenPeriodicSavesLeavesTheLastSaveWhole) {
  ServiceRun run;
  run.Override({"CacheFile=cache.bin", "CacheSaveSeconds=1"});
  const std::string file = run.Box().InstallFolder() + "cache.bin";
  ASSERT_TRUE(run.Start());
  const Bytes first = BuildQuery(0x1111, "first.example");
  ASSERT_TRUE(Ask(run, first));
  // A save with the answer in it: more than a header and a trailer (a save that began before the
  // answer was cached holds no entry, and the next one a second later does).
  const auto savedAnswer = [&] {
    std::error_code error;
    return std::filesystem::file_size(file, error) > 29 && !error;
  };
  ASSERT_TRUE(WaitUntil(savedAnswer, 5s)) << "no periodic save of the answer within 5 s";
  // More answers while the saves go on, then a kill at whatever moment it lands.
  for (std::uint16_t id = 1; id <= 20; ++id)
    ASSERT_TRUE(Ask(run, BuildQuery(id, "n" + std::to_string(id) + ".example")));
  Stop(run, SIGKILL);

  ServiceRun next;
  next.Override({"CacheFile=cache.bin"});
  std::filesystem::copy_file(file, next.Box().InstallFolder() + "cache.bin");
  ASSERT_TRUE(next.Start());
  const std::optional<Bytes> hit = Ask(next, BuildQuery(0x3333, "first.example"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(next.Upstream().QueryBytes().size(), 0u) << "the answer saved first went upstream";
  Stop(next, SIGTERM);
  const std::vector<std::string> lines = CacheLines(next);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with(" answers loaded")) << lines[0];
  EXPECT_EQ(lines[0].find("ignored"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace e2e
