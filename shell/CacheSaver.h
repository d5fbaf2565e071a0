#pragma once
// The saves of the cache to its file while the relay runs and at its stop, on a thread of their
// own: the disk may stall, the relay thread must not.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay/base/BackgroundWorker.h"
#include "relay/base/LogSink.h"
#include "relay/cache/AnswerCache.h"
#include "relay/cache/CacheFileLoad.h"

namespace shell {

/// Saves `cache` to `path` on request, on its own thread. The thread copies the cache in
/// slices, each under the cache's lock (so the relay thread waits one slice at most), and
/// writes each slice out before it takes the next.
class CacheSaver {
 public:
  /// A saver with no thread yet; `cache` must outlive it.
  CacheSaver(relay::AnswerCache& cache, std::string path);
  /// Stops the thread (see relay::BackgroundWorker::Stop); a save under way ends at its next
  /// slice, leaving the file as it was.
  ~CacheSaver();
  CacheSaver(const CacheSaver&) = delete;
  CacheSaver& operator=(const CacheSaver&) = delete;

  /// Asks for a save; one already asked for and not begun is the same save. False when no
  /// thread could be had: then nothing is saved.
  bool Request();
  /// The outcome of the last save that ended since the last call; none when none did.
  std::optional<relay::CacheSaveReport> TakeReport();
  /// The stop's save: asks for a save and waits for it, `limit` at most, then stops the
  /// thread. The save's outcome; none when it did not end within `limit`.
  std::optional<relay::CacheSaveReport> SaveAndStop(std::chrono::milliseconds limit);

 private:
  struct Shared : relay::WorkerState {
    std::string path;
    relay::AnswerCache* cache = nullptr;  ///< touched only in a slice, under the lock
    bool requested = false;
    std::uint64_t asked = 0;  ///< saves asked for
    std::uint64_t ended = 0;  ///< the number of the save that ended last
    std::optional<relay::CacheSaveReport> report;
    std::condition_variable saved;  ///< notified when a save ends
  };
  /// The thread's loop.
  static void Loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  relay::BackgroundWorker worker_;
};

}  // namespace shell
