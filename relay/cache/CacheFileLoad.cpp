/*
 * Carries cached answers over a restart: a load filters a file's entries into the cache, and a
 * save walks the cache into a file. The file holds wall time and the cache relay time, so both
 * sides convert through an entry's age, measured on one clock and taken from the other. A load
 * adds everything under one lock, while a save locks slice by slice and writes with the lock let
 * go. Outcomes come back in reports, which the two line functions turn into log text.
 */
#include "relay/cache/CacheFileLoad.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/ReplacingFile.h"
#include "relay/base/RelayClock.h"
#include "relay/wire/CacheKey.h"
#include "relay/wire/Wire.h"

namespace relay {
namespace {

constexpr std::int64_t kMilliseconds = 1000;
// The age of the longest lifetime, kForever seconds.
constexpr std::int64_t kOldestMs = std::int64_t{kForever} * kMilliseconds;
// The shape byte's bits that ReadQuery sets (see CacheKeyLayout); a key with another is no key
// of a query.
constexpr unsigned kUnusedShapeBits = 0x80;

// The fraction is cut off, so 1,999,999 ns gives 1.
std::int64_t MillisecondsSinceEpoch(std::chrono::nanoseconds since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string_view FaultText(CacheFileFault fault) {
  switch (fault) {
    case CacheFileFault::kNone:
      return "sound";
    case CacheFileFault::kTooLarge:
      return "larger than the cache's byte budget";
    case CacheFileFault::kTruncated:
      return "truncated";
    case CacheFileFault::kNotACacheFile:
      return "not a cache file";
    case CacheFileFault::kOtherVersion:
      return "of another version";
    case CacheFileFault::kChecksum:
      return "its checksum does not match";
    case CacheFileFault::kMalformed:
      return "its entries are malformed";
    case CacheFileFault::kUnreadable:
      return "unreadable";
  }
  // Reached only by a value that no case names; without a default label a compiler can warn of a
  // fault that has no text.
  return "unreadable";
}

}  // namespace

CacheClocks CacheClocks::Now() {
  return {.wallMs = MillisecondsSinceEpoch(std::chrono::system_clock::now().time_since_epoch()),
          .relayMs = MillisecondsSinceEpoch(RelayClock::now().time_since_epoch())};
}

bool IsSoundSavedAnswer(std::string_view key, std::span<const std::uint8_t> answer) {
  // The length comes first: the next line reads key[0], and substr below throws when it starts
  // past the key's end.
  if (key.size() < CacheKeyLayout::kPrefixBytes) return false;
  if ((static_cast<unsigned char>(key[0]) & kUnusedShapeBits) != 0) return false;
  std::string question;
  const QuestionView view = ReadQuestionKey(answer, question);
  // After its shape bytes the key must spell the question read from the answer itself, or a query
  // would be served the answer to another.
  if (!view.kind.present || key.substr(kCacheKeyShapeBytes) != question) return false;
  const AnswerView read = ReadAnswer(answer, view.end);
  return read.cacheable && !read.HasCookie();
}

CacheLoadReport LoadCacheFile(const std::string& path, AnswerCache& cache,
                              const LifetimeRules& rules, const CacheClocks& clocks,
                              std::uint64_t byteLimit) {
  CacheLoadReport report;
  std::error_code error;
  const std::filesystem::path file(path);
  // A failed lookup is not taken for a missing file; it goes on to the check below.
  if (!std::filesystem::exists(file, error) && !error) {
    report.missing = true;
    return report;
  }
  // Only a regular file is opened: a FIFO or a device could hold the start for ever.
  if (!std::filesystem::is_regular_file(file, error)) {
    report.fault = CacheFileFault::kUnreadable;
    return report;
  }
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) {
    report.fault = CacheFileFault::kUnreadable;
    return report;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    report.fault = CacheFileFault::kUnreadable;
    return report;
  }
  return LoadCacheEntries(in, size, cache, rules, clocks, byteLimit);
}

CacheLoadReport LoadCacheEntries(std::istream& in, std::uint64_t size, AnswerCache& cache,
                                 const LifetimeRules& rules, const CacheClocks& clocks,
                                 std::uint64_t byteLimit) {
  CacheLoadReport report;
  AnswerCache::Locked locked = cache.Lock();
  // Entries go straight into the cache and nothing takes them back, so those added before a fault
  // stay.
  report.fault = ReadCacheFile(in, size, byteLimit, [&](const SavedAnswer& entry) {
    // A negative age would put the cached time ahead of the relay's clock and stretch the entry's
    // life beyond its lifetime.
    if (entry.cachedAtMs > clocks.wallMs) {
      ++report.future;
      return;
    }
    // Older than the longest lifetime there is, it has expired whatever it says; so the age of
    // every entry loaded is a number of milliseconds that fits, however old a forged file says.
    if (entry.cachedAtMs < clocks.wallMs - kOldestMs) {
      ++report.expired;
      return;
    }
    if (!IsSoundSavedAnswer(entry.key, entry.answer)) {
      ++report.refused;
      return;
    }
    // With expiry off the file's lifetime is ignored and the entry is kept for kForever.
    std::uint32_t lifetime = kForever;
    if (rules.expireByTtl) {
      // As an upstream's answer would live now, never longer than it was given to live then.
      lifetime = std::min(LifetimeOf(ReadRecordTimes(entry.answer), rules), entry.lifetime);
      // Zero, whether from the rules or from the file, means not to be kept, hence refused and not
      // expired.
      if (lifetime == 0) {
        ++report.refused;
        return;
      }
      // With a lifetime of 300, an entry aged 299,999 ms is loaded and one aged 300,000 ms has
      // expired.
      if (clocks.wallMs - entry.cachedAtMs >= std::int64_t{lifetime} * kMilliseconds) {
        ++report.expired;
        return;
      }
    }
    // With wallMs 1,000,000, cachedAtMs 940,000 and relayMs 50,000 the age is 60,000, so the entry
    // is cached at -10,000: a negative time is valid here.
    locked.Add(entry.key, entry.answer, clocks.relayMs - (clocks.wallMs - entry.cachedAtMs),
               lifetime);
    ++report.loaded;
  });
  return report;
}

std::string CacheLoadLine(const std::string& path, const CacheLoadReport& report) {
  std::string line = "Cache file " + path;
  if (report.missing) return line + " not found: the cache starts empty";
  // A fault with nothing loaded leaves out the other counts, even if entries were expired or
  // refused before it.
  if (report.fault != CacheFileFault::kNone && report.loaded == 0)
    return line + " ignored: " + std::string(FaultText(report.fault));
  line += ": " + std::to_string(report.loaded) + " answers loaded";
  if (report.expired != 0) line += ", " + std::to_string(report.expired) + " expired";
  if (report.future != 0) line += ", " + std::to_string(report.future) + " from the future";
  if (report.refused != 0) line += ", " + std::to_string(report.refused) + " refused";
  if (report.fault != CacheFileFault::kNone)
    line += ", the rest ignored: " + std::string(FaultText(report.fault));
  return line;
}

CacheSaveReport SaveCacheFile(const std::string& path, AnswerCache& cache,
                              const CacheClocks& clocks, const SaveSliceGate& gate) {
  CacheSaveReport report;
  platform::ReplacingFile file(path);
  CacheFileEncoder encoder;
  AnswerCache::WalkCursor cursor;
  std::string key;
  bool more = true;
  const auto visit = [&](const CachedAnswer& entry) {
    const std::uint32_t lifetime = entry.Lifetime();
    // Negative for an entry cached after `clocks` was read, as the cache may change between
    // slices; such an entry is still saved.
    const std::int64_t age = clocks.relayMs - entry.CachedAt();
    // An entry past its lifetime is left out even if it could still be served stale.
    if (lifetime != kForever && age >= std::int64_t{lifetime} * kMilliseconds) return;
    key = entry.Key();
    encoder.Add({.key = key,
                 .answer = entry.Answer(),
                 .cachedAtMs = clocks.wallMs - age,
                 .lifetime = lifetime});
  };
  // A slice ends at kSaveSliceEntries or once its bytes reach kSaveSliceBytes, whichever comes
  // first, so that neither the lock's hold nor the bytes held grow with the answers' size.
  const auto slice = [&] {
    AnswerCache::Locked locked = cache.Lock();
    // Walks one entry per call so that the bytes are checked between entries.
    for (std::size_t n = 0;
         more && n < kSaveSliceEntries && encoder.Bytes().size() < kSaveSliceBytes; ++n)
      more = locked.Walk(cursor, 1, visit);
  };
  while (more && !file.Failed()) {
    if (gate) {
      // Returning here skips Commit and leaves the error empty, which CacheSaveLine words as
      // "stopped". A gate must run the slice before it returns true, since `more` changes only
      // there.
      if (!gate(slice)) return report;
    } else {
      slice();
    }
    (void)file.Write(encoder.Bytes());
    // Emptied so that the next slice's byte limit counts from zero.
    encoder.Bytes().clear();
  }
  encoder.Finish();
  // Entries are reported only once Commit has succeeded.
  if (file.Write(encoder.Bytes()) && file.Commit()) {
    report.saved = true;
    report.entries = encoder.Count();
  }
  report.error = file.Error();
  return report;
}

std::string CacheSaveLine(const std::string& path, const CacheSaveReport& report) {
  if (report.saved)
    return "Cache file " + path + ": " + std::to_string(report.entries) + " answers saved";
  return "Cache file " + path + " not saved: " + (report.error.empty() ? "stopped" : report.error);
}

}  // namespace relay
