#pragma once
// Where the relay reports what it does.

#include <string_view>

namespace relay {

/// Takes one activity-log message at a time; never fails visibly.
class LogSink {
 public:
  virtual ~LogSink() = default;
  /// Writes one line holding `message`, when logging is on.
  virtual void WriteLog(std::string_view message) = 0;
};

}  // namespace relay
