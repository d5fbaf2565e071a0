// Names crafted to collide under the relay's former unkeyed hashes, against random names of the
// same shape. Until the indexes were keyed with SipHash, such names all landed in one probe run
// of the pending-query index (16,384 starts took 89 ms instead of 0.6 ms) and shared one full
// 64-bit hash in the answer cache (90 µs per Add at 50,000 entries). Keyed, both kinds of names
// should cost the same per operation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/Udp.h"
#include "relay/cache/AnswerCache.h"
#include "relay/forward/PendingQueries.h"
#include "relay/wire/CacheKey.h"

namespace {

using relay::AnswerCache;
using relay::PendingQueries;

constexpr std::uint16_t kClientId = 0x4D2A;  // one ID for every query, as a flood may use
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::string_view kSuffix = ".example.com";
constexpr std::string_view kLabelChars = "abcdefghijklmnopqrstuvwxyz0123456789-";

constexpr std::size_t kPendingStarts = 16384;
constexpr std::size_t kPendingAbsent = 1024;  // further names of the same kind, never started
constexpr std::size_t kCacheLimit = 50000;
constexpr std::size_t kCacheNames = 2 * kCacheLimit;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "CollisionBench set-up: %s\n", what);
  std::abort();
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The former unkeyed hashes, reproduced only to craft names that collided under them. Both hashed
// the question name as the relay then read it: the labels joined with ".", no trailing dot.
namespace former_unkeyed {

// The pending-query index: FNV-1a over the client's ID (its length, then its bytes), the question's
// presence, type and class, and the upper-cased name; a record's home slot was hash % 32768.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
constexpr std::uint64_t kPendingSlots = 32768;

std::uint64_t FnvStep(std::uint64_t hash, std::uint8_t byte) { return (hash ^ byte) * kFnvPrime; }

// The hash state after everything that comes before the name.
std::uint64_t PendingHashBeforeName() {
  std::uint64_t h = FnvStep(kFnvOffset, 2);
  h = FnvStep(h, static_cast<std::uint8_t>(kClientId >> 8));
  h = FnvStep(h, static_cast<std::uint8_t>(kClientId & 0xFF));
  h = FnvStep(h, 1);
  h = FnvStep(h, static_cast<std::uint8_t>(kTypeA >> 8));
  h = FnvStep(h, static_cast<std::uint8_t>(kTypeA & 0xFF));
  h = FnvStep(h, static_cast<std::uint8_t>(kClassIn >> 8));
  return FnvStep(h, static_cast<std::uint8_t>(kClassIn & 0xFF));
}

std::uint64_t PendingHash(std::string_view name) {
  std::uint64_t h = PendingHashBeforeName();
  for (char c : name) h = FnvStep(h, static_cast<std::uint8_t>(Upper(c)));
  return h;
}

// The answer cache: 8-byte blocks of the upper-cased name mixed one after the other, then a
// bijective finaliser. Mix(h, w) depends on h ^ w only, so a second block equal to the state
// after the first (xor a constant) gives the same state whatever the first block was.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kMixFactor = 0x9E3779B97F4A7C15ULL;

std::uint64_t Upper8(std::uint64_t x) {
  const std::uint64_t high = x & (0x80 * kOnes);
  const std::uint64_t low7 = x & (0x7F * kOnes);
  const std::uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;
  const std::uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * kOnes;
  const std::uint64_t lower = atLeastA & ~aboveZ & ~high & (0x80 * kOnes);
  return x - (lower >> 2);
}

std::uint64_t Load(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * kMixFactor;
  return h ^ (h >> 32);
}

std::uint64_t CacheHashStart(std::size_t nameSize) {
  return Mix(nameSize, (std::uint64_t{1} << 32) | (std::uint64_t{kTypeA} << 16) | kClassIn);
}

std::uint64_t CacheHash(std::string_view name) {
  std::uint64_t h = CacheHashStart(name.size());
  const char* p = name.data();
  std::size_t n = name.size();
  for (; n >= 8; p += 8, n -= 8) h = Mix(h, Upper8(Load(p, 8)));
  if (n > 0) h = Mix(h, Upper8(Load(p, n)));
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  return h ^ (h >> 31);
}

}  // namespace former_unkeyed

