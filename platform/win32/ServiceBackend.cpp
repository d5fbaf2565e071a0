#include "platform/ServiceBackend.h"

#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/Paths.h"
#include "platform/win32/SystemError.h"

namespace platform {

// The service control manager, opened with full access.
class ServiceManager {
 public:
  explicit ServiceManager(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceManager() { ::CloseServiceHandle(handle_); }
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
  SC_HANDLE Handle() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

namespace {

constexpr DWORD kAcceptedControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;

// The operator's own request (sc control Service1 128). The codes 128 to 255 are the user's,
// delivered whatever the accepted controls say; only this one means something here.
constexpr DWORD kUserControl = 128;

std::string LastErrorText() { return win32::SystemErrorText(::GetLastError()); }

// The framework's texts are UTF-8; the wide calls show them as written, where the ANSI ones
// would read them in the system code page.
std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring(text.begin(), text.end());
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  return wide;
}

std::string FileNameOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Message-box captions are the program's name, as its title bar would show it.
std::string ProgramTitle() {
  std::string name = FileNameOf(ExecutablePath());
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

DWORD Win32State(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending:
      return SERVICE_START_PENDING;
    case ServiceState::Running:
      return SERVICE_RUNNING;
    case ServiceState::PausePending:
      return SERVICE_PAUSE_PENDING;
    case ServiceState::Paused:
      return SERVICE_PAUSED;
    case ServiceState::ContinuePending:
      return SERVICE_CONTINUE_PENDING;
    case ServiceState::StopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::Stopped:
      break;
  }
  return SERVICE_STOPPED;
}

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
}

// What the service manager is told about the one service of this process.
class StatusChannel {
 public:
  explicit StatusChannel(SERVICE_STATUS_HANDLE handle, DWORD waitHintMs) : handle_(handle) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwWin32ExitCode = NO_ERROR;
    status_.dwWaitHint = waitHintMs;
  }

  void Report(ServiceState state) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const DWORD current = Win32State(state);
    status_.dwCurrentState = current;
    // Until it runs, and once it is on its way out, the service takes no requests.
    status_.dwControlsAccepted = (current == SERVICE_START_PENDING ||
                                  current == SERVICE_STOP_PENDING || current == SERVICE_STOPPED)
                                     ? 0
                                     : kAcceptedControls;
    // The check point tells the manager a pending state still makes progress.
    status_.dwCheckPoint = IsPending(current) ? status_.dwCheckPoint + 1 : 0;
    (void)::SetServiceStatus(handle_, &status_);
  }

 private:
  std::mutex mutex_;
  SERVICE_STATUS_HANDLE handle_;
  SERVICE_STATUS status_{};
};

// The service manager hears of the run through the status channel, open while ServiceMain
// runs. Windows counts a service started once it reports running, so a complete start is no
// news of its own.
class ChannelReporter final : public ServiceReporter {
 public:
  void Open(StatusChannel& channel) { channel_ = &channel; }
  void Close() { channel_ = nullptr; }

  void ReportStatus(ServiceState state) override {
    if (channel_ != nullptr) channel_->Report(state);
  }
  void ReportStarted() override {}

 private:
  // Set and cleared on the service thread, the only one that reports.
  StatusChannel* channel_ = nullptr;
};

ChannelReporter channelReporter;

