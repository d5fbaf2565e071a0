#include "platform/ServiceBackend.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/SystemTexts.h"
#include "platform/linux/MachineRoot.h"
#include "platform/linux/Notify.h"

namespace platform {

// The systemd unit folder, checked to be writable when the connection was opened.
class ServiceManager {
 public:
  explicit ServiceManager(std::string folder) : folder_(std::move(folder)) {}
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
};

namespace {

constexpr std::string_view kUnitFolder = "/etc/systemd/system";
constexpr std::string_view kWantsFolder = "multi-user.target.wants";

// Bounds the partial writes and interrupted waits a single operation puts up with.
constexpr int kRetries = 64;

std::string SystemErrorText(int error) {
  if (error == EACCES || error == EPERM || error == EROFS) return std::string(texts::kAccessDenied);
  return std::strerror(error);
}

bool WriteAll(int fd, std::string_view bytes) {
  for (int attempt = 0; attempt < kRetries && !bytes.empty(); ++attempt) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return bytes.empty();
}

// By hand rather than std::filesystem, so errno is left with the reason the message needs.
bool MakeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// systemd reads units once; a change only counts after a reload. Under a machine prefix or
// without systemd there is nobody to tell.
void ReloadServiceManager() {
  if (!linuxos::MachineRoot().empty() || ::access("/run/systemd/system", F_OK) != 0) return;
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    char program[] = "systemctl";
    char command[] = "daemon-reload";
    char* argv[] = {program, command, nullptr};
    ::execvp(program, argv);
    ::_exit(127);
  }
  int status = 0;
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    if (::waitpid(child, &status, 0) >= 0 || errno != EINTR) break;
  }
}

std::string UnitText(const ServiceRegistration& registration, const std::string& commandLine) {
  // systemd expands % specifiers in ExecStart, so a path's % is doubled; $ variables it never
  // expands in the executable's own path, so a $ stays single. The framework has refused the
  // characters it would not take there at all.
  std::string command;
  for (const char c : commandLine) {
    if (c == '%') command += c;
    command += c;
  }
  return "[Unit]\nDescription=" + registration.displayName +
         "\n\n[Service]\nType=notify\nExecStart=" + command +
         "\nTimeoutStartSec=" + std::to_string(registration.waitHintMs) +
         "ms\n\n[Install]\nWantedBy=multi-user.target\n";
}

std::string NotificationFor(ServiceState state, bool ready) {
  switch (state) {
    case ServiceState::Running:
      // Running before the run has started serving is no news: READY=1 carries it.
      if (!ready) break;
      return "STATUS=Running";
    case ServiceState::Paused:
      return "STATUS=Paused";
    case ServiceState::StopPending:
      return "STOPPING=1";
    case ServiceState::StartPending:
    case ServiceState::PausePending:
    case ServiceState::ContinuePending:
    case ServiceState::Stopped:
      break;
  }
  return {};
}

// systemd hears of a run through the notification socket, open while RunService runs.
class SystemdReporter final : public ServiceReporter {
 public:
  // From now until Close, reports go to `notifier`; the run has not served yet.
  void Open(const linuxos::Notifier& notifier) {
    notifier_ = &notifier;
    ready_ = false;
  }
  void Close() { notifier_ = nullptr; }

  void ReportStatus(ServiceState state) override {
    if (notifier_ == nullptr) return;
    const std::string message = NotificationFor(state, ready_);
    if (!message.empty()) notifier_->Send(message);
  }

  // systemd counts the start complete at READY=1, so it waits until the endpoints are active.
  void ReportStarted() override {
    if (notifier_ != nullptr && !std::exchange(ready_, true)) {
      notifier_->Send("READY=1\nSTATUS=Running");
    }
  }

 private:
  // Both are touched by the thread that runs the service and, before and after it, by the
  // main thread, never by two at once.
  const linuxos::Notifier* notifier_ = nullptr;
  bool ready_ = false;
};

SystemdReporter systemdReporter;

sigset_t ControlSignals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGTERM);
  ::sigaddset(&signals, SIGINT);
  ::sigaddset(&signals, SIGTSTP);
  ::sigaddset(&signals, SIGCONT);
  ::sigaddset(&signals, SIGUSR1);
  return signals;
}

// A signal only queues its request; the service thread acts on it at its next look.
void ControlLoop(Service& service, const sigset_t& signals, const std::atomic<bool>& finished) {
  // The timeout only guards against a wake-up that never comes.
  const timespec patience{1, 0};
  while (!finished.load()) {
    const int signal = ::sigtimedwait(&signals, nullptr, &patience);
    if (finished.load()) break;
    switch (signal) {
      case SIGTERM:
      case SIGINT:
        service.QueueRequest(ServiceControl::Stop);
        break;
      case SIGTSTP:
        service.QueueRequest(ServiceControl::Pause);
        break;
      case SIGCONT:
        service.QueueRequest(ServiceControl::Continue);
        break;
      case SIGUSR1:
        service.QueueRequest(ServiceControl::User);
        break;
      default:
        break;
    }
  }
}

}  // namespace

