#include <chrono>
#include <exception>
#include <string_view>
#include <thread>

#include "platform/AsciiText.h"
#include "platform/Paths.h"
#include "platform/Service.h"
#include "platform/ServiceBackend.h"
#include "platform/SystemTexts.h"

namespace platform {
namespace {

// How long a service without onExecute sleeps between looks at its requests.
constexpr std::chrono::milliseconds kIdleRequestPoll{50};

// One switch character, then the whole name: "--install" and "install" are no switches.
bool HasSwitch(std::span<const std::string> args, std::string_view name) {
  for (const std::string& arg : args) {
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    if (EqualsIgnoringAsciiCase(std::string_view(arg).substr(1), name)) return true;
  }
  return false;
}

// The service manager, or none after the general error message.
ServiceManagerHandle OpenManagerOrSayWhyNot() {
  std::string error;
  ServiceManagerHandle manager = OpenServiceManager(error);
  if (!manager) ShowMessage(MessageKind::Error, texts::ManagerCannotBeOpened(error));
  return manager;
}

int Install(Service& service, bool silent) {
  std::string error;
  const ServiceRegistration& registration = service.Registration();
  // Asked before the service manager is opened, which may already create its folders: a
  // service that could never start is refused with nothing written.
  if (!ExecutableLocationUsable(error)) {
    ShowMessage(MessageKind::Error, texts::InstallFailed(registration.displayName, error));
    return 1;
  }
  ServiceManagerHandle manager = OpenManagerOrSayWhyNot();
  if (!manager) return 1;
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "..." + std::string.
  std::string commandLine(1, '"');
  commandLine += ExecutablePath();
  commandLine += '"';
  if (!CreateServiceEntry(*manager, registration, commandLine, error)) {
    ShowMessage(MessageKind::Error, texts::InstallFailed(registration.displayName, error));
    return 0;
  }
  try {
    if (service.Events().afterInstall) service.Events().afterInstall();
  } catch (const std::exception& e) {
    // A service whose installation did not finish must not stay registered.
    std::string ignored;
    DeleteServiceEntry(*manager, registration.name, ignored);
    ShowMessage(MessageKind::Error, texts::InstallFailed(registration.displayName, e.what()));
    return 0;
  }
  if (!silent) ShowMessage(MessageKind::Information, texts::kInstallOk);
  return 0;
}

int Uninstall(Service& service, bool silent) {
  ServiceManagerHandle manager = OpenManagerOrSayWhyNot();
  if (!manager) return 1;
  std::string error;
  const ServiceRegistration& registration = service.Registration();
  if (!DeleteServiceEntry(*manager, registration.name, error)) {
    ShowMessage(MessageKind::Error, texts::UninstallFailed(registration.displayName, error));
    return 0;
  }
  try {
    if (service.Events().afterUninstall) service.Events().afterUninstall();
  } catch (const std::exception& e) {
    ShowMessage(MessageKind::Error, texts::UninstallFailed(registration.displayName, e.what()));
    return 0;
  }
  if (!silent) ShowMessage(MessageKind::Information, texts::kUninstallOk);
  return 0;
}

// The settings check: the argument after the switch, if any, names the file.
int CheckSettings(Service& service, std::span<const std::string> args) {
  std::string file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    if (!EqualsIgnoringAsciiCase(std::string_view(arg).substr(1), CheckSettingsSwitch())) continue;
    if (i + 1 < args.size()) file = args[i + 1];
    break;
  }
  const std::string error =
      service.Events().onCheckSettings ? service.Events().onCheckSettings(file) : std::string();
  if (error.empty()) return 0;
  PrintLine(MessageKind::Error, error);
  return 1;
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line += ' ';
    } else {
      line += text[i];
    }
  }
  return line;
}

void ExecuteServiceThread(Service& service) {
  service.ReportStatus(ServiceState::Running);
  try {
    if (service.Events().onExecute) {
      service.Events().onExecute();
    } else {
      // Without its own run the service only answers requests until it is stopped.
      service.ReportStarted();
      while (!service.Terminated()) {
        service.ProcessRequests();
        std::this_thread::sleep_for(kIdleRequestPoll);
      }
    }
  } catch (const std::exception& e) {
    WriteEventLog(service.Registration().name, texts::ServiceFailed("execute", e.what()));
    service.ReportRunFailed();
  }
  // A stop that arrived as the run ended still gets its answer.
  service.ProcessRequests();
}

int RunServiceApplication(Service& service, std::span<const std::string> args) {
  if (service.Events().onCreate) service.Events().onCreate();
  const bool install = HasSwitch(args, "INSTALL");
  const bool uninstall = HasSwitch(args, "UNINSTALL");
  const bool silent = HasSwitch(args, "SILENT");
  if (HasSwitch(args, CheckSettingsSwitch())) return CheckSettings(service, args);
  if (install) return Install(service, silent);
  if (uninstall) return Uninstall(service, silent);
  RunService(service);
  return ServiceExitCode(service.RunFailed());
}

}  // namespace platform