// The inverse of an odd number modulo 2^64 (Newton's iteration; each step doubles the bits).
std::uint64_t OddInverse(std::uint64_t a) {
  std::uint64_t x = a;  // right modulo 2^3
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

// Names "<6 label characters>.example.com" whose former pending hashes are all equal modulo
// 32768. The low 15 bits of an FNV-1a state depend only on the low 15 bits of the state before
// and the byte, and one step is invertible, so the search walks the first five characters and
// solves the sixth: it fits when the byte it needs is a label character as the hash saw it (upper-
// cased), about one prefix in 900. The shared suffix then maps equal states to equal slots.
std::vector<std::string> CraftedPendingNames(std::size_t count) {
  using namespace former_unkeyed;
  constexpr std::uint64_t kSlotMask = kPendingSlots - 1;
  constexpr std::uint64_t kStateAfterLabel = 0x2B1D;  // any value below 32768
  const std::uint64_t needed = kStateAfterLabel * OddInverse(kFnvPrime);
  std::vector<std::string> names;
  names.reserve(count);
  std::string label;
  auto extend = [&](auto& self, std::uint64_t state) -> void {
    if (label.size() == 5) {
      const std::uint64_t byte = (needed ^ state) & kSlotMask;
      if (byte >= 0x80) return;
      const char c = static_cast<char>(byte);
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (Upper(lower) != c || kLabelChars.find(lower) == std::string_view::npos) return;
      names.push_back(label + lower + std::string(kSuffix));
      return;
    }
    for (char c : kLabelChars) {
      if (names.size() == count) return;
      label.push_back(c);
      self(self, FnvStep(state, static_cast<std::uint8_t>(Upper(c))));
      label.pop_back();
    }
  };
  extend(extend, PendingHashBeforeName());
  if (names.size() != count) Fail("too few colliding names for the pending index");
  const std::uint64_t slot = PendingHash(names[0]) % kPendingSlots;
  for (const std::string& name : names) {
    if (PendingHash(name) % kPendingSlots != slot) Fail("crafted pending names do not collide");
  }
  return names;
}

// Whether a byte may stand in the second block of a crafted cache name: the former hash must see
// it unchanged (no a to z, which it upper-cased) and the name must split into the same labels
// (no dot).
bool KeepsItsPlace(char c) { return !(c >= 'a' && c <= 'z') && c != '.'; }

// Names "<16 label bytes>.example.com" with one and the same former cache hash: the first eight
// bytes count up in base 36, the second eight cancel them (a block the former hash would have
// changed is skipped).
std::vector<std::string> CraftedCacheNames(std::size_t count) {
  using namespace former_unkeyed;
  constexpr std::uint64_t kCancelled = 0x0123456789ABCDEFULL;  // any constant
  const std::size_t nameSize = 16 + kSuffix.size();
  const std::uint64_t start = CacheHashStart(nameSize);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint64_t n = 0; names.size() < count; ++n) {
    std::array<char, 16> label{};
    std::uint64_t digits = n;
    for (std::size_t i = 0; i < 8; ++i, digits /= 36) label[i] = kLabelChars[digits % 36];
    const std::uint64_t second = Mix(start, Upper8(Load(label.data(), 8))) ^ kCancelled;
    std::memcpy(label.data() + 8, &second, 8);
    if (!std::all_of(label.begin() + 8, label.end(), KeepsItsPlace)) continue;
    names.push_back(std::string(label.data(), label.size()) + std::string(kSuffix));
  }
  const std::uint64_t hash = CacheHash(names[0]);
  for (const std::string& name : names) {
    if (CacheHash(name) != hash) Fail("crafted cache names do not share their former hash");
  }
  return names;
}

// Random names of the same shapes, for comparison.
std::vector<std::string> RandomPendingNames(std::size_t count) {
  std::mt19937_64 random(11);
  std::uniform_int_distribution<std::size_t> pick(0, kLabelChars.size() - 1);
  std::vector<std::string> names;
  names.reserve(count);
  while (names.size() < count) {
    std::string name;
    for (int i = 0; i < 6; ++i) name.push_back(kLabelChars[pick(random)]);
    names.push_back(name + std::string(kSuffix));
  }
  return names;
}

