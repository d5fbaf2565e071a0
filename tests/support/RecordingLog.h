#pragma once
// The log the relay writes to, in memory: every line is kept for the test to read.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "relay/base/LogSink.h"
#include "support/DnsMessages.h"

namespace testsupport {

/// Keeps every line; written from the relay thread, read from the test's.
class RecordingLog : public relay::LogSink {
 public:
  void WriteLog(std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t Size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  bool WaitForLines(std::size_t count) {
    return WaitUntil([&] { return Size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