// One event-log entry of `type`; a log that cannot be opened loses it, as nobody could be told.
void ReportEntry(const std::string& source, WORD type, std::string_view text) {
  const HANDLE log = ::RegisterEventSourceW(nullptr, Wide(source).c_str());
  if (log == nullptr) return;
  const std::wstring entry = Wide(text);
  LPCWSTR strings[] = {entry.c_str()};
  (void)::ReportEventW(log, type, 0, 0, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

// ServiceMain gets no context of its own; RunService leaves the service here for it.
Service* runningService = nullptr;

// Runs on a thread of the service manager's dispatcher; it only queues, the service thread
// executes the requests.
DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto& service = *static_cast<Service*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      service.QueueRequest(ServiceControl::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
      service.QueueRequest(ServiceControl::Pause);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      service.QueueRequest(ServiceControl::Continue);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      service.QueueRequest(ServiceControl::Interrogate);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      service.QueueRequest(ServiceControl::Shutdown);
      return NO_ERROR;
    case kUserControl:
      service.QueueRequest(ServiceControl::User);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  Service& service = *runningService;
  const std::string& name = service.Registration().name;
  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExA(name.c_str(), ControlHandler, &service);
  if (handle == nullptr) {
    WriteEventLog(name, LastErrorText());
    return;
  }
  StatusChannel channel(handle, static_cast<DWORD>(service.Registration().waitHintMs));
  channelReporter.Open(channel);

  service.ReportStatus(ServiceState::StartPending);
  // The dispatcher gave this thread to the service; it is the service thread.
  ExecuteServiceThread(service);
  // A run that failed was already written to the event log; the manager hears "stopped".
  service.ReportStatus(ServiceState::Stopped);
  channelReporter.Close();
}

}  // namespace

ServiceReporter& ServiceManagerReporter() { return channelReporter; }

void ServiceManagerCloser::operator()(ServiceManager* manager) const { delete manager; }

ServiceManagerHandle OpenServiceManager(std::string& error) {
  const SC_HANDLE handle = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (handle == nullptr) {
    error = LastErrorText();
    return nullptr;
  }
  return ServiceManagerHandle(new ServiceManager(handle));
}

bool CreateServiceEntry(ServiceManager& manager, const ServiceRegistration& registration,
                        const std::string& commandLine, std::string& error) {
  // No account name: the local system account, which takes the empty password.
  const SC_HANDLE service = ::CreateServiceA(
      manager.Handle(), registration.name.c_str(), registration.displayName.c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, "");
  if (service == nullptr) {
    error = LastErrorText();
    return false;
  }
  ::CloseServiceHandle(service);
  return true;
}

bool DeleteServiceEntry(ServiceManager& manager, const std::string& name, std::string& error) {
  const SC_HANDLE service = ::OpenServiceA(manager.Handle(), name.c_str(), SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    error = LastErrorText();
    return false;
  }
  // A running service is only marked here; the manager removes it once it has stopped.
  const bool deleted = ::DeleteService(service) != FALSE;
  if (!deleted) error = LastErrorText();
  ::CloseServiceHandle(service);
  return deleted;
}

void RunService(Service& service) {
  runningService = &service;
  std::string name = service.Registration().name;
  SERVICE_TABLE_ENTRYA table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherA(table)) {
    // Most often the program was started by hand, not by the service manager (error 1063).
    const DWORD failure = ::GetLastError();
    WriteEventLog(FileNameOf(ExecutablePath()), win32::SystemErrorText(failure));
  }
  runningService = nullptr;
}

// The service manager hears "stopped" and no exit code; a failed run is in the event log.
int ServiceExitCode(bool) { return 0; }

void WriteEventLog(const std::string& source, std::string_view text) {
  ReportEntry(source, EVENTLOG_ERROR_TYPE, text);
}

void WriteEventLogInformation(const std::string& source, std::string_view text) {
  ReportEntry(source, EVENTLOG_INFORMATION_TYPE, text);
}

void ShowMessage(MessageKind kind, std::string_view text) {
  const UINT icon = kind == MessageKind::Error ? MB_ICONERROR : MB_ICONINFORMATION;
  // Every button gives a positive answer. Windows gives 0 when no box could be shown (no
  // interactive desktop), wine without a display -1; either way the console has to do.
  if (::MessageBoxW(nullptr, Wide(text).c_str(), Wide(ProgramTitle()).c_str(), MB_OK | icon) > 0) {
    return;
  }
  PrintLine(kind, text);
}

void PrintLine(MessageKind kind, std::string_view text) {
  const HANDLE out =
      ::GetStdHandle(kind == MessageKind::Error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  const std::string line = OneLine(text) + "\r\n";
  DWORD written = 0;
  (void)::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string_view CheckSettingsSwitch() { return "CHECK"; }

}  // namespace platform
