#pragma once
// The service module: the service object `Service1` and everything it owns.

#include <string_view>

#include "platform/Service.h"
#include "relay/Cache.h"
#include "relay/DatagramHandler.h"
#include "relay/LogSink.h"
#include "relay/UdpClient.h"
#include "relay/UdpServer.h"
#include "shell/ActivityLog.h"
#include "shell/RelaySettings.h"

namespace shell {

/// The port the listener uses when the settings give none.
inline constexpr std::int32_t kDesignedListenPort = 53;

/// The service object: settings, activity log, the answer cache, the upstream and answer
/// clients and the listener, and the service's events.
class TService1 : public platform::TService, public relay::LogSink {
 public:
  /// A service object whose log lines carry dates and times in `format`.
  explicit TService1(platform::RegionalFormat format,
                     ActivityLog::Clock clock = platform::LocalNow);
  /// Deactivates the listener first, then closes the two clients.
  ~TService1() override;

  /// The creation event: finds the root folder in the registry.
  void ServiceCreate();
  /// The run: settings, endpoints, activation, then the housekeeping loop until stopped.
  void ServiceExecute();
  /// Records the installation folder and version in the registry.
  void ServiceAfterInstall();
  /// Removes the installation record, and the maker's key when nothing else is left in it.
  void ServiceAfterUninstall();

  /// Appends one line to the activity log when logging is on; never fails visibly.
  void WriteLog(std::string_view message) override;

  /// The process-wide settings.
  TRelaySettings Settings;
  /// The answer cache.
  relay::TCache Cache;
  /// The upstream client.
  relay::TIdUDPClient IdUDPClient1;
  /// The answer client.
  relay::TIdUDPClient IdUDPClient2;

 private:
  ActivityLog log_;
  relay::TDatagramHandler handler_;

 public:
  /// The listener; declared last so that it goes first.
  relay::TIdUDPServer IdUDPServer1;
};

}  // namespace shell
