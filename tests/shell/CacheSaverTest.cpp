// The saver's thread beside a thread that fills the cache, as the relay thread does: every save
// asked for ends, each file it leaves loads whole, and the stop's save holds the cache as it was
// left. The thread sanitizer runs it (label threads).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/cache/AnswerCache.h"
#include "relay/cache/CacheFileLoad.h"
#include "relay/wire/CacheKey.h"
#include "shell/CacheSaver.h"
#include "support/DnsMessages.h"
#include "support/TempDir.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

TEST(CacheSaverThreads, SavesBesideTheRelayThreadAndAtTheStop) {
  testsupport::TempDir dir;
  const std::string path = dir / "cache.bin";
  relay::AnswerCache cache;
  cache.Lock().SetMaxEntries(3000);
  std::atomic<bool> filling{true};
  std::atomic<int> added{0};
  std::thread relayThread([&] {
    // Bounded in count: at most 20,000 answers, the newest 3,000 kept.
    for (int n = 0; n < 20'000 && filling.load(); ++n) {
      const std::vector<std::uint8_t> query = testsupport::BuildQuery(
          static_cast<std::uint16_t>(n), "n" + std::to_string(n) + ".example");
      std::string key;
      ASSERT_TRUE(relay::BuildCacheKey(query, key));
      cache.Lock().Add(key, testsupport::BuildAnswer(query), relay::CacheClocks::Now().relayMs, 60);
      added.store(n + 1);
    }
  });
  CacheSaver saver(cache, path);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(saver.Request());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return saver.TakeReport().has_value(); }, 5s))
        << "save " << i << " did not end";
    relay::AnswerCache loaded;
    loaded.Lock().SetMaxEntries(3000);
    const relay::CacheLoadReport report =
        relay::LoadCacheFile(path, loaded, {}, relay::CacheClocks::Now(), UINT64_MAX);
    EXPECT_EQ(report.fault, relay::CacheFileFault::kNone) << relay::CacheLoadLine(path, report);
    EXPECT_EQ(report.refused, 0u);
  }
  filling.store(false);
  relayThread.join();

  const std::optional<relay::CacheSaveReport> last = saver.SaveAndStop(5s);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->saved) << last->error;
  EXPECT_EQ(last->entries, std::min<std::uint64_t>(3000, static_cast<std::uint64_t>(added.load())));
}

}  // namespace
}  // namespace shell
