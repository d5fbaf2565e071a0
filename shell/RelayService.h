#pragma once
// The service module: the service object `Service1` and everything it owns.

#include <string_view>

#include "platform/Service.h"
#include "relay/AnswerCache.h"
#include "relay/DatagramHandler.h"
#include "relay/LogSink.h"
#include "relay/UdpClient.h"
#include "relay/UdpListener.h"
#include "shell/ActivityLog.h"
#include "shell/RelaySettings.h"

namespace shell {

/// The port the listener uses when the settings give none.
inline constexpr std::int32_t kDesignedListenPort = 53;

/// The service object: settings, activity log, the answer cache, the upstream and answer
/// clients and the listener, and the service's events.
class RelayService : public platform::Service, public relay::LogSink {
 public:
  /// A service object whose log lines carry dates and times in `format`.
  explicit RelayService(platform::RegionalFormat format,
                        ActivityLog::Clock clock = platform::LocalNow);
  /// Deactivates the listener first, then closes the two clients.
  ~RelayService() override;

  /// The creation event: finds the root folder in the registry.
  void FindRootFolder();
  /// The run: settings, endpoints, activation, then the housekeeping loop until stopped;
  /// reports started once all three endpoints are active, failed on unusable settings.
  void Run();
  /// Records the installation folder and version in the registry.
  void RecordInstallation();
  /// Removes the installation record, and the maker's key when nothing else is left in it.
  void RemoveInstallationRecord();
  /// The user control: what the relay did with the datagrams of this run, as one information
  /// entry in the event log; the activity log stays as it is.
  void WriteCounters();

  /// Queues one line for the activity log when logging is on; never fails visibly.
  void WriteLog(std::string_view message) override;
  /// Waits until the lines logged so far are in the file, ActivityLog::kFinalFlush at most.
  void FlushLog();

  /// The process-wide settings.
  RelaySettings Settings;
  /// The answer cache.
  relay::AnswerCache Cache;
  /// The upstream client: a pool of sockets, one picked at random for each query.
  relay::UdpClient UpstreamClient{relay::kUpstreamPoolSize};
  /// The answer client.
  relay::UdpClient AnswerClient;

 private:
  ActivityLog log_;
  relay::DatagramHandler handler_;

 public:
  /// The listener; declared last so that it goes first.
  relay::UdpListener Listener;
};

}  // namespace shell
