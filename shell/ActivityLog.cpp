#include "shell/ActivityLog.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/SilentFile.h"
#include "shell/LogText.h"

namespace shell {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the writer gathers lines after the first before it writes them. What a reader of
// the file sees is that much late.
constexpr std::chrono::milliseconds kGathering{10};

bool SameSecond(const platform::LocalDateTime& a, const platform::LocalDateTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year;
}

}  // namespace

// The lines waiting for the disk, and the writer thread's side of them. Two buffers change
// places: callers append to `pending` while the writer appends `writing` to the file, so once
// both have grown to the busiest batch no line allocates. The worker's `wake` tells the writer
// of a line queued.
struct ActivityLog::Queue : relay::WorkerState {
  explicit Queue(std::size_t bytes) : capacity(bytes) {}

  // The writer thread: takes whatever is queued, appends it with one open and one close, and
  // waits when nothing is.
  void Run();

  // Waits on `event` until `ready`, `limit` or the give-up moment, whichever comes first;
  // true when ready.
  template <typename Ready>
  bool Await(std::condition_variable& event, std::unique_lock<std::mutex>& lock,
             SteadyClock::time_point limit, Ready ready);

  const std::size_t capacity;
  std::condition_variable roomMade;
  std::condition_variable linesWritten;
  // Lines for one file only: a line for another waits until the writer took these.
  std::string pending;
  std::string pendingPath;
  // The writer's alone, outside the lock.
  std::string writing;
  std::string writingPath;
  // Lines queued and lines the writer is done with, since the start.
  std::uint64_t queued = 0;
  std::uint64_t written = 0;
  // Set while the writer waits for a first line, so that only that line pays for waking it.
  bool writerIdle = false;
  // Cuts the gathering short: a Flush waits, or the queue fills up.
  bool batchWanted = false;
  SteadyClock::time_point giveUpAt = SteadyClock::time_point::max();
};

void ActivityLog::Queue::Run() {
  std::unique_lock lock(mutex);
  while (true) {
    writerIdle = true;
    wake.wait(lock, [this] { return !pending.empty() || stopping; });
    writerIdle = false;
    // The lines that follow the first for a moment go with it, and wake nobody: a busy relay
    // pays for one wake and one open and close per batch, not per line.
    wake.wait_for(lock, kGathering, [this] { return batchWanted || stopping; });
    // At a stop the destructor has waited for the lines already; what is left is given up.
    if (stopping) return;
    batchWanted = false;
    pending.swap(writing);
    writingPath.assign(pendingPath);
    const std::uint64_t taken = queued;
    relay::BackgroundWorker::RunUnlocked(*this, lock, [this] {
      roomMade.notify_all();
      platform::AppendSilently(writingPath, writing);
      writing.clear();
    });
    written = taken;
    linesWritten.notify_all();
  }
}

template <typename Ready>
bool ActivityLog::Queue::Await(std::condition_variable& event, std::unique_lock<std::mutex>& lock,
                               SteadyClock::time_point limit, Ready ready) {
  while (!ready()) {
    // Looked at again after every wake: StopWaitingAfter may have brought the moment closer.
    const SteadyClock::time_point until = std::min(limit, giveUpAt);
    if (until == SteadyClock::time_point::max()) {
      event.wait(lock);
      continue;
    }
    if (SteadyClock::now() >= until) return false;
    event.wait_until(lock, until);
  }
  return true;
}

ActivityLog::ActivityLog(platform::RegionalFormat format, Clock clock, std::size_t queueBytes)
    : format_(std::move(format)),
      clock_(std::move(clock)),
      queue_(std::make_shared<Queue>(queueBytes)),
      writer_(queue_) {}

ActivityLog::~ActivityLog() {
  if (!writer_.Running()) return;
  Flush(kFinalFlush);
  // A writer stalled on the disk is left to finish its write on its own, with the queue it
  // shares; the lines behind it are lost.
  writer_.Stop();
}

void ActivityLog::Write(const std::string& path, std::string_view message) {
  Queue& queue = *queue_;
  std::unique_lock lock(queue.mutex);
  if (!writer_.Running() && !queue.stopping) {
    try {
      writer_.Start([&queue] { queue.Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the line is written here and now, as the log did before it had
      // one, and the next line tries again.
      AppendLine(line_, clock_(), message);
      platform::AppendSilently(path, line_);
      line_.clear();
      return;
    }
  }
  const auto room = [&] {
    return queue.pending.empty() ||
           (queue.pending.size() < queue.capacity && queue.pendingPath == path);
  };
  if (!room()) {
    // Waiting for the writer to take the queue: it need not gather any longer.
    queue.batchWanted = true;
    queue.wake.notify_one();
    if (!queue.Await(queue.roomMade, lock, SteadyClock::time_point::max(), room)) return;
  }
  if (queue.pending.empty()) queue.pendingPath.assign(path);
  // Stamped under the lock, so that the stamps never go back in time from line to line.
  AppendLine(queue.pending, clock_(), message);
  ++queue.queued;
  if (queue.writerIdle) {
    queue.writerIdle = false;
  } else if (!queue.batchWanted && queue.pending.size() >= queue.capacity / 2) {
    queue.batchWanted = true;
  } else {
    return;
  }
  lock.unlock();
  queue.wake.notify_one();
}

bool ActivityLog::Flush(std::chrono::milliseconds limit) {
  Queue& queue = *queue_;
  std::unique_lock lock(queue.mutex);
  const std::uint64_t target = queue.queued;
  if (queue.written < target && !queue.batchWanted) {
    queue.batchWanted = true;
    queue.wake.notify_one();
  }
  return queue.Await(queue.linesWritten, lock, SteadyClock::now() + limit,
                     [&] { return queue.written >= target; });
}

void ActivityLog::StopWaitingAfter(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->giveUpAt = SteadyClock::now() + limit;
  }
  queue_->roomMade.notify_all();
  queue_->linesWritten.notify_all();
}

std::string_view ActivityLog::FormatLine(const platform::LocalDateTime& when,
                                         std::string_view message) {
  std::lock_guard lock(queue_->mutex);
  line_.clear();
  AppendLine(line_, when, message);
  return line_;
}

void ActivityLog::AppendLine(std::string& out, const platform::LocalDateTime& when,
                             std::string_view message) {
  if (!stampValid_ || !SameSecond(when, stampedAt_)) {
    stamp_ = format_.FormatDate(when);
    stamp_ += ' ';
    stamp_ += format_.FormatTime(when);
    stamp_ += ' ';
    stampedAt_ = when;
    stampValid_ = true;
  }
  out += stamp_;
  AppendLogText(out, message);
  out += "\r\n";
}

}  // namespace shell
