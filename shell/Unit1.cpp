#include "shell/Unit1.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/Paths.h"
#include "platform/Registry.h"

namespace shell {
namespace {

constexpr std::chrono::milliseconds kTick{1000};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

void WriteTextOrThrow(platform::RegistryKey& key, std::string_view name, std::string_view text) {
  if (!key.WriteText(name, text))
    throw std::runtime_error("Fehler beim Setzen der Daten für '" + std::string(name) + "'");
}

}  // namespace

TService1::TService1(platform::RegionalFormat format, ActivityLog::Clock clock)
    : log_(std::move(format), std::move(clock)),
      handler_(Cache, *this, IdUDPClient1, IdUDPClient2),
      IdUDPServer1(handler_, IdUDPClient1) {
  OnCreate = [this] { ServiceCreate(); };
  OnExecute = [this] { ServiceExecute(); };
  AfterInstall = [this] { ServiceAfterInstall(); };
  AfterUninstall = [this] { ServiceAfterUninstall(); };
}

TService1::~TService1() {
  IdUDPServer1.Deactivate();
  IdUDPClient1.Deactivate();
  IdUDPClient2.Deactivate();
}

void TService1::ServiceCreate() { ReadRootPath(Settings); }

void TService1::ServiceExecute() {
  if (!LoadSettings(Settings, *this)) return;
  Cache.Lock().SetMaxEntries(Settings.DiscardLogSize);
  IdUDPClient1.Host = Settings.ForwardDNSQueryToHost;
  IdUDPClient1.Port = Settings.ForwardDNSQueryToPort;
  IdUDPClient2.Host = Settings.SendDNSResponseToHost;
  IdUDPClient2.Port = Settings.SendDNSResponseToPort;
  handler_.SetDumps(Settings.DebugEnabled, Settings.LogFile);
  IdUDPServer1.BindingIP = Settings.ListenIP;  // empty: all local addresses
  IdUDPServer1.BindingPort = Settings.ListenPort != 0 ? Settings.ListenPort : kDesignedListenPort;

  IdUDPClient1.Activate();
  IdUDPClient2.Activate();
  IdUDPServer1.Activate();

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

void TService1::ServiceAfterInstall() {
  auto key = platform::OpenLocalMachineKey(kProductKey, true);
  if (!key) return;
  WriteTextOrThrow(*key, "RootPath", Quoted(platform::ExecutableFolder()));
  WriteTextOrThrow(*key, "Version", Quoted(kVersion));
}

void TService1::ServiceAfterUninstall() {
  platform::DeleteLocalMachineTree(kProductKey);
  bool makerKeyEmpty = false;
  if (auto maker = platform::OpenLocalMachineKey(kMakerKey, false))
    makerKeyEmpty = maker->SubkeyNames().empty();
  if (makerKeyEmpty) platform::DeleteLocalMachineTree(kMakerKey);
}

void TService1::WriteLog(std::string_view message) {
  if (!Settings.LogEnabled) return;
  log_.Write(Settings.LogFile, message);
}

}  // namespace shell
