// The regional formats as both systems keep them: the system's pictures, or the fallbacks where
// it gives none; an empty picture writes nothing.

#include <utility>

#include "platform/LocalTime.h"
#include "platform/RegionalFormatBackend.h"

namespace platform {

RegionalFormat RegionalFormat::CaptureFromSystem() {
  RegionalPictures pictures = SystemRegionalPictures();
  RegionalPictures fallback = FallbackRegionalPictures();
  if (pictures.date.empty()) pictures.date = std::move(fallback.date);
  if (pictures.time.empty()) pictures.time = std::move(fallback.time);
  return RegionalFormat(std::move(pictures.date), std::move(pictures.time));
}

RegionalFormat::RegionalFormat(std::string dateFormat, std::string timeFormat)
    : dateFormat_(std::move(dateFormat)), timeFormat_(std::move(timeFormat)) {}

std::string RegionalFormat::FormatDate(const LocalDateTime& when) const {
  if (dateFormat_.empty()) return {};
  return FormatDateByPicture(dateFormat_, when);
}

std::string RegionalFormat::FormatTime(const LocalDateTime& when) const {
  if (timeFormat_.empty()) return {};
  return FormatTimeByPicture(timeFormat_, when);
}

}  // namespace platform