std::vector<std::string> RandomCacheNames(std::size_t count) {
  std::mt19937_64 random(13);
  std::uniform_int_distribution<std::size_t> pick(0, kLabelChars.size() - 1);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::vector<std::string> names;
  names.reserve(count);
  while (names.size() < count) {
    std::string name;
    for (int i = 0; i < 8; ++i) name.push_back(kLabelChars[pick(random)]);
    while (name.size() < 16) {
      const char c = static_cast<char>(anyByte(random));
      if (KeepsItsPlace(c)) name.push_back(c);
    }
    names.push_back(name + std::string(kSuffix));
  }
  return names;
}

// A query for `name` (labels separated by dots): 12-byte header with RD set, one question of
// type A, class IN.
std::vector<std::uint8_t> Query(std::string_view name) {
  std::vector<std::uint8_t> q{static_cast<std::uint8_t>(kClientId >> 8),
                              static_cast<std::uint8_t>(kClientId & 0xFF),
                              0x01,
                              0x00,
                              0,
                              1,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0};
  for (std::size_t begin = 0; begin <= name.size();) {
    std::size_t end = name.find('.', begin);
    if (end == std::string_view::npos) end = name.size();
    q.push_back(static_cast<std::uint8_t>(end - begin));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(begin),
             name.begin() + static_cast<std::ptrdiff_t>(end));
    begin = end + 1;
  }
  q.insert(q.end(), {0, 0, kTypeA, 0, kClassIn});
  return q;
}

// What the relay would hold for each name: the cache key and the question.
struct Workload {
  std::vector<std::string> keys;
  std::vector<std::string> questions;
};

Workload Build(const std::vector<std::string>& names) {
  Workload w;
  w.keys.resize(names.size());
  w.questions.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::vector<std::uint8_t> query = Query(names[i]);
    if (!relay::BuildCacheKey(query, w.keys[i])) Fail("a query is not plain");
    relay::BuildQuestionKey(query, w.questions[i]);
  }
  if (std::unordered_set<std::string>(w.keys.begin(), w.keys.end()).size() != w.keys.size()) {
    Fail("two names share a cache key");
  }
  return w;
}

enum class Names { kCrafted, kRandom };

const Workload& PendingWorkload(Names kind) {
  static const Workload crafted = Build(CraftedPendingNames(kPendingStarts + kPendingAbsent));
  static const Workload random = Build(RandomPendingNames(kPendingStarts + kPendingAbsent));
  return kind == Names::kCrafted ? crafted : random;
}

const Workload& CacheWorkload(Names kind) {
  static const Workload crafted = Build(CraftedCacheNames(kCacheNames));
  static const Workload random = Build(RandomCacheNames(kCacheNames));
  return kind == Names::kCrafted ? crafted : random;
}

constexpr platform::Endpoint kTarget{platform::IpAddress::Ipv4(0x0A000001), 53};
constexpr std::array<std::uint8_t, 2> kClientIdBytes{kClientId >> 8, kClientId & 0xFF};

// Distinct routes over the upstream pool's 1,024 sockets.
relay::UpstreamRoute Route(std::size_t i) {
  return {static_cast<std::uint32_t>(i % 1024), static_cast<std::uint32_t>(i / 1024)};
}

// Starts one exchange per name, first `n` names.
void StartAll(PendingQueries& table, const Workload& w, std::size_t n,
              std::vector<relay::ExchangeNumber>& started) {
  const auto deadline = relay::RelayClock::now() + std::chrono::seconds(2);
  started.clear();
  for (std::size_t i = 0; i < n; ++i) {
    started.push_back(table.Start({.first = {.route = Route(i), .target = kTarget},
                                   .question = w.questions[i],
                                   .key = w.keys[i],
                                   .clientId = kClientIdBytes,
                                   .deadline = deadline}));
  }
}

