#pragma once
// The service module: the service object and what it owns.

#include <string_view>

#include "relay/LogSink.h"
#include "shell/ActivityLog.h"
#include "shell/RelaySettings.h"

namespace shell {

/// The service object `Service1`: its settings, its activity log and its events.
class TService1 : public relay::LogSink {
 public:
  /// A service object whose log lines carry dates and times in `format`.
  explicit TService1(platform::RegionalFormat format,
                     ActivityLog::Clock clock = platform::LocalNow);

  /// The creation event: finds the root folder in the registry.
  void ServiceCreate();

  /// Appends one line to the activity log when logging is on; never fails visibly.
  void WriteLog(std::string_view message) override;

  /// The process-wide settings.
  TRelaySettings Settings;

 private:
  ActivityLog log_;
};

}  // namespace shell
