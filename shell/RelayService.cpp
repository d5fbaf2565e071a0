#include "shell/RelayService.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/FreeMemory.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/SystemTexts.h"
#include "relay/admission/ClientRules.h"
#include "relay/forward/DatagramHandler.h"
#include "relay/forward/RelayCounters.h"
#include "relay/forward/UpstreamLimits.h"
#include "relay/io/RelayLoop.h"
#include "relay/io/UdpClient.h"
#include "relay/io/UdpListener.h"
#include "relay/io/UdpOutput.h"
#include "relay/io/UpstreamClients.h"
#include "shell/ListenEndpointText.h"
#include "shell/MetricsEndpoint.h"
#include "shell/MetricsText.h"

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

// The listener's binding: ListenIP as it stands (empty: all local addresses), and ListenPort
// unless it is 0. The designed binding is 127.0.0.2, port 53, but its address is always
// replaced by ListenIP; only the port falls back to the design's.
relay::ListenerBinding BindingOf(const RelaySettings& settings) {
  return {settings.ListenIP, settings.ListenPort != 0 ? settings.ListenPort : kDesignedListenPort};
}

relay::LifetimeRules LifetimeRulesOf(const RelaySettings& settings) {
  return {.expireByTtl = settings.ExpireByTTL,
          .maxTtl = static_cast<std::uint32_t>(settings.MaxTTL),
          .maxNegativeTtl = static_cast<std::uint32_t>(settings.MaxNegativeTTL),
          .serveStaleSeconds = static_cast<std::uint32_t>(settings.ServeStaleSeconds)};
}

// Who may use the relay, by the settings. A list that does not read ends the run, as a port in
// use does: a relay meant to be closed must not start open.
relay::ClientRules ClientRulesOf(const RelaySettings& settings) {
  std::string badEntry;
  std::optional<relay::AllowList> allowFrom = relay::AllowList::Read(settings.AllowFrom, badEntry);
  if (!allowFrom) throw std::runtime_error(platform::texts::AllowFromEntryInvalid(badEntry));
  // Outside the range, clients would be counted other than the operator meant: whole sites as
  // one, or every address of a host apart.
  if (settings.ClientPrefixV6 < static_cast<std::int32_t>(relay::kShortestClientPrefixV6) ||
      settings.ClientPrefixV6 > static_cast<std::int32_t>(relay::kLongestClientPrefixV6))
    throw std::runtime_error(platform::texts::ClientPrefixV6Invalid(
        settings.ClientPrefixV6, relay::kShortestClientPrefixV6, relay::kLongestClientPrefixV6));
  return {.allowFrom = std::move(*allowFrom),
          .maxPendingPerClient = static_cast<std::uint32_t>(settings.MaxPendingPerClient),
          .maxQueriesPerSecondPerClient =
              static_cast<std::uint32_t>(settings.MaxQueriesPerSecondPerClient),
          .clientPrefixV6 = static_cast<unsigned>(settings.ClientPrefixV6)};
}

// Where the metrics endpoint listens, if anywhere. A setting that does not read ends the run:
// the operator's monitoring would otherwise find nothing and say nothing why.
std::optional<platform::Endpoint> MetricsEndpointOf(const RelaySettings& settings) {
  const std::string_view text = settings.MetricsListen;
  if (text.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  std::optional<platform::Endpoint> endpoint = ReadListenEndpoint(text);
  if (!endpoint) throw std::runtime_error(platform::texts::MetricsListenInvalid(text));
  return endpoint;
}

// The upstreams' clients, in the order of the settings, each with its share of the sockets.
std::vector<std::unique_ptr<relay::UdpClient>> UpstreamClientsOf(const RelaySettings& settings) {
  std::vector<std::unique_ptr<relay::UdpClient>> clients;
  const std::size_t sockets = relay::SocketsPerUpstream(settings.Upstreams.size());
  for (const relay::ClientEndpoint& endpoint : settings.Upstreams)
    clients.push_back(std::make_unique<relay::UdpClient>(endpoint, sockets));
  return clients;
}

std::vector<relay::UdpClient*> Pointers(
    const std::vector<std::unique_ptr<relay::UdpClient>>& clients) {
  std::vector<relay::UdpClient*> pointers;
  pointers.reserve(clients.size());
  for (const auto& client : clients) pointers.push_back(client.get());
  return pointers;
}

}  // namespace

