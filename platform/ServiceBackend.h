#pragma once
// What the service framework needs from the operating system: the service manager, the run
// under its control, the event log and the messages. Each backend implements these once;
// the framework in platform/ServiceApplication.cpp and platform/Service.cpp is their only
// caller. The names keep clear
// of the Win32 functions of the service manager.

#include <memory>
#include <string>
#include <string_view>

#include "platform/Service.h"

namespace platform {

/// An open connection to the service manager; what it holds is the backend's own.
class ServiceManager;

/// Closes a connection to the service manager.
struct ServiceManagerCloser {
  /// Closes `manager` and frees it.
  void operator()(ServiceManager* manager) const;
};

/// An open connection to the service manager that closes itself.
using ServiceManagerHandle = std::unique_ptr<ServiceManager, ServiceManagerCloser>;

/// Opens the service manager for registering and deleting services; none when it cannot be
/// opened, with the system's reason in `error`.
ServiceManagerHandle OpenServiceManager(std::string& error);

/// Whether the service manager can start the running executable from where it lies; false
/// with the reason in `error` when its path is one the service manager cannot run.
bool ExecutableLocationUsable(std::string& error);

/// Registers the service `registration` describes, started by `commandLine`; false with the
/// system's reason in `error` when it cannot be registered, for one because it exists.
bool CreateServiceEntry(ServiceManager& manager, const ServiceRegistration& registration,
                        const std::string& commandLine, std::string& error);

/// Deletes the service called `name`, running or not; false with the system's reason in
/// `error` when it cannot be deleted, for one because it is not installed.
bool DeleteServiceEntry(ServiceManager& manager, const std::string& name, std::string& error);

/// Runs `service` under the service manager's control; calls ExecuteServiceThread on the
/// service thread and returns once the service has stopped.
void RunService(Service& service);

/// The process's exit code after a run of the service; `failed` tells whether the run failed.
int ServiceExitCode(bool failed);

/// Writes an error entry with source `source` to the system's event log.
void WriteEventLog(const std::string& source, std::string_view text);

/// Writes an information entry with source `source` to the system's event log.
void WriteEventLogInformation(const std::string& source, std::string_view text);

/// The kind of message shown to whoever started the program.
enum class MessageKind { Information, Error };

/// Shows `text` to whoever started the program.
void ShowMessage(MessageKind kind, std::string_view text);

/// Writes `text` as one line on standard error (Error) or standard output, never in a window.
void PrintLine(MessageKind kind, std::string_view text);

/// The switch of the settings check, without its switch character: "-check-config" on Linux
/// (so `--check-config`), "CHECK" on Windows (so `/CHECK`).
std::string_view CheckSettingsSwitch();

/// `text` as one console line, without its line end: each CR LF, CR or LF becomes a space
/// (socket error texts hold CR LF).
std::string OneLine(std::string_view text);

/// The framework's part of the service thread, for the backends to call: reports running,
/// runs the onExecute event (what it throws goes to the event log and fails the run), executes what
/// is still queued.
void ExecuteServiceThread(Service& service);

}  // namespace platform
