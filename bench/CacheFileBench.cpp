// The cache file at a million entries: how long a start takes to load it (the goal: under 2 s),
// and how long a save holds the cache's lock at a time, which is what the relay thread may wait
// (the goal: never more than 10 ms). The answers are real ones, so the load checks each as it
// checks every file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "relay/base/RelayClock.h"
#include "relay/cache/AnswerCache.h"
#include "relay/cache/CacheFileLoad.h"
#include "relay/wire/CacheKey.h"
#include "tests/support/DnsMessages.h"
#include "tests/support/TempDir.h"

namespace {

using relay::AnswerCache;

constexpr std::int32_t kEntries = 1'000'000;

// A folder of this run's own, so that two runs side by side do not share a file.
std::string FilePath() {
  static const testsupport::TempDir dir;
  return dir / "cache.bin";
}

// A cache of `n` answers (an address record each, TTL 60) for host<i>.example.com.
std::unique_ptr<AnswerCache> Filled(std::int32_t n, std::int64_t cachedAt) {
  auto cache = std::make_unique<AnswerCache>();
  auto locked = cache->Lock();
  locked.SetMaxEntries(n);
  locked.SetMaxBytes(0);
  std::string key;
  for (std::int32_t i = 0; i < n; ++i) {
    const auto query = testsupport::BuildQuery(static_cast<std::uint16_t>(i),
                                               "host" + std::to_string(i) + ".example.com");
    relay::BuildCacheKey(query, key);
    locked.Add(key, testsupport::BuildAnswer(query), cachedAt, 60);
  }
  return cache;
}

void BM_CacheFileSave(benchmark::State& state) {
  const relay::CacheClocks clocks = relay::CacheClocks::Now();
  const auto cache = Filled(kEntries, clocks.relayMs);
  double longestHoldMs = 0;
  std::uint64_t slices = 0;
  // Each slice is the time the lock is held: measured around it, through the save's gate.
  const relay::SaveSliceGate gate = [&](const std::function<void()>& slice) {
    const auto start = relay::RelayClock::now();
    slice();
    const std::chrono::duration<double, std::milli> held = relay::RelayClock::now() - start;
    longestHoldMs = std::max(longestHoldMs, held.count());
    ++slices;
    return true;
  };
  for (auto _ : state) {
    const relay::CacheSaveReport report = relay::SaveCacheFile(FilePath(), *cache, clocks, gate);
    if (!report.saved || report.entries != kEntries) state.SkipWithError("the save failed");
  }
  state.counters["longest_hold_ms"] = longestHoldMs;
  state.counters["slices"] = static_cast<double>(slices) / static_cast<double>(state.iterations());
  std::error_code ignored;
  state.counters["file_mb"] =
      static_cast<double>(std::filesystem::file_size(FilePath(), ignored)) / 1e6;
}
BENCHMARK(BM_CacheFileSave)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CacheFileLoad(benchmark::State& state) {
  const relay::CacheClocks clocks = relay::CacheClocks::Now();
  if (!relay::SaveCacheFile(FilePath(), *Filled(kEntries, clocks.relayMs), clocks).saved) {
    state.SkipWithError("the file could not be written");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<AnswerCache>();
    cache->Lock().SetMaxEntries(kEntries);
    state.ResumeTiming();
    const relay::CacheLoadReport report =
        relay::LoadCacheFile(FilePath(), *cache, {}, relay::CacheClocks::Now(), UINT64_MAX);
    if (report.loaded != kEntries) state.SkipWithError("the load missed entries");
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  std::error_code ignored;
  std::filesystem::remove(FilePath(), ignored);
}
BENCHMARK(BM_CacheFileLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
