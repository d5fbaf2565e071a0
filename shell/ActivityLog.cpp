#include "shell/ActivityLog.h"

#include <utility>

#include "platform/SilentFile.h"
#include "shell/LogText.h"

namespace shell {
namespace {

bool SameSecond(const platform::LocalDateTime& a, const platform::LocalDateTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year;
}

}  // namespace

ActivityLog::ActivityLog(platform::RegionalFormat format, Clock clock)
    : format_(std::move(format)), clock_(std::move(clock)) {}

void ActivityLog::Write(const std::string& path, std::string_view message) {
  platform::AppendSilently(path, FormatLine(clock_(), message));
}

std::string_view ActivityLog::FormatLine(const platform::LocalDateTime& when,
                                         std::string_view message) {
  if (!stampValid_ || !SameSecond(when, stampedAt_)) {
    stamp_ = format_.FormatDate(when);
    stamp_ += ' ';
    stamp_ += format_.FormatTime(when);
    stamp_ += ' ';
    stampedAt_ = when;
    stampValid_ = true;
  }
  line_.assign(stamp_);
  AppendLogText(line_, message);
  line_ += "\r\n";
  return line_;
}

}  // namespace shell
