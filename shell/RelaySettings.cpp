#include "shell/RelaySettings.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/AsciiText.h"
#include "platform/HostName.h"
#include "platform/Paths.h"
#include "platform/ProfileReader.h"
#include "platform/Registry.h"
#include "platform/Udp.h"
#include "shell/DnstapSocketText.h"
#include "shell/IntegerText.h"
#include "shell/UpstreamList.h"

namespace shell {
namespace {

void RemoveDoubleQuotes(std::string& text) { std::erase(text, '"'); }

// What a value too long to be read whole keeps after its start. No address, network, endpoint
// or number ends in it, so every reading of such a value refuses it, and a message that shows
// the value shows where it was cut.
constexpr std::string_view kCutMark = "...";

class SettingsFile {
 public:
  explicit SettingsFile(std::string path) : path_(std::move(path)) {}

  /// The value of `key`, empty when it is missing. One longer than the reader takes is its start
  /// and kCutMark, and makes the settings unusable: cut short, it could mean something else.
  std::string Text(std::string_view key) { return Read(key, true); }
  /// The same for a key whose value the run checks and stops on with a message of its own: a
  /// value too long leaves the settings usable, since that check refuses it (for its mark).
  std::string TextTheRunChecks(std::string_view key) { return Read(key, false); }
  /// The value of `key`, or none when it is longer than the reader takes (which makes the
  /// settings unusable, as for Text).
  std::optional<std::string> Whole(std::string_view key) {
    platform::ProfileValue value = Raw(key);
    if (!value.tooLong) return std::move(value.text);
    cut_ = true;
    return std::nullopt;
  }
  std::int32_t Integer(std::string_view key, std::int32_t fallback) {
    return IntegerOrDefault(Text(key), fallback);
  }
  /// An integer that cannot be negative: a negative one reads as `fallback`, as an unreadable
  /// one does.
  std::int32_t Count(std::string_view key, std::int32_t fallback) {
    const std::int32_t value = Integer(key, fallback);
    return value < 0 ? fallback : value;
  }
  /// Whether a value that makes the settings unusable was too long to be read whole.
  bool Cut() const { return cut_; }

 private:
  platform::ProfileValue Raw(std::string_view key) const {
    return platform::ReadProfileString(path_, kSettingsSection, key, "");
  }
  std::string Read(std::string_view key, bool cutMakesUnusable) {
    platform::ProfileValue value = Raw(key);
    if (!value.tooLong) return std::move(value.text);
    if (cutMakesUnusable) cut_ = true;
    value.text += kCutMark;
    return std::move(value.text);
  }

