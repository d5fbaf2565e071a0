#pragma once
// The local date and time, formatted with the system's regional settings.

#include <cstdint>
#include <string>

namespace platform {

/// A moment of local civil time, to the second.
struct LocalDateTime {
  int year = 0;     ///< four digits
  int month = 0;    ///< 1 to 12
  int day = 0;      ///< 1 to 31
  int hour = 0;     ///< 0 to 23
  int minute = 0;   ///< 0 to 59
  int second = 0;   ///< 0 to 60
  int weekday = 0;  ///< 0 (Sunday) to 6
};

/// The current local time.
LocalDateTime LocalNow();

/// The regional short date and time formats, taken once when captured.
class RegionalFormat {
 public:
  /// The formats of the system's regional settings for the calling thread.
  static RegionalFormat CaptureFromSystem();
  /// Formats given directly, in the backend's own notation (strftime on POSIX, the
  /// GetDateFormat and GetTimeFormat pictures on Windows).
  RegionalFormat(std::string dateFormat, std::string timeFormat);

  /// The short date of `when`, as "12/16/26" in the C locale.
  std::string FormatDate(const LocalDateTime& when) const;
  /// The time of `when`, as "02:13:09" in the C locale.
  std::string FormatTime(const LocalDateTime& when) const;

 private:
  std::string dateFormat_;
  std::string timeFormat_;
};

}  // namespace platform
