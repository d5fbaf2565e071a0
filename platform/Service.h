#pragma once
// The service framework: the service base class with its events, status and control
// requests, and the application object that installs, removes or runs it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace platform {

/// The states a service reports to the service manager.
enum class ServiceState {
  StartPending,
  Running,
  PausePending,
  Paused,
  ContinuePending,
  StopPending,
  Stopped
};

/// The control requests a service accepts. User is the operator's own request, whose meaning
/// the service gives it through its onUserControl event.
enum class ServiceControl { Stop, Pause, Continue, Interrogate, Shutdown, User };

/// How the service is registered: own process, automatic start, normal error control,
/// local system account, no group, no dependencies, the quoted executable path as command.
struct ServiceRegistration {
  std::string name = "Service1";
  std::string displayName = "Vellomir";
  int waitHintMs = 5000;
};

/// What the program does at the steps of a service's life; the framework calls them. Each may
/// be left empty, which does nothing at that step (an empty onExecute only answers requests
/// until stopped). Each has a default, so that a designated initializer may name only some.
struct ServiceEvents {
  /// Runs once per process on the main thread, before the command line is examined.
  std::function<void()> onCreate = {};
  /// The run, on the service thread; its return ends the run. It calls ReportStarted once it
  /// serves. What it throws is written to the event log as "Service fehlgeschlagen bei
  /// execute:" and the message, and counts as a failed run.
  std::function<void()> onExecute = {};
  /// After the service was registered; what it throws undoes the registration.
  std::function<void()> afterInstall = {};
  /// After the service was removed.
  std::function<void()> afterUninstall = {};
  /// The user control request, executed by ProcessRequests on the service thread, also while
  /// paused; the service stays as it was.
  std::function<void()> onUserControl = {};
  /// The settings check of the command line (see CheckSettingsSwitch), on the main thread: the
  /// settings file at `file` (empty: the one a run reads) read as a run reads it. Returns the
  /// first error as a run would log it, or nothing when the settings are sound.
  std::function<std::string(const std::string& file)> onCheckSettings = {};
};

/// Where a service's reports go: the service manager, or a test's recorder.
class ServiceReporter {
 public:
  virtual ~ServiceReporter() = default;
  /// The service is now in `state` (already stored: Status() returns it). Called without the
  /// service's lock, so it may ask for the state or queue a request.
  virtual void ReportStatus(ServiceState state) = 0;
  /// The run serves, its endpoints active: the start is complete.
  virtual void ReportStarted() = 0;
};

/// The backend's reporter: it tells the system's service manager while RunService runs the
/// service, and nobody outside such a run.
ServiceReporter& ServiceManagerReporter();

/// The service: its registration, the program's events, and the state and control requests
/// of its run.
class Service {
 public:
  /// A service with the program's `events`, registered as `registration` says, whose reports
  /// go to `reporter`, which must outlive it.
  explicit Service(ServiceEvents events = {}, ServiceRegistration registration = {},
                   ServiceReporter& reporter = ServiceManagerReporter());
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The program's events, as given at construction.
  const ServiceEvents& Events() const { return events_; }

  /// Executes, on the calling thread, every control request queued since the last call, in
  /// order of arrival. A pause reports paused and then holds the calling thread here, executing
  /// what arrives, until a continue, stop or shutdown ends it.
  void ProcessRequests();
  /// Waits until a control request is queued or `deadline` passes, whichever comes first; the
  /// request is left for ProcessRequests.
  void WaitForRequestUntil(std::chrono::steady_clock::time_point deadline);
  /// True once a stop or shutdown request has been executed.
  bool Terminated() const;
  /// The registration settings.
  const ServiceRegistration& Registration() const { return registration_; }
  /// The state last reported.
  ServiceState Status() const;

  /// Queues a request for the service thread and wakes it when paused; any thread may call.
  void QueueRequest(ServiceControl control);
  /// Stores `state` as the service's and reports it.
  void ReportStatus(ServiceState state);

  /// Said by the run once it serves, its endpoints active: the start is complete.
  void ReportStarted();
  /// Said by the run when it ends without having served, for one on unusable settings.
  void ReportRunFailed();
  /// True once the run has failed: it threw or said so.
  bool RunFailed() const;

  /// Writes an information entry, `text`, to the system's event log under the service's name;
  /// never fails visibly.
  void WriteInformation(std::string_view text) const;

 private:
  void Execute(ServiceControl control, std::unique_lock<std::mutex>& lock);

  const ServiceEvents events_;
  const ServiceRegistration registration_;
  ServiceReporter& reporter_;
  mutable std::mutex mutex_;
  std::condition_variable requestArrived_;
  std::deque<ServiceControl> requests_;
  bool terminated_ = false;
  bool paused_ = false;
  bool runFailed_ = false;
  ServiceState state_ = ServiceState::StartPending;
};

/// Examines `args` (without the program name): install, uninstall, the settings check or service
/// mode, calls the events, shows the messages and returns the process's exit code. The check
/// takes the argument after its switch, if any, as the settings file; it prints its error on
/// standard error and returns 1, or prints nothing and returns 0.
int RunServiceApplication(Service& service, std::span<const std::string> args);

}  // namespace platform
