// Any bytes as a cache file (the first byte chooses whether the checksum is made to match),
// through the reader and the loader the start uses. Nothing crashes;
// every entry loaded is one an upstream's answer could have made (its key a plain query's whose
// question is the answer's own, the answer cacheable), cached no later than now, with a lifetime
// no longer than its records give it; the counts add up to the entries the reader passed on; a
// fault of the whole file loads nothing; an entry a later one of its key replaced is no longer
// found; and the entries loaded, written again, read back as the same entries in the same order.

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "relay/cache/AnswerCache.h"
#include "relay/cache/AnswerLifetime.h"
#include "relay/cache/CacheFile.h"
#include "relay/cache/CacheFileLoad.h"
#include "relay/wire/Wire.h"

namespace {

const relay::HashKey kHashKey{3, 5};
constexpr relay::CacheClocks kClocks{.wallMs = 1'800'000'000'000, .relayMs = 1'000'000};

struct Kept {
  std::string key;
  std::vector<std::uint8_t> answer;
  std::int64_t cachedAt;
  std::uint32_t lifetime;
};

std::vector<Kept> EntriesOf(relay::AnswerCache& cache) {
  std::vector<Kept> entries;
  relay::AnswerCache::WalkCursor cursor;
  cache.Lock().Walk(cursor, SIZE_MAX, [&](const relay::CachedAnswer& e) {
    entries.push_back(
        {e.Key(), {e.Answer().begin(), e.Answer().end()}, e.CachedAt(), e.Lifetime()});
  });
  return entries;
}

// The file an input stands for: its bytes after the first; where the first byte is odd, with its
// last four bytes made the checksum of the rest, so that mutated entries get past the checksum
// to the judgement of each entry.
std::string FileOf(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1U) != 0 && file.size() >= 4) {
    const std::uint32_t crc =
        relay::Crc32(0, {reinterpret_cast<const std::uint8_t*>(file.data()), file.size() - 4});
    for (std::size_t i = 0; i < 4; ++i)
      file[file.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = FileOf(data, size);
  size = bytes.size();
  // A fixed hash key, so that every run takes the same paths.
  relay::AnswerCache cache{kHashKey};
  cache.Lock().SetMaxEntries(1000);
  const relay::LifetimeRules rules;

  // What the reader alone passes on, to count against the loader's verdicts.
  std::uint64_t passed = 0;
  std::istringstream counting(bytes);
  const relay::CacheFileFault readFault = relay::ReadCacheFile(
      counting, size, UINT64_MAX, [&](const relay::SavedAnswer&) { ++passed; });

  std::istringstream in(bytes);
  const relay::CacheLoadReport report =
      relay::LoadCacheEntries(in, size, cache, rules, kClocks, UINT64_MAX);
  FUZZ_CHECK(report.fault == readFault);
  FUZZ_CHECK(report.loaded + report.expired + report.future + report.refused == passed);
  const bool wholeFault = report.fault != relay::CacheFileFault::kNone &&
                          report.fault != relay::CacheFileFault::kMalformed;
  FUZZ_CHECK(!wholeFault || passed == 0);

  // A later entry of a key replaces an earlier one, which is then neither found nor walked: the
  // walk visits each key once, exactly the entries the cache counts and finds.
  const std::vector<Kept> entries = EntriesOf(cache);
  FUZZ_CHECK(entries.size() <= std::min<std::uint64_t>(report.loaded, 1000));
  FUZZ_CHECK(entries.size() == cache.Lock().Count());
  std::set<std::string> keys;
  for (const Kept& e : entries) {
    FUZZ_CHECK(keys.insert(e.key).second);
    relay::AnswerCache::Locked locked = cache.Lock();
    const relay::CachedAnswer* found = locked.Find(e.key);
    FUZZ_CHECK(found != nullptr && found->CachedAt() == e.cachedAt &&
               std::ranges::equal(found->Answer(), e.answer));
  }
  relay::CacheFileEncoder encoder;
  for (const Kept& e : entries) {
    FUZZ_CHECK(relay::IsSoundSavedAnswer(e.key, e.answer));
    FUZZ_CHECK(e.cachedAt <= kClocks.relayMs);
    FUZZ_CHECK(e.lifetime != 0 &&
               e.lifetime <= relay::LifetimeOf(relay::ReadRecordTimes(e.answer), rules));
    FUZZ_CHECK(kClocks.relayMs - e.cachedAt < std::int64_t{e.lifetime} * 1000);
    encoder.Add({.key = e.key,
                 .answer = e.answer,
                 .cachedAtMs = kClocks.wallMs - (kClocks.relayMs - e.cachedAt),
                 .lifetime = e.lifetime});
  }
  encoder.Finish();

  // Written again and loaded again: the same entries, in the same order.
  const std::string again(encoder.Bytes().begin(), encoder.Bytes().end());
  std::istringstream second(again);
  relay::AnswerCache reloaded{kHashKey};
  reloaded.Lock().SetMaxEntries(1000);
  const relay::CacheLoadReport back =
      relay::LoadCacheEntries(second, again.size(), reloaded, rules, kClocks, UINT64_MAX);
  FUZZ_CHECK(back.fault == relay::CacheFileFault::kNone);
  FUZZ_CHECK(back.loaded == entries.size());
  const std::vector<Kept> reread = EntriesOf(reloaded);
  FUZZ_CHECK(reread.size() == entries.size());
  for (std::size_t i = 0; i < reread.size(); ++i) {
    FUZZ_CHECK(reread[i].key == entries[i].key && reread[i].answer == entries[i].answer);
    FUZZ_CHECK(reread[i].cachedAt == entries[i].cachedAt);
    FUZZ_CHECK(reread[i].lifetime == entries[i].lifetime);
  }
  return 0;
}
