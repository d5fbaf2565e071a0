#include "shell/Unit1.h"

#include <utility>

namespace shell {

TService1::TService1(platform::RegionalFormat format, ActivityLog::Clock clock)
    : log_(std::move(format), std::move(clock)) {}

void TService1::ServiceCreate() { ReadRootPath(Settings); }

void TService1::WriteLog(std::string_view message) {
  if (!Settings.LogEnabled) return;
  log_.Write(Settings.LogFile, message);
}

}  // namespace shell