  std::string path_;
  bool cut_ = false;
};

// Whether the answer endpoint's host reads as a host: an address, LOCALHOST or a host name. A
// text that is none of them could never be sent to.
bool IsAnswerHost(std::string_view host) {
  return platform::ParseLiteralHost(host).has_value() || platform::IsHostName(host);
}

// Reads the dnstap keys; false, with a line in the log saying why, when a stream is set and
// its settings do not read. Off, its other keys are read but never refuse.
bool ReadDnstapSettings(SettingsFile& file, RelaySettings& settings, relay::LogSink& log) {
  settings.DnstapSocket = file.Text("DnstapSocket");
  settings.DnstapIdentity = file.Text("DnstapIdentity");
  if (settings.DnstapIdentity.empty()) settings.DnstapIdentity = platform::MachineHostName();
  settings.DnstapVersion = file.Text("DnstapVersion");
  if (settings.DnstapVersion.empty()) settings.DnstapVersion = std::string("Vellomir ") + kVersion;
  const std::string queueBytes = file.Text("DnstapQueueBytes");
  // One that is no integer reads as neither fallback.
  const std::int32_t bytes = IntegerOrDefault(queueBytes, -1);
  const bool unreadable =
      !queueBytes.empty() && bytes == -1 && IntegerOrDefault(queueBytes, -2) == -2;
  settings.DnstapQueueBytes = queueBytes.empty() ? kDefaultDnstapQueueBytes : bytes;
  if (settings.DnstapSocket.empty()) return true;
  std::string why;
  if (!ReadDnstapSocket(settings.DnstapSocket, why)) {
    log.WriteLog("DnstapSocket " + settings.DnstapSocket + " does not read: " + why);
    return false;
  }
  if (unreadable || settings.DnstapQueueBytes < kLeastDnstapQueueBytes ||
      settings.DnstapQueueBytes > kMostDnstapQueueBytes) {
    log.WriteLog("DnstapQueueBytes " + queueBytes + " is not a number of bytes from " +
                 std::to_string(kLeastDnstapQueueBytes) + " to " +
                 std::to_string(kMostDnstapQueueBytes));
    return false;
  }
  log.WriteLog("Dnstap to " + settings.DnstapSocket);
  return true;
}

}  // namespace

void ReadRootPath(RelaySettings& settings) {
  settings.RootPath.clear();
  auto key = platform::OpenLocalMachineKey(kProductKey, false);
  if (!key) return;
  auto value = key->ReadValue("RootPath");
  if (!value) return;
  if (value->type != platform::RegistryType::Sz && value->type != platform::RegistryType::ExpandSz)
    return;
  settings.RootPath = value->data;
  RemoveDoubleQuotes(settings.RootPath);
}

bool LoadSettings(RelaySettings& settings, relay::LogSink& log) {
  settings.LogEnabled = false;
  settings.DebugEnabled = false;
  bool usable = false;
  if (!settings.RootPath.empty()) {
    SettingsFile file(settings.RootPath + kSettingsFileName);

    // A path cut short names another file: a log whose path is too long is none.
    settings.LogFile = file.Whole("LogFile").value_or("");
    RemoveDoubleQuotes(settings.LogFile);
    if (settings.LogFile.size() > 1 && !platform::IsAbsoluteSettingsPath(settings.LogFile))
      settings.LogFile = settings.RootPath + settings.LogFile;
    settings.LogEnabled = !settings.LogFile.empty();

    log.WriteLog(std::string(43, '-'));
    log.WriteLog(std::string("Vellomir v") + kVersion);

    settings.Debug = file.Text("Debug");
    settings.DebugEnabled = platform::EqualsIgnoringAsciiCase(settings.Debug, "TRUE");

    settings.ListenIP = file.Text("ListenIP");
    settings.ListenPort = file.Integer("ListenPort", 0);
    log.WriteLog("Listen on " + platform::HostAndPortText(settings.ListenIP, settings.ListenPort));

    settings.ForwardDNSQueryToHost = file.Text("ForwardDNSQueryToHost");
    settings.ForwardDNSQueryToPort = file.Integer("ForwardDNSQueryToPort", 0);
    settings.SendDNSResponseToHost = file.Text("SendDNSResponseToHost");
    settings.SendDNSResponseToPort = file.Integer("SendDNSResponseToPort", 0);
    std::optional<std::vector<relay::ClientEndpoint>> upstreams =
        ReadUpstreamList(settings.ForwardDNSQueryToHost, settings.ForwardDNSQueryToPort);
    settings.Upstreams = upstreams ? std::move(*upstreams) : std::vector<relay::ClientEndpoint>{};
    usable = upstreams && IsAnswerHost(settings.SendDNSResponseToHost) &&
             settings.SendDNSResponseToPort != 0;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "text" + string.
    std::string forward = "Forward from ";
    // An unreadable list is written as it stands, with the port it would have.
    forward += upstreams ? UpstreamListText(settings.Upstreams)
                         : platform::HostAndPortText(settings.ForwardDNSQueryToHost,
                                                     settings.ForwardDNSQueryToPort);
    forward += " to ";
    forward +=
        platform::HostAndPortText(settings.SendDNSResponseToHost, settings.SendDNSResponseToPort);
    log.WriteLog(forward);

    settings.DiscardLogSize = file.Integer("DiscardLogSize", 0);
    settings.DiscardLogBytes = file.Integer("DiscardLogBytes", kDefaultDiscardLogBytes);
    settings.DiscardLogCleanSeconds = file.Integer("DiscardLogCleanSeconds", 60);
    log.WriteLog("Discard entry list = " + std::to_string(settings.DiscardLogSize));
    log.WriteLog("Cleanup discard entry list after " +
                 std::to_string(settings.DiscardLogCleanSeconds) + " seconds");

    settings.ExpireByTTL = !platform::EqualsIgnoringAsciiCase(file.Text("ExpireByTTL"), "FALSE");
    settings.MaxTTL = file.Count("MaxTTL", kDefaultMaxTTL);
    settings.MaxNegativeTTL = file.Count("MaxNegativeTTL", kDefaultMaxNegativeTTL);
    settings.ServeStaleSeconds = file.Count("ServeStaleSeconds", 0);
    settings.AllowFrom = file.TextTheRunChecks("AllowFrom");
    settings.MaxPendingPerClient = file.Count("MaxPendingPerClient", 0);
    settings.MaxQueriesPerSecondPerClient = file.Count("MaxQueriesPerSecondPerClient", 0);
    settings.ClientPrefixV6 = file.Integer("ClientPrefixV6", relay::kDefaultClientPrefixV6);
    settings.MetricsListen = file.TextTheRunChecks("MetricsListen");
    settings.RetryTruncatedOverTCP =
        !platform::EqualsIgnoringAsciiCase(file.Text("RetryTruncatedOverTCP"), "FALSE");
    const bool dnstapReads = ReadDnstapSettings(file, settings, log);
    usable = usable && dnstapReads && !file.Cut();
  }
  if (!usable) log.WriteLog("error in ini file");
  return usable;
}

}  // namespace shell
