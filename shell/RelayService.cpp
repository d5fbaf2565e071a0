#include "shell/RelayService.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/Paths.h"
#include "platform/Registry.h"

namespace shell {
namespace {

constexpr std::chrono::milliseconds kTick{1000};

// Built in place: g++ 12 at -O3 takes "\"" + std::string(text) for an overlapping copy and
// warns (-Wrestrict), which the presets make an error.
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(1, '"').append(text).append(1, '"');
  return quoted;
}

void WriteTextOrThrow(platform::RegistryKey& key, std::string_view name, std::string_view text) {
  if (!key.WriteText(name, text))
    throw std::runtime_error("Fehler beim Setzen der Daten für '" + std::string(name) + "'");
}

}  // namespace

RelayService::RelayService(platform::RegionalFormat format, ActivityLog::Clock clock)
    : log_(std::move(format), std::move(clock)),
      handler_(Cache, *this, UpstreamClient, AnswerClient),
      Listener(handler_, UpstreamClient) {
  OnCreate = [this] { FindRootFolder(); };
  OnExecute = [this] { Run(); };
  AfterInstall = [this] { RecordInstallation(); };
  AfterUninstall = [this] { RemoveInstallationRecord(); };
}

RelayService::~RelayService() {
  Listener.Deactivate();
  UpstreamClient.Deactivate();
  AnswerClient.Deactivate();
}

void RelayService::FindRootFolder() { ReadRootPath(Settings); }

void RelayService::Run() {
  if (!LoadSettings(Settings, *this)) return;
  Cache.Lock().SetMaxEntries(Settings.DiscardLogSize);
  UpstreamClient.Host = Settings.ForwardDNSQueryToHost;
  UpstreamClient.Port = Settings.ForwardDNSQueryToPort;
  AnswerClient.Host = Settings.SendDNSResponseToHost;
  AnswerClient.Port = Settings.SendDNSResponseToPort;
  handler_.SetDumps(Settings.DebugEnabled, Settings.LogFile);
  Listener.BindingIP = Settings.ListenIP;  // empty: all local addresses
  Listener.BindingPort = Settings.ListenPort != 0 ? Settings.ListenPort : kDesignedListenPort;

  UpstreamClient.Activate();
  AnswerClient.Activate();
  Listener.Activate();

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

void RelayService::WriteLog(std::string_view message) {
  if (!Settings.LogEnabled) return;
  log_.Write(Settings.LogFile, message);
}

}  // namespace shell