ServiceReporter& ServiceManagerReporter() { return systemdReporter; }

void ServiceManagerCloser::operator()(ServiceManager* manager) const { delete manager; }

ServiceManagerHandle OpenServiceManager(std::string& error) {
  const std::string folder = linuxos::MachineRoot() + std::string(kUnitFolder);
  if (!MakeFolders(folder) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    error = SystemErrorText(errno);
    return nullptr;
  }
  return ServiceManagerHandle(new ServiceManager(folder));
}

bool CreateServiceEntry(ServiceManager& manager, const ServiceRegistration& registration,
                        const std::string& commandLine, std::string& error) {
  const std::string unitName = registration.name + ".service";
  const std::string unit = manager.Folder() + "/" + unitName;
  // O_EXCL makes the existence check and the creation one step.
  const int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno == EEXIST ? std::string(texts::kServiceExists) : SystemErrorText(errno);
    return false;
  }
  const bool written = WriteAll(fd, UnitText(registration, commandLine));
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    error = SystemErrorText(written ? errno : writeError);
    ::unlink(unit.c_str());
    return false;
  }

  // Enabled as systemctl enable does it; relative, so the link holds under a machine prefix.
  const std::string wants = manager.Folder() + "/" + std::string(kWantsFolder);
  const std::string link = wants + "/" + unitName;
  if (!MakeFolders(wants) ||
      (::symlink(("../" + unitName).c_str(), link.c_str()) != 0 && errno != EEXIST)) {
    error = SystemErrorText(errno);
    ::unlink(unit.c_str());
    return false;
  }
  ReloadServiceManager();
  return true;
}

bool DeleteServiceEntry(ServiceManager& manager, const std::string& name, std::string& error) {
  const std::string unitName = name + ".service";
  const std::string unit = manager.Folder() + "/" + unitName;
  const std::string link = manager.Folder() + "/" + std::string(kWantsFolder) + "/" + unitName;
  struct stat info {};
  if (::lstat(unit.c_str(), &info) != 0) {
    error = errno == ENOENT ? std::string(texts::kServiceDoesNotExist) : SystemErrorText(errno);
    return false;
  }
  if ((::unlink(link.c_str()) != 0 && errno != ENOENT) || ::unlink(unit.c_str()) != 0) {
    error = SystemErrorText(errno);
    return false;
  }
  ReloadServiceManager();
  return true;
}

void RunService(Service& service) {
  // Blocked before any thread exists, so every thread inherits it and only sigtimedwait in
  // the control thread ever takes these signals; a SIGTSTP then cannot stop the process.
  const sigset_t signals = ControlSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);

  const linuxos::Notifier notifier;
  systemdReporter.Open(notifier);

  service.ReportStatus(ServiceState::StartPending);
  std::atomic<bool> finished{false};
  std::thread control(ControlLoop, std::ref(service), std::cref(signals), std::cref(finished));
  std::thread worker(ExecuteServiceThread, std::ref(service));
  worker.join();
  service.ReportStatus(ServiceState::Stopped);

  finished.store(true);
  // A wake-up, not an end: the control thread takes SIGTERM in its sigwait, and returns once
  // it sees `finished`.
  ::pthread_kill(control.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  control.join();
  // Whatever arrived after the end must not act once the mask is back: a SIGTSTP would stop
  // the process on its way out, a SIGUSR1 end it.
  const timespec now{0, 0};
  for (int drained = 0; drained<kRetries&& ::sigtimedwait(&signals, nullptr, &now)> 0;) {
    ++drained;
  }
  systemdReporter.Close();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// systemd marks a unit failed by its exit status; the failure itself is in the journal.
int ServiceExitCode(bool failed) { return failed ? 1 : 0; }

void WriteEventLog(const std::string& source, std::string_view text) {
  (void)WriteAll(STDERR_FILENO, OneLine(source + ": " + std::string(text)) + "\n");
}

// The journal keeps a service's standard error whatever the kind of entry; one place for both
// keeps an operator's journalctl -u Service1 complete.
void WriteEventLogInformation(const std::string& source, std::string_view text) {
  WriteEventLog(source, text);
}

void ShowMessage(MessageKind kind, std::string_view text) { PrintLine(kind, text); }

void PrintLine(MessageKind kind, std::string_view text) {
  (void)WriteAll(kind == MessageKind::Error ? STDERR_FILENO : STDOUT_FILENO, OneLine(text) + "\n");
}

std::string_view CheckSettingsSwitch() { return "-check-config"; }

}  // namespace platform
