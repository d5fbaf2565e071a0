#include "platform/LocalTime.h"

#include <windows.h>

#include <string>

#include "platform/RegionalFormatBackend.h"

namespace platform {
namespace {

// Used when the user's regional settings give no short date or time picture.
constexpr const char* kFallbackDateFormat = "M/d/yy";
constexpr const char* kFallbackTimeFormat = "h:mm:ss tt";

std::string LocaleText(LCTYPE item) {
  char buffer[128] = {};
  const int length = ::GetLocaleInfoA(LOCALE_USER_DEFAULT, item, buffer, sizeof buffer);
  // The length counts the terminating zero.
  if (length <= 1) return {};
  return std::string(buffer, static_cast<std::size_t>(length - 1));
}

SYSTEMTIME ToSystemTime(const LocalDateTime& when) {
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(when.year);
  time.wMonth = static_cast<WORD>(when.month);
  time.wDay = static_cast<WORD>(when.day);
  time.wDayOfWeek = static_cast<WORD>(when.weekday);
  time.wHour = static_cast<WORD>(when.hour);
  time.wMinute = static_cast<WORD>(when.minute);
  time.wSecond = static_cast<WORD>(when.second);
  return time;
}

// Both calls share this shape: the first asks for the length, the second fills the text.
template <typename FormatCall>
std::string Formatted(FormatCall call) {
  const int needed = call(nullptr, 0);
  if (needed <= 1) return {};
  std::string text(static_cast<std::size_t>(needed), '\0');
  const int written = call(text.data(), needed);
  if (written <= 1) return {};
  text.resize(static_cast<std::size_t>(written - 1));
  return text;
}

}  // namespace

LocalDateTime LocalNow() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  LocalDateTime when;
  when.year = now.wYear;
  when.month = now.wMonth;
  when.day = now.wDay;
  when.hour = now.wHour;
  when.minute = now.wMinute;
  when.second = now.wSecond;
  when.weekday = now.wDayOfWeek;
  return when;
}

RegionalPictures SystemRegionalPictures() {
  return {LocaleText(LOCALE_SSHORTDATE), LocaleText(LOCALE_STIMEFORMAT)};
}

RegionalPictures FallbackRegionalPictures() { return {kFallbackDateFormat, kFallbackTimeFormat}; }

std::string FormatDateByPicture(const std::string& picture, const LocalDateTime& when) {
  const SYSTEMTIME time = ToSystemTime(when);
  return Formatted([&](char* out, int size) {
    return ::GetDateFormatA(LOCALE_USER_DEFAULT, 0, &time, picture.c_str(), out, size);
  });
}

std::string FormatTimeByPicture(const std::string& picture, const LocalDateTime& when) {
  const SYSTEMTIME time = ToSystemTime(when);
  return Formatted([&](char* out, int size) {
    return ::GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &time, picture.c_str(), out, size);
  });
}

}  // namespace platform
