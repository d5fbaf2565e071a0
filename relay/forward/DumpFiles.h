#pragma once
// The debug dump files: the last forwarded query and the last upstream answer, each in a file
// of its own, written by a thread of their own so that the relay thread never waits for the
// disk.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "relay/base/BackgroundWorker.h"

namespace relay {

/// Keeps each of two files holding the newest bytes given for it, created or truncated and
/// written with one write, silently. Bytes given while older ones for the same file still wait
/// take their place: a file skips what it would hold only for a moment, and always ends with
/// the newest.
class DumpFiles {
 public:
  enum class File { kForwardedQuery, kResponse };

  /// The longest the destructor waits for the newest bytes to be written: the service's stop
  /// has to stay within its wait hint.
  static constexpr std::chrono::milliseconds kFinalFlush{1000};

  DumpFiles(std::string forwardedQueryPath, std::string responsePath);
  /// Waits for the newest bytes, kFinalFlush at most (not at all once a Flush found the writer
  /// stalled), and then gives up on them.
  ~DumpFiles();
  DumpFiles(const DumpFiles&) = delete;
  DumpFiles& operator=(const DumpFiles&) = delete;

  /// Makes `bytes` what `file` is to hold; never waits for the disk.
  void Put(File file, std::span<const std::uint8_t> bytes);

  /// Waits until everything given before the call is written (or lost to an error), `limit` at
  /// most; true when it got there in time.
  bool Flush(std::chrono::milliseconds limit);

 private:
  struct Shared;

  // Shared with the writer thread: a writer stalled on the disk past the destructor's wait
  // still finds it alive when its write returns.
  const std::shared_ptr<Shared> shared_;
  // Started with the first bytes, as the activity log's writer is.
  BackgroundWorker writer_;
  bool stalled_ = false;  // a Flush ran out of time
};

}  // namespace relay
