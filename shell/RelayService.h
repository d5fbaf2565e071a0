#pragma once
// The service module: the service object `Service1` and everything it owns.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/Service.h"
#include "relay/base/LogSink.h"
#include "relay/cache/AnswerCache.h"
#include "relay/forward/MessageTap.h"
#include "shell/ActivityLog.h"
#include "shell/RelaySettings.h"

namespace shell {

/// The port the listener uses when the settings give none.
inline constexpr std::int32_t kDesignedListenPort = 53;

/// Makes the message tap a run's settings set up (DnstapSocket), logging to `log`; the program
/// gives it, since the stream's implementation is no part of the core.
using MessageTapMaker =
    std::function<std::unique_ptr<relay::MessageTap>(const RelaySettings&, relay::LogSink& log)>;

/// The service object: settings, activity log, the answer cache, the relay of a run (built from
/// the run's settings), and the service's events.
class RelayService : public platform::Service, public relay::LogSink {
 public:
  /// A service object whose log lines carry dates and times in `format`.
  explicit RelayService(platform::RegionalFormat format,
                        ActivityLog::Clock clock = platform::LocalNow);
  /// Stops the relay loop first, then closes the listener and the two clients.
  ~RelayService() override;

  /// How a run with DnstapSocket set makes its tap; without one, such a run fails.
  void SetMessageTapMaker(MessageTapMaker maker) { tapMaker_ = std::move(maker); }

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

 private:
  /// The listener, the clients, the handler and the relay loop of one run (RelayService.cpp).
  struct Relay;

  /// The metrics endpoint's page over `relay`'s figures and the upstreams' addresses as the
  /// banner writes them; called on the endpoint's thread, it reads nothing the service thread
  /// writes (the settings of a next run, say).
  std::string MetricsPageOf(const Relay& relay,
                            const std::vector<std::string>& upstreamAddresses) const;

  ActivityLog log_;
  MessageTapMaker tapMaker_;
  /// When the service was made, in seconds since 1970, for process_start_time_seconds.
  const double startTimeSeconds_;
  /// Built by Run from the settings; declared after the log, which its thread writes to.
  std::unique_ptr<Relay> relay_;
};

}  // namespace shell