struct RelayService::Relay {
  Relay(const RelaySettings& settings, relay::AnswerCache& cache, relay::LogSink& log)
      : tap(nullptr),
        listener(BindingOf(settings)),
        upstreamClients(UpstreamClientsOf(settings)),
        upstreams(Pointers(upstreamClients)),
        answer({settings.SendDNSResponseToHost, settings.SendDNSResponseToPort}),
        output(upstreams, answer),
        handler(cache, log, output),
        loop(handler, listener, upstreams, answer) {}

  /// The sends that the clients dropped from their queues, and tried once more.
  std::uint64_t DroppedCount() const {
    std::uint64_t dropped = answer.DroppedCount();
    for (const auto& client : upstreamClients) dropped += client->DroppedCount();
    return dropped;
  }
  std::uint64_t TapDroppedCount() const { return tap ? tap->DroppedMessages() : 0; }
  std::uint64_t RetriedCount() const {
    std::uint64_t retried = answer.RetriedCount();
    for (const auto& client : upstreamClients) retried += client->RetriedCount();
    return retried;
  }

  /// The dnstap stream, if set; first, so that it outlives the handler that reports to it.
  std::unique_ptr<relay::MessageTap> tap;
  relay::UdpListener listener;
  /// One per upstream, each a pool of sockets, one picked at random for each query.
  std::vector<std::unique_ptr<relay::UdpClient>> upstreamClients;
  relay::UpstreamClients upstreams;
  relay::UdpClient answer;
  relay::UdpOutput output;
  relay::DatagramHandler handler;
  relay::RelayLoop loop;
  /// Declared last, so that it stops first: it reads the others' figures.
  std::unique_ptr<MetricsEndpoint> metrics;
};

RelayService::RelayService(platform::RegionalFormat format, ActivityLog::Clock clock)
    : platform::Service(platform::ServiceEvents{
          .onCreate = [this] { FindRootFolder(); },
          .onExecute = [this] { Run(); },
          .afterInstall = [this] { RecordInstallation(); },
          .afterUninstall = [this] { RemoveInstallationRecord(); },
          .onUserControl = [this] { WriteCounters(); },
      }),
      log_(std::move(format), std::move(clock)),
      startTimeSeconds_(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count()) {}

RelayService::~RelayService() { relay_.reset(); }

void RelayService::FindRootFolder() { ReadRootPath(Settings); }

