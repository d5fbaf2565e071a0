#include "shell/CacheSaver.h"

#include <mutex>
#include <system_error>
#include <utility>

namespace shell {

CacheSaver::CacheSaver(relay::AnswerCache& cache, std::string path)
    : shared_(std::make_shared<Shared>()), worker_(shared_) {
  shared_->path = std::move(path);
  shared_->cache = &cache;
}

CacheSaver::~CacheSaver() { worker_.Stop(); }

void CacheSaver::Loop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  // A slice runs under the state's lock, so a stop that let the thread go (detached) is never
  // in the middle of one: from then on no slice touches the cache, which may be gone.
  const relay::SaveSliceGate gate = [&s](const std::function<void()>& slice) {
    const std::lock_guard lock(s.mutex);
    if (s.stopping) return false;
    slice();
    return true;
  };
  std::unique_lock lock(s.mutex);
  while (!s.stopping) {
    s.wake.wait(lock, [&s] { return s.stopping || s.requested; });
    if (s.stopping) break;
    s.requested = false;
    const std::uint64_t number = s.asked;
    relay::CacheSaveReport report;
    // The path is the state's own and never changes: it is read without the lock.
    relay::BackgroundWorker::RunUnlocked(s, lock, [&] {
      report = relay::SaveCacheFile(s.path, *s.cache, relay::CacheClocks::Now(), gate);
    });
    s.report = std::move(report);
    s.ended = number;
    s.saved.notify_all();
  }
}

bool CacheSaver::Request() {
  {
    const std::lock_guard lock(shared_->mutex);
    if (!shared_->requested) ++shared_->asked;
    shared_->requested = true;
    try {
      worker_.Start([shared = shared_] { Loop(shared); });
    } catch (const std::system_error&) {
      shared_->requested = false;
      return false;
    }
  }
  shared_->wake.notify_all();
  return true;
}

std::optional<relay::CacheSaveReport> CacheSaver::TakeReport() {
  const std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->report, std::nullopt);
}

std::optional<relay::CacheSaveReport> CacheSaver::SaveAndStop(std::chrono::milliseconds limit) {
  std::optional<relay::CacheSaveReport> report;
  if (!Request()) {
    // No thread to be had: the stop saves on the caller's thread, the relay thread gone.
    report = relay::SaveCacheFile(shared_->path, *shared_->cache, relay::CacheClocks::Now());
  } else {
    std::unique_lock lock(shared_->mutex);
    const std::uint64_t number = shared_->asked;
    if (shared_->saved.wait_for(lock, limit, [&] { return shared_->ended >= number; }))
      report = std::exchange(shared_->report, std::nullopt);
  }
  worker_.Stop();
  return report;
}

}  // namespace shell
