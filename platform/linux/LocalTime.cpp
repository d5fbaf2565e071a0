#include "platform/LocalTime.h"

#include <langinfo.h>

#include <ctime>
#include <vector>

#include "platform/RegionalFormatBackend.h"

namespace platform {
namespace {

// Used when the C library knows no short date or time for the current locale.
constexpr const char* kFallbackDateFormat = "%m/%d/%y";
constexpr const char* kFallbackTimeFormat = "%I:%M:%S %p";

// Bounds the buffer growth: strftime returns 0 both for "too small" and for an empty result.
constexpr std::size_t kLongestFormatted = 4096;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DayOfYear(const LocalDateTime& when) {
  constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (when.month < 1 || when.month > 12) return 0;
  int days = kDaysBeforeMonth[when.month - 1] + when.day - 1;
  if (when.month > 2 && IsLeapYear(when.year)) ++days;
  return days;
}

std::tm ToTm(const LocalDateTime& when) {
  std::tm tm{};
  tm.tm_year = when.year - 1900;
  tm.tm_mon = when.month - 1;
  tm.tm_mday = when.day;
  tm.tm_hour = when.hour;
  tm.tm_min = when.minute;
  tm.tm_sec = when.second;
  tm.tm_wday = when.weekday;
  tm.tm_yday = DayOfYear(when);
  // Not known from the fields alone; strftime then leaves any zone name out.
  tm.tm_isdst = -1;
  return tm;
}

std::string Format(const std::string& format, const LocalDateTime& when) {
  const std::tm tm = ToTm(when);
  std::vector<char> buffer(64);
  while (true) {
    // The format is the locale's own (nl_langinfo), or one of the fallbacks above: never a
    // literal, and never from outside the system.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), format.c_str(), &tm);
#pragma GCC diagnostic pop
    if (length > 0) return std::string(buffer.data(), length);
    if (buffer.size() >= kLongestFormatted) return {};
    buffer.resize(buffer.size() * 4);
  }
}

std::string LangInfo(nl_item item) {
  const char* text = ::nl_langinfo(item);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

LocalDateTime LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) return {};
  LocalDateTime when;
  when.year = tm.tm_year + 1900;
  when.month = tm.tm_mon + 1;
  when.day = tm.tm_mday;
  when.hour = tm.tm_hour;
  when.minute = tm.tm_min;
  when.second = tm.tm_sec;
  when.weekday = tm.tm_wday;
  return when;
}

RegionalPictures SystemRegionalPictures() {
  RegionalPictures pictures{LangInfo(D_FMT), LangInfo(T_FMT)};
  // Some locales keep only a twelve-hour time picture.
  if (pictures.time.empty()) pictures.time = LangInfo(T_FMT_AMPM);
  return pictures;
}

RegionalPictures FallbackRegionalPictures() { return {kFallbackDateFormat, kFallbackTimeFormat}; }

std::string FormatDateByPicture(const std::string& picture, const LocalDateTime& when) {
  return Format(picture, when);
}

std::string FormatTimeByPicture(const std::string& picture, const LocalDateTime& when) {
  return Format(picture, when);
}

}  // namespace platform