void RelayService::Run() {
  // The lines of a run (and the dumps) are in their files before the service manager hears
  // that it ended, also when it ends early on bad settings or a port in use.
  const AtScopeEnd flushLog([this] { FlushLog(); });
  if (!LoadSettings(Settings, *this)) {
    ReportRunFailed();
    return;
  }
  const relay::ClientRules clientRules = ClientRulesOf(Settings);
  const std::optional<platform::Endpoint> metricsAt = MetricsEndpointOf(Settings);
  Cache.Lock().SetMaxEntries(Settings.DiscardLogSize);
  Cache.Lock().SetMaxBytes(Settings.DiscardLogBytes);
  relay_.reset();
  relay_ = std::make_unique<Relay>(Settings, Cache, *this);
  relay_->handler.SetDumps(Settings.DebugEnabled, Settings.LogFile);
  relay_->handler.SetLifetimeRules(LifetimeRulesOf(Settings));
  relay_->handler.SetClientRules(clientRules);
  if (Settings.RetryTruncatedOverTCP) relay_->loop.RetryTruncatedOverTcp();
  if (!Settings.DnstapSocket.empty()) {
    if (!tapMaker_) throw std::runtime_error("this build has no dnstap stream");
    relay_->tap = tapMaker_(Settings, *this);
    relay_->handler.SetMessageTap(relay_->tap.get());
  }

  // The listening port first: the upstream pool then takes a thousand ports of the system's
  // choosing, which could otherwise include a listening port from the same range.
  relay_->listener.Bind();
  // Whichever way the run ends, the endpoint ends with it: its thread reads this run's relay.
  const AtScopeEnd stopMetrics([this] {
    if (relay_) relay_->metrics.reset();
  });
  if (metricsAt) {
    std::vector<std::string> addresses;
    for (const relay::ClientEndpoint& upstream : Settings.Upstreams)
      addresses.push_back(platform::HostAndPortText(upstream.host, upstream.port));
    relay_->metrics = std::make_unique<MetricsEndpoint>(
        *metricsAt, [this, relay = relay_.get(), addresses = std::move(addresses)] {
          return MetricsPageOf(*relay, addresses);
        });
  }
  // The metrics endpoint's connections come on top of the upstream pool's sockets.
  platform::AllowOpenSockets(relay_->upstreams.SocketCount() +
                             (metricsAt ? kMaxConnections + 1 : 0));
  for (const auto& upstream : relay_->upstreamClients) upstream->Activate();
  relay_->answer.Activate();
  relay_->loop.Start();
  // Only now is the relay reachable: the service manager may count the start complete.
  ReportStarted();

  // A request is executed as soon as it arrives, so a stop never waits out a tick. The ticks
  // keep their pace between requests; a pause (ProcessRequests holds the thread meanwhile)
  // counts as one tick, and the counter survives it.
  std::int32_t ticks = 0;
  auto nextTick = std::chrono::steady_clock::now() + kTick;
  while (!Terminated()) {
    WaitForRequestUntil(nextTick);
    ProcessRequests();
    const auto now = std::chrono::steady_clock::now();
    if (now < nextTick) continue;
    nextTick = now - nextTick < kTick ? nextTick + kTick : now + kTick;
    platform::ReturnFreeMemory();  // what a flood of long queries took goes back within a second
    if (++ticks > Settings.DiscardLogCleanSeconds) {
      ticks = 0;
      Cache.Lock().RemoveOldest();
    }
  }
  // A stop answers every query already taken before the run ends: the listener goes quiet,
  // the answers still on their way are relayed, and whatever is left gets an empty datagram.
  // A relay thread held up by a full log on a stalled disk must not keep it from ending.
  log_.StopWaitingAfter(kStopWaitsForTheLog);
  relay_->loop.Stop();
  // The stream's last messages are those of the stop's drain.
  if (relay_->tap) relay_->tap->Close();
}

std::string RelayService::MetricsPageOf(const Relay& relay,
                                        const std::vector<std::string>& upstreamAddresses) const {
  MetricsSnapshot snapshot;
  snapshot.counters = &relay.handler.Counters();
  snapshot.sendDropped = relay.DroppedCount();
  snapshot.sendRetried = relay.RetriedCount();
  snapshot.dnstapDropped = relay.TapDroppedCount();
  snapshot.cache = Cache.PublishedSizes();
  snapshot.upstreamAddresses = upstreamAddresses;
  snapshot.version = kVersion;
  snapshot.startTimeSeconds = startTimeSeconds_;
  return FormatMetrics(snapshot);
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
  if (!relay_) {
    WriteInformation(relay::FormatCounters(relay::RelayCounters{}, 0, 0, 0));  // before any run
    return;
  }
  WriteInformation(relay::FormatCounters(relay_->handler.Counters(), relay_->DroppedCount(),
                                         relay_->RetriedCount(), relay_->TapDroppedCount()));
}

void RelayService::WriteLog(std::string_view message) {
  if (!Settings.LogEnabled) return;
  log_.Write(Settings.LogFile, message);
}

void RelayService::FlushLog() {
  log_.Flush(ActivityLog::kFinalFlush);
  if (relay_) relay_->handler.FlushDumps(relay::DumpFiles::kFinalFlush);
}

}  // namespace shell
