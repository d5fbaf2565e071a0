#pragma once
// The activity log: one line per event, date, time and message, appended silently.

#include <functional>
#include <string>
#include <string_view>

#include "platform/LocalTime.h"

namespace shell {

/// Writes timestamped lines to the file at a path; never reports a failure.
class ActivityLog {
 public:
  /// The moment a line is stamped with; the system's local time unless a test gives another.
  using Clock = std::function<platform::LocalDateTime()>;

  /// A log stamped with the given regional formats and clock.
  explicit ActivityLog(platform::RegionalFormat format, Clock clock = platform::LocalNow);

  /// Appends "date time message" and CR LF to the file at `path`; errors lose the line.
  void Write(const std::string& path, std::string_view message);

  /// The whole line, line end included, that Write would append at `when`; valid until the
  /// next call.
  std::string_view FormatLine(const platform::LocalDateTime& when, std::string_view message);

 private:
  platform::RegionalFormat format_;
  Clock clock_;
  // The date and time text changes once a second, so it is formatted once per second.
  platform::LocalDateTime stampedAt_{};
  bool stampValid_ = false;
  std::string stamp_;
  std::string line_;
};

}  // namespace shell
