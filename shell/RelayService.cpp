#include "shell/RelayService.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/SystemTexts.h"
#include "relay/RelayCounters.h"

namespace shell {
namespace {

constexpr std::chrono::milliseconds kTick{1000};
// How long the log may still wait for the disk once a stop was seen: the listener's drain and
// the last lines together must end the run within the service's wait hint of 5 s, a second of
// which may pass before the stop is seen.
constexpr std::chrono::milliseconds kStopWaitsForTheLog{2000};

// Runs an action when the scope ends, whichever way it ends.
class AtScopeEnd {
 public:
  explicit AtScopeEnd(std::function<void()> action) : action_(std::move(action)) {}
  ~AtScopeEnd() { action_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  std::function<void()> action_;
};

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "..." + std::string.
std::string Quoted(std::string_view text) {
  std::string quoted(1, '"');
  quoted += text;
  quoted += '"';
  return quoted;
}

void WriteTextOrThrow(platform::RegistryKey& key, std::string_view name, std::string_view text) {
  if (!key.WriteText(name, text))
    throw std::runtime_error(platform::texts::SettingNotWritten(name));
}

}  // namespace

RelayService::RelayService(platform::RegionalFormat format, ActivityLog::Clock clock)
    : platform::Service(platform::ServiceEvents{
          .onCreate = [this] { FindRootFolder(); },
          .onExecute = [this] { Run(); },
          .afterInstall = [this] { RecordInstallation(); },
          .afterUninstall = [this] { RemoveInstallationRecord(); },
          .onUserControl = [this] { WriteCounters(); },
      }),
      log_(std::move(format), std::move(clock)),
      handler_(Cache, *this, UpstreamClient, AnswerClient),
      Listener(handler_, UpstreamClient, AnswerClient) {}

RelayService::~RelayService() {
  Listener.Deactivate();
  UpstreamClient.Deactivate();
  AnswerClient.Deactivate();
}

void RelayService::FindRootFolder() { ReadRootPath(Settings); }

void RelayService::Run() {
  // The lines of a run (and the dumps) are in their files before the service manager hears
  // that it ended, also when it ends early on bad settings or a port in use.
  const AtScopeEnd flushLog([this] { FlushLog(); });
  if (!LoadSettings(Settings, *this)) {
    ReportRunFailed();
    return;
  }
  Cache.Lock().SetMaxEntries(Settings.DiscardLogSize);
  UpstreamClient.Host = Settings.ForwardDNSQueryToHost;
  UpstreamClient.Port = Settings.ForwardDNSQueryToPort;
  AnswerClient.Host = Settings.SendDNSResponseToHost;
  AnswerClient.Port = Settings.SendDNSResponseToPort;
  handler_.SetDumps(Settings.DebugEnabled, Settings.LogFile);
  Listener.BindingIP = Settings.ListenIP;  // empty: all local addresses
  Listener.BindingPort = Settings.ListenPort != 0 ? Settings.ListenPort : kDesignedListenPort;

  // The listening port first: the upstream pool then takes a thousand ports of the system's
  // choosing, which could otherwise include a listening port from the same range.
  Listener.Bind();
  UpstreamClient.Activate();
  AnswerClient.Activate();
  Listener.Activate();
  // Only now is the relay reachable: the service manager may count the start complete.
  ReportStarted();

  // The counter survives a pause: ProcessRequests holds the thread while paused.
  std::int32_t ticks = 0;
  while (!Terminated()) {
    std::this_thread::sleep_for(kTick);
    ProcessRequests();
    if (++ticks > Settings.DiscardLogCleanSeconds) {
      ticks = 0;
      Cache.Lock().RemoveOldest();
    }
  }
  // A stop answers every query already taken before the run ends: the listener goes quiet,
  // the answers still on their way are relayed, and whatever is left gets an empty datagram.
  // A relay thread held up by a full log on a stalled disk must not keep it from ending.
  log_.StopWaitingAfter(kStopWaitsForTheLog);
  Listener.Deactivate();
}

void RelayService::RecordInstallation() {
  auto key = platform::OpenLocalMachineKey(kProductKey, true);
  if (!key) return;
  WriteTextOrThrow(*key, "RootPath", Quoted(platform::ExecutableFolder()));
  WriteTextOrThrow(*key, "Version", Quoted(kVersion));
}

void RelayService::RemoveInstallationRecord() {
  platform::DeleteLocalMachineTree(kProductKey);
  bool makerKeyEmpty = false;
  if (auto maker = platform::OpenLocalMachineKey(kMakerKey, false))
    makerKeyEmpty = maker->SubkeyNames().empty();
  if (makerKeyEmpty) platform::DeleteLocalMachineTree(kMakerKey);
}

void RelayService::WriteCounters() {
  // The relay thread goes on counting while this reads: every count is whole, but a datagram
  // on its way may show in one count and not yet in the next.
  WriteInformation(relay::FormatCounters(
      handler_.Counters(), UpstreamClient.DroppedCount() + AnswerClient.DroppedCount()));
}

void RelayService::WriteLog(std::string_view message) {
  if (!Settings.LogEnabled) return;
  log_.Write(Settings.LogFile, message);
}

void RelayService::FlushLog() {
  log_.Flush(ActivityLog::kFinalFlush);
  handler_.FlushDumps(relay::DumpFiles::kFinalFlush);
}

}  // namespace shell
