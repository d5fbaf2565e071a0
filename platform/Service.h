#pragma once
// The service framework: the service base class with its events, status and control
// requests, and the application object that installs, removes or runs it.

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
/// the service gives it through OnUserControl.
enum class ServiceControl { Stop, Pause, Continue, Interrogate, Shutdown, User };

/// How the service is registered: own process, automatic start, normal error control,
/// local system account, no group, no dependencies, the quoted executable path as command.
struct ServiceRegistration {
  std::string name = "Service1";
  std::string displayName = "Vellomir";
  int waitHintMs = 5000;
};

/// The service base class. The program assigns its events; the framework calls them.
class Service {
 public:
  /// A service registered as `registration` says.
  explicit Service(ServiceRegistration registration = {});
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Runs once per process on the main thread, before the command line is examined.
  std::function<void()> OnCreate;
  /// The run, on the service thread; its return ends the run. It calls ReportStarted once it
  /// serves. What it throws is written to the event log as "Service fehlgeschlagen bei
  /// execute:" and the message, and counts as a failed run.
  std::function<void()> OnExecute;
  /// After the service was registered; what it throws undoes the registration.
  std::function<void()> AfterInstall;
  /// After the service was removed.
  std::function<void()> AfterUninstall;
  /// The user control request, executed by ProcessRequests on the service thread, also while
  /// paused; the service stays as it was.
  std::function<void()> OnUserControl;

  /// Executes, on the calling thread, every control request queued since the last call, in
  /// order of arrival. A pause reports paused and then holds the calling thread here, executing
  /// what arrives, until a continue, stop or shutdown ends it.
  void ProcessRequests();
  /// True once a stop or shutdown request has been executed.
  bool Terminated() const;
  /// The registration settings.
  const ServiceRegistration& Registration() const { return registration_; }
  /// The state last reported.
  ServiceState Status() const;

  /// Queues a request for the service thread and wakes it when paused; any thread may call.
  void QueueRequest(ServiceControl control);
  /// Reports a state to the service manager through the backend's reporter.
  void ReportStatus(ServiceState state);
  /// The backend's way to tell the service manager about a state; set before the run.
  std::function<void(ServiceState)> StatusReporter;

  /// Said by the run once it serves, its endpoints active: the start is complete.
  void ReportStarted();
  /// The backend's way to tell the service manager the start is complete; set before the run.
  std::function<void()> StartedReporter;
  /// Said by the run when it ends without having served, for one on unusable settings.
  void ReportRunFailed();
  /// True once the run has failed: it threw or said so.
  bool RunFailed() const;

  /// Writes an information entry, `text`, to the system's event log under the service's name;
  /// never fails visibly.
  void WriteInformation(std::string_view text) const;

 private:
  void Execute(ServiceControl control, std::unique_lock<std::mutex>& lock);

  ServiceRegistration registration_;
  mutable std::mutex mutex_;
  std::condition_variable requestArrived_;
  std::deque<ServiceControl> requests_;
  bool terminated_ = false;
  bool paused_ = false;
  bool runFailed_ = false;
  ServiceState state_ = ServiceState::StartPending;
};

/// Examines `args` (without the program name): install, uninstall or service mode, calls the
/// events, shows the messages and returns the process's exit code.
int RunServiceApplication(Service& service, std::span<const std::string> args);

}  // namespace platform
