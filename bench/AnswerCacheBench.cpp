// The answer cache at its default size and at a million entries: each operation should cost
// the same at both, apart from what the larger working set costs in processor cache misses.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "relay/cache/AnswerCache.h"

namespace {

using relay::AnswerCache;

constexpr std::size_t kNameBuffer = 40;

// A typical small answer: header, question and one address record.
const std::vector<std::uint8_t>& Answer() {
  static const std::vector<std::uint8_t> answer(64, 0x5A);
  return answer;
}

// Writes "host<i>.example.com" into `buffer` without allocating.
std::string_view HostName(std::array<char, kNameBuffer>& buffer, std::int64_t i) {
  constexpr std::string_view kPrefix = "host";
  constexpr std::string_view kSuffix = ".example.com";
  char* p = std::copy(kPrefix.begin(), kPrefix.end(), buffer.data());
  p = std::to_chars(p, buffer.data() + buffer.size(), i).ptr;
  p = std::copy(kSuffix.begin(), kSuffix.end(), p);
  return {buffer.data(), static_cast<std::size_t>(p - buffer.data())};
}

// A cache holding `n` entries host0 .. host<n-1>, with the limit at `n` and no byte budget.
std::unique_ptr<AnswerCache> Filled(std::int64_t n) {
  auto cache = std::make_unique<AnswerCache>();
  auto locked = cache->Lock();
  locked.SetMaxEntries(static_cast<std::int32_t>(n));
  locked.SetMaxBytes(0);
  std::array<char, kNameBuffer> buffer{};
  for (std::int64_t i = 0; i < n; ++i) locked.Add(HostName(buffer, i), Answer());
  return cache;
}

// The keys of the lookups, in a random order so that they do not walk memory in insertion
// order.
std::vector<std::string> Queries(std::int64_t first, std::int64_t count) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  std::array<char, kNameBuffer> buffer{};
  for (std::int64_t i = first; i < first + count; ++i) {
    std::string name(HostName(buffer, i));
    names.push_back(std::move(name));
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  return names;
}

void RunFinds(benchmark::State& state, const std::vector<std::string>& queries, AnswerCache& cache,
              bool expectHit) {
  auto locked = cache.Lock();
  std::size_t i = 0;
  std::int64_t wrong = 0;
  for (auto _ : state) {
    relay::CachedAnswer* found = locked.Find(queries[i]);
    benchmark::DoNotOptimize(found);
    wrong += (found != nullptr) != expectHit;
    if (++i == queries.size()) i = 0;
  }
  if (wrong != 0) state.SkipWithError("lookup gave the wrong result");
}

void BM_FindHit(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto cache = Filled(n);
  RunFinds(state, Queries(0, n), *cache, true);
}

// The same few popular names over and over: the index cost without memory misses.
void BM_FindHitHot(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto cache = Filled(n);
  RunFinds(state, Queries(n - 8, 8), *cache, true);
}

void BM_FindMiss(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto cache = Filled(n);
  RunFinds(state, Queries(n, std::max<std::int64_t>(n, 1024)), *cache, false);
}

// Every Add brings a new name into a full cache, so each also trims the oldest entry.
void BM_AddAtLimit(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto cache = Filled(n);
  auto locked = cache->Lock();
  std::array<char, kNameBuffer> buffer{};
  std::int64_t next = n;
  for (auto _ : state) locked.Add(HostName(buffer, next++), Answer());
  if (locked.Count() != static_cast<std::size_t>(n)) state.SkipWithError("count drifted");
}

// What the relay pays per query: taking the (uncontended) lock, then a hit.
void BM_LockAndFindHit(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto cache = Filled(n);
  const auto queries = Queries(0, n);
  std::size_t i = 0;
  for (auto _ : state) {
    auto locked = cache->Lock();
    benchmark::DoNotOptimize(locked.Find(queries[i]));
    if (++i == queries.size()) i = 0;
  }
}

BENCHMARK(BM_FindHit)->Arg(10)->Arg(1'000'000);
BENCHMARK(BM_FindHitHot)->Arg(10)->Arg(1'000'000);
BENCHMARK(BM_FindMiss)->Arg(10)->Arg(1'000'000);
BENCHMARK(BM_AddAtLimit)->Arg(10)->Arg(1'000'000);
BENCHMARK(BM_LockAndFindHit)->Arg(10)->Arg(1'000'000);

}  // namespace
