#pragma once
// The cache saved across a restart, on both sides: what a save writes from the cache, and
// what a start takes back from a file that anyone with access to the folder may have left.

#include <cstdint>
#include <functional>
#include <istream>
#include <span>
#include <string>
#include <string_view>

#include "relay/cache/AnswerCache.h"
#include "relay/cache/AnswerLifetime.h"
#include "relay/cache/CacheFile.h"

namespace relay {

/// The wall clock and the relay's clock read at one moment, in milliseconds: the cache keeps the
/// relay's time, a file the wall clock's, which outlives the process.
struct CacheClocks {
  std::int64_t wallMs = 0;
  std::int64_t relayMs = 0;
  /// Both clocks now.
  static CacheClocks Now();
};

/// Whether an answer under `key` from a file may be cached as an upstream's answer may: the
/// key is a plain query's (its shape's unused bit clear) and its question is the answer's own,
/// and the answer is cacheable (relay/wire/Wire.h's ReadAnswer: its records walk) and carries
/// no client's COOKIE.
bool IsSoundSavedAnswer(std::string_view key, std::span<const std::uint8_t> answer);

/// What a load found.
struct CacheLoadReport {
  bool missing = false;  ///< no file there
  CacheFileFault fault = CacheFileFault::kNone;
  std::uint64_t loaded = 0;
  std::uint64_t expired = 0;  ///< past their lifetime by the wall clock
  std::uint64_t future = 0;   ///< cached after `clocks.wallMs`, by what the file says
  std::uint64_t refused = 0;  ///< not sound (IsSoundSavedAnswer), or no lifetime under `rules`
};

/// Loads the file at `path` into `cache`, oldest first, each entry under its lifetime computed
/// anew from its records under `rules` (never longer than the file says) and aged by the wall
/// clock since it was cached; the cache's own limits keep the newest. A file over `byteLimit`
/// is not read. Takes the cache's lock once, for the whole load.
CacheLoadReport LoadCacheFile(const std::string& path, AnswerCache& cache,
                              const LifetimeRules& rules, const CacheClocks& clocks,
                              std::uint64_t byteLimit);

/// The same from the `size` bytes of `in`, for a file already open (or bytes in memory).
CacheLoadReport LoadCacheEntries(std::istream& in, std::uint64_t size, AnswerCache& cache,
                                 const LifetimeRules& rules, const CacheClocks& clocks,
                                 std::uint64_t byteLimit);

/// The log line of a load of `path`: one line, naming the file.
std::string CacheLoadLine(const std::string& path, const CacheLoadReport& report);

/// How many entries one slice of a save copies under the cache's lock at most.
inline constexpr std::size_t kSaveSliceEntries = 4096;
/// How many bytes of the file one slice gathers at most (and one entry more).
inline constexpr std::size_t kSaveSliceBytes = std::size_t{1} << 20;

/// Runs a slice of a save if the save may go on; false ends the save, the slice not run.
using SaveSliceGate = std::function<bool(const std::function<void()>& slice)>;

/// What a save did.
struct CacheSaveReport {
  bool saved = false;
  std::uint64_t entries = 0;
  std::string error;  ///< the system's text when a step failed; empty when the gate ended it
};

/// Writes the entries of `cache` still within their lifetime at `clocks` to `path` (through a
/// temporary file, renamed over it once on the disk: platform/ReplacingFile.h), oldest first,
/// in slices of kSaveSliceEntries or kSaveSliceBytes, each under the cache's lock, which is let go
/// between them; each slice runs through `gate` when one is given. Only a slice's bytes are held at
/// a time.
CacheSaveReport SaveCacheFile(const std::string& path, AnswerCache& cache,
                              const CacheClocks& clocks, const SaveSliceGate& gate = {});

/// The log line of a save of `path`.
std::string CacheSaveLine(const std::string& path, const CacheSaveReport& report);

}  // namespace relay
