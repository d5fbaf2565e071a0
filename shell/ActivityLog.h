#pragma once
// The activity log: one line per event, date, time and message, appended silently by a
// thread of the log's own, so that the relay thread never waits for the disk.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/LocalTime.h"
#include "relay/base/BackgroundWorker.h"

namespace shell {

/// Writes timestamped lines to the file at a path; never reports a failure. Any thread may
/// write; the lines reach the file in the order the calls returned.
class ActivityLog {
 public:
  /// The moment a line is stamped with; the system's local time unless a test gives another.
  using Clock = std::function<platform::LocalDateTime()>;

  /// How many bytes of lines may wait for the disk before a caller has to wait too. A line is
  /// some 40 bytes, so this holds about 100000 lines: a second of a busy relay's queries,
  /// longer than an ordinary disk stalls. Twice this much memory at most (the bytes queued and
  /// the bytes being written).
  static constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
  /// The longest the lines still queued are waited for at the end: the service's stop has to
  /// stay within its wait hint. Enough for the whole queue on any disk that is not stalled.
  static constexpr std::chrono::milliseconds kFinalFlush{1000};

  /// A log stamped with the given regional formats and clock, whose callers wait once
  /// `queueBytes` are waiting to be written.
  explicit ActivityLog(platform::RegionalFormat format, Clock clock = platform::LocalNow,
                       std::size_t queueBytes = kQueueBytes);
  /// Waits for the lines still queued, kFinalFlush at most, and then gives up on them.
  ~ActivityLog();
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  /// Queues "date time message" and CR LF to be appended to the file at `path`; errors lose
  /// the line. Waits only while the queue is full, until the limit StopWaitingAfter set.
  void Write(const std::string& path, std::string_view message);

  /// Waits until every line queued before the call is appended (or lost to an error), `limit`
  /// at most and not past the limit StopWaitingAfter set; true when it got there in time.
  bool Flush(std::chrono::milliseconds limit);

  /// From now on no call waits longer than `limit` for the disk: a Write that finds the queue
  /// still full then loses its line, a Flush returns.
  void StopWaitingAfter(std::chrono::milliseconds limit);

  /// The whole line, line end included, that Write would append at `when`; valid until the
  /// next call.
  std::string_view FormatLine(const platform::LocalDateTime& when, std::string_view message);

 private:
  struct Queue;

  // Appends the line for `message` at `when` to `out`; the caller holds the queue's lock.
  void AppendLine(std::string& out, const platform::LocalDateTime& when, std::string_view message);

  platform::RegionalFormat format_;
  Clock clock_;
  // The date and time text changes once a second, so it is formatted once per second.
  platform::LocalDateTime stampedAt_{};
  bool stampValid_ = false;
  std::string stamp_;
  std::string line_;
  // Shared with the writer thread: a writer stalled on the disk past the destructor's wait
  // still finds it alive when its write returns.
  const std::shared_ptr<Queue> queue_;
  // Started with the first line: a run that logs nothing has no thread, and one started by a
  // thread of the run takes that thread's signal mask.
  relay::BackgroundWorker writer_;
};

}  // namespace shell
