// Test helper for the wine tests: sends control requests to a service and watches its state,
// which wine's sc cannot do for pause, continue and the user's own control codes.
//
//   svcctl NAME pause|continue|stop|interrogate   sends the request, prints the reported state
//   svcctl NAME control CODE                      the same for a user control code (128 to 255)
//   svcctl NAME query                             prints state, exit code and accepted controls
//   svcctl NAME wait STATE SECONDS                waits until the service is in STATE
//
// Exit codes: 0 done, 1 the wait timed out, 2 a system call failed, 64 bad usage.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct StateName {
  DWORD state;
  const char* name;
};

constexpr StateName kStates[] = {
    {SERVICE_STOPPED, "STOPPED"},
    {SERVICE_START_PENDING, "START_PENDING"},
    {SERVICE_STOP_PENDING, "STOP_PENDING"},
    {SERVICE_RUNNING, "RUNNING"},
    {SERVICE_CONTINUE_PENDING, "CONTINUE_PENDING"},
    {SERVICE_PAUSE_PENDING, "PAUSE_PENDING"},
    {SERVICE_PAUSED, "PAUSED"},
};

struct ControlName {
  const char* name;
  DWORD control;
};

constexpr ControlName kControls[] = {
    {"pause", SERVICE_CONTROL_PAUSE},
    {"continue", SERVICE_CONTROL_CONTINUE},
    {"stop", SERVICE_CONTROL_STOP},
    {"interrogate", SERVICE_CONTROL_INTERROGATE},
};

// Polling interval and the longest wait accepted, so a wait always ends.
constexpr DWORD kPollMs = 20;
constexpr int kLongestWaitSeconds = 120;

const char* NameOf(DWORD state) {
  for (const StateName& known : kStates) {
    if (known.state == state) return known.name;
  }
  return "UNKNOWN";
}

int Usage() {
  std::fprintf(stderr,
               "usage: svcctl NAME pause|continue|stop|interrogate|query\n"
               "       svcctl NAME control CODE\n"
               "       svcctl NAME wait STATE SECONDS\n");
  return 64;
}

int Failed(const char* what) {
  std::printf("%s failed: %lu\n", what, GetLastError());
  return 2;
}

int Control(SC_HANDLE service, DWORD control) {
  SERVICE_STATUS status{};
  if (!ControlService(service, control, &status)) return Failed("ControlService");
  std::printf("%s\n", NameOf(status.dwCurrentState));
  return 0;
}

// Only the user's range: a number that happens to be a system control would test nothing.
int UserControl(SC_HANDLE service, const char* codeText) {
  char* end = nullptr;
  const unsigned long code = std::strtoul(codeText, &end, 10);
  if (end == codeText || *end != '\0' || code < 128 || code > 255) return Usage();
  return Control(service, static_cast<DWORD>(code));
}

int Query(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return Failed("QueryServiceStatus");
  std::printf("%s exit=%lu specific=%lu accepted=0x%lx\n", NameOf(status.dwCurrentState),
              status.dwWin32ExitCode, status.dwServiceSpecificExitCode, status.dwControlsAccepted);
  return 0;
}

int Wait(SC_HANDLE service, const char* wanted, const char* secondsText) {
  const int seconds = std::atoi(secondsText);
  if (seconds <= 0 || seconds > kLongestWaitSeconds) return Usage();
  const ULONGLONG start = GetTickCount64();
  const ULONGLONG deadline = start + static_cast<ULONGLONG>(seconds) * 1000;
  SERVICE_STATUS status{};
  do {
    if (!QueryServiceStatus(service, &status)) return Failed("QueryServiceStatus");
    if (std::strcmp(NameOf(status.dwCurrentState), wanted) == 0) {
      std::printf("%s after %llu ms\n", wanted, GetTickCount64() - start);
      return 0;
    }
    Sleep(kPollMs);
  } while (GetTickCount64() < deadline);
  std::printf("timed out in %s\n", NameOf(status.dwCurrentState));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const char* operation = argv[2];
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Failed("OpenSCManager");
  SC_HANDLE service = OpenServiceA(manager, argv[1], SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    const int result = Failed("OpenService");
    CloseServiceHandle(manager);
    return result;
  }
  int result = -1;
  for (const ControlName& known : kControls) {
    if (std::strcmp(operation, known.name) == 0) result = Control(service, known.control);
  }
  if (result < 0) {
    if (std::strcmp(operation, "query") == 0) {
      result = Query(service);
    } else if (std::strcmp(operation, "control") == 0 && argc == 4) {
      result = UserControl(service, argv[3]);
    } else if (std::strcmp(operation, "wait") == 0 && argc == 5) {
      result = Wait(service, argv[3], argv[4]);
    } else {
      result = Usage();
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}
