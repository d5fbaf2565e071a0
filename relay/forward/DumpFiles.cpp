#include "relay/forward/DumpFiles.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/SilentFile.h"

namespace relay {

namespace {
constexpr std::size_t kFiles = 2;
}  // namespace

// The worker's `wake` tells the writer of bytes given.
struct DumpFiles::Shared : WorkerState {
  struct Slot {
    std::string path;
    std::vector<std::uint8_t> newest;  // what the file is to hold, once the writer takes it
    std::uint64_t given = 0;           // Put calls for this file since the start
    std::uint64_t written = 0;         // the Put calls the file is up to date with
  };

  // The writer thread: writes each file whose newest bytes it has not written yet, and waits
  // when there is none.
  void Run();
  bool Behind() const {
    for (const Slot& slot : slots)
      if (slot.written < slot.given) return true;
    return false;
  }

  std::condition_variable written;
  std::array<Slot, kFiles> slots;
};

void DumpFiles::Shared::Run() {
  std::vector<std::uint8_t> writing;
  std::unique_lock lock(mutex);
  while (true) {
    wake.wait(lock, [this] { return stopping || Behind(); });
    for (Slot& slot : slots) {
      if (slot.written == slot.given) continue;
      // The buffers change places, so that once both have grown nothing allocates.
      writing.swap(slot.newest);
      const std::uint64_t taken = slot.given;
      // At a stop the destructor has waited already; what is left is given up, except by a
      // writer let go while stalled: it writes out the rest of its pass.
      if (!BackgroundWorker::RunUnlocked(*this, lock,
                                         [&] { platform::WriteWholeSilently(slot.path, writing); }))
        return;
      slot.written = taken;
    }
    if (stopping) return;
    written.notify_all();
  }
}

DumpFiles::DumpFiles(std::string forwardedQueryPath, std::string responsePath)
    : shared_(std::make_shared<Shared>()), writer_(shared_) {
  shared_->slots[0].path = std::move(forwardedQueryPath);
  shared_->slots[1].path = std::move(responsePath);
}

DumpFiles::~DumpFiles() {
  if (!writer_.Running()) return;
  // A writer found stalled once is not waited for again.
  Flush(stalled_ ? std::chrono::milliseconds(0) : kFinalFlush);
  // A writer stalled on the disk (or on a FIFO nobody reads) is left to finish on its own.
  writer_.Stop();
}

void DumpFiles::Put(File file, std::span<const std::uint8_t> bytes) {
  Shared& shared = *shared_;
  Shared::Slot& slot = shared.slots[file == File::kForwardedQuery ? 0 : 1];
  std::unique_lock lock(shared.mutex);
  if (!writer_.Running()) {
    try {
      writer_.Start([&shared] { shared.Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: written here and now, and the next call tries again.
      lock.unlock();
      platform::WriteWholeSilently(slot.path, bytes);
      return;
    }
  }
  slot.newest.assign(bytes.begin(), bytes.end());
  const bool wasBehind = shared.Behind();
  ++slot.given;
  lock.unlock();
  // A writer that is busy looks again once it is done: only an idle one needs waking.
  if (!wasBehind) shared.wake.notify_one();
}

bool DumpFiles::Flush(std::chrono::milliseconds limit) {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  std::array<std::uint64_t, kFiles> target{};
  for (std::size_t i = 0; i < kFiles; ++i) target[i] = shared.slots[i].given;
  const bool done = shared.written.wait_for(lock, limit, [&] {
    for (std::size_t i = 0; i < kFiles; ++i)
      if (shared.slots[i].written < target[i]) return false;
    return true;
  });
  if (!done) stalled_ = true;
  return done;
}

}  // namespace relay