// Starts `n` exchanges, timed, then completes half of them and lets the rest expire, untimed.
void BM_PendingStart(benchmark::State& state, Names kind) {
  const Workload& w = PendingWorkload(kind);
  const auto n = static_cast<std::size_t>(state.range(0));
  auto table = std::make_unique<PendingQueries>();
  std::vector<relay::ExchangeNumber> started;
  started.reserve(n);
  bool wrong = false;
  for (auto _ : state) {
    StartAll(*table, w, n, started);
    state.PauseTiming();
    wrong |= table->ExchangeCount() != n || table->FindByKey(w.keys[n / 2]) != started[n / 2];
    for (std::size_t i = 0; i < n; i += 2) table->Complete(started[i], [](const relay::Waiter&) {});
    table->ExpireAll([](const relay::Waiter&, const relay::Exchange&) {});
    wrong |= table->ExchangeCount() != 0;
    state.ResumeTiming();
  }
  if (wrong) state.SkipWithError("the table lost or kept an exchange");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// Looks up keys that are not in flight while `n` exchanges are.
void BM_PendingFindAbsent(benchmark::State& state, Names kind) {
  const Workload& w = PendingWorkload(kind);
  const auto n = static_cast<std::size_t>(state.range(0));
  auto table = std::make_unique<PendingQueries>();
  std::vector<relay::ExchangeNumber> started;
  StartAll(*table, w, n, started);
  std::size_t i = n;
  std::int64_t found = 0;
  for (auto _ : state) {
    const relay::ExchangeNumber e = table->FindByKey(w.keys[i]);
    benchmark::DoNotOptimize(e);
    found += e != PendingQueries::kNone;
    if (++i == w.keys.size()) i = n;
  }
  if (found != 0) state.SkipWithError("found a key that is not in flight");
  state.SetItemsProcessed(state.iterations());
}

const std::vector<std::uint8_t>& Answer() {
  static const std::vector<std::uint8_t> answer(64, 0x5A);
  return answer;
}

std::unique_ptr<AnswerCache> FilledCache(const Workload& w, std::size_t n) {
  auto cache = std::make_unique<AnswerCache>();
  auto locked = cache->Lock();
  locked.SetMaxEntries(static_cast<std::int32_t>(n));
  locked.SetMaxBytes(0);  // the count alone limits it, as when these figures were first taken
  for (std::size_t i = 0; i < n; ++i) locked.Add(w.keys[i], Answer());
  return cache;
}

// Every Add brings a new key into a full cache (the names cycle through twice the limit), so
// each also drops the oldest entry.
void BM_CacheAdd(benchmark::State& state, Names kind) {
  const Workload& w = CacheWorkload(kind);
  const auto n = static_cast<std::size_t>(state.range(0));
  auto cache = FilledCache(w, n);
  auto locked = cache->Lock();
  std::size_t next = n;
  for (auto _ : state) {
    locked.Add(w.keys[next], Answer());
    if (++next == w.keys.size()) next = 0;
  }
  if (locked.Count() != n) state.SkipWithError("count drifted");
  state.SetItemsProcessed(state.iterations());
}

// Hits on every key of a full cache, in a random order.
void BM_CacheFind(benchmark::State& state, Names kind) {
  const Workload& w = CacheWorkload(kind);
  const auto n = static_cast<std::size_t>(state.range(0));
  auto cache = FilledCache(w, n);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  auto locked = cache->Lock();
  std::size_t i = 0;
  std::int64_t missed = 0;
  for (auto _ : state) {
    relay::CachedAnswer* found = locked.Find(w.keys[order[i]]);
    benchmark::DoNotOptimize(found);
    missed += found == nullptr;
    if (++i == n) i = 0;
  }
  if (missed != 0) state.SkipWithError("a held key was not found");
  state.SetItemsProcessed(state.iterations());
}

constexpr std::int64_t kStarts = kPendingStarts;
constexpr std::int64_t kEntries = kCacheLimit;

BENCHMARK_CAPTURE(BM_PendingStart, crafted, Names::kCrafted)->Arg(kStarts);
BENCHMARK_CAPTURE(BM_PendingStart, random, Names::kRandom)->Arg(kStarts);
BENCHMARK_CAPTURE(BM_PendingFindAbsent, crafted, Names::kCrafted)->Arg(kStarts);
BENCHMARK_CAPTURE(BM_PendingFindAbsent, random, Names::kRandom)->Arg(kStarts);
BENCHMARK_CAPTURE(BM_CacheAdd, crafted, Names::kCrafted)->Arg(kEntries);
BENCHMARK_CAPTURE(BM_CacheAdd, random, Names::kRandom)->Arg(kEntries);
BENCHMARK_CAPTURE(BM_CacheFind, crafted, Names::kCrafted)->Arg(kEntries);
BENCHMARK_CAPTURE(BM_CacheFind, random, Names::kRandom)->Arg(kEntries);

}  // namespace
