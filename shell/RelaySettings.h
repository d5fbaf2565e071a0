#pragma once
// The service's settings: where they are found, how they are read and reported.

#include <cstdint>
#include <string>
#include <vector>

#include "relay/admission/ClientKey.h"
#include "relay/base/LogSink.h"
#include "relay/io/UdpClient.h"

namespace shell {

/// The registry key, under HKEY_LOCAL_MACHINE, that records where the service is installed.
inline constexpr const char* kProductKey = "\\Software\\Kestrune\\Vellomir";
/// The maker's key above it, shared with the maker's other products.
inline constexpr const char* kMakerKey = "\\Software\\Kestrune";
/// The settings file's name inside the root folder.
inline constexpr const char* kSettingsFileName = "Vellomir.ini";
/// The section of the settings file that holds every key.
inline constexpr const char* kSettingsSection = "Options";
/// The product version, as recorded in the registry and shown in the banner.
inline constexpr const char* kVersion = "1.03";

/// The cache's byte budget when the settings name none: 64 MiB.
inline constexpr std::int32_t kDefaultDiscardLogBytes = 64 << 20;

/// The longest a positive answer is cached when the settings name no limit: a day.
inline constexpr std::int32_t kDefaultMaxTTL = 86400;
/// The longest a negative answer is cached when the settings name no limit: an hour.
inline constexpr std::int32_t kDefaultMaxNegativeTTL = 3600;

/// The dnstap queue's bytes when the settings name none, and the least and most they may name.
inline constexpr std::int32_t kDefaultDnstapQueueBytes = 16 << 20;
inline constexpr std::int32_t kLeastDnstapQueueBytes = 64 << 10;
inline constexpr std::int32_t kMostDnstapQueueBytes = 1 << 30;

/// The process-wide settings; written before the endpoints open, only read afterwards.
struct RelaySettings {
  std::string RootPath;
  std::string LogFile;
  bool LogEnabled = false;
  std::string Debug;
  bool DebugEnabled = false;
  std::string ListenIP;
  std::int32_t ListenPort = 0;
  std::string ForwardDNSQueryToHost;
  std::int32_t ForwardDNSQueryToPort = 0;
  /// The upstreams that ForwardDNSQueryToHost names, in order of preference, each with its own
  /// port or ForwardDNSQueryToPort (see ReadUpstreamList); empty when that list does not read.
  std::vector<relay::ClientEndpoint> Upstreams;
  std::string SendDNSResponseToHost;
  std::int32_t SendDNSResponseToPort = 0;
  std::int32_t DiscardLogSize = 0;
  /// The cache's byte budget (see AnswerCache::EntryBytes): 0 is no byte limit.
  std::int32_t DiscardLogBytes = kDefaultDiscardLogBytes;
  std::int32_t DiscardLogCleanSeconds = 60;
  /// Whether answers expire by their TTLs and are served with aged TTLs.
  bool ExpireByTTL = true;
  /// The longest an answer is cached, in seconds, and the same for negative answers.
  std::int32_t MaxTTL = kDefaultMaxTTL;
  std::int32_t MaxNegativeTTL = kDefaultMaxNegativeTTL;
  /// How long an expired answer may still be served when the upstream fails; 0 is never.
  std::int32_t ServeStaleSeconds = 0;
  /// The networks whose queries are taken, as written (see relay::AllowList::Read); empty,
  /// every sender's. One too long to be read whole is its start and "...".
  std::string AllowFrom;
  /// How many waiting places one client may hold; 0 is no limit.
  std::int32_t MaxPendingPerClient = 0;
  /// How many queries a second one client may send; 0 is no limit.
  std::int32_t MaxQueriesPerSecondPerClient = 0;
  /// How many leading bits of an IPv6 sender's address make one client, as read (the run checks
  /// the range, and stops outside it).
  std::int32_t ClientPrefixV6 = relay::kDefaultClientPrefixV6;
  /// Where the metrics endpoint listens, as written (ADDRESS:PORT); empty, nowhere. One too
  /// long to be read whole is its start and "...".
  std::string MetricsListen;
  /// Whether a truncated upstream answer is asked for again over TCP; FALSE (any case) turns
  /// it off.
  bool RetryTruncatedOverTCP = true;
  /// Where the dnstap stream goes, as written (see ReadDnstapSocket); empty, nowhere.
  std::string DnstapSocket;
  /// The stream's identity and version fields: the host name and "Vellomir " + kVersion unless
  /// set.
  std::string DnstapIdentity;
  std::string DnstapVersion;
  /// The bytes the stream's queue takes.
  std::int32_t DnstapQueueBytes = kDefaultDnstapQueueBytes;
};

/// Sets `settings.RootPath` from the registry: empty when the key cannot be opened with full
/// access or the value is missing or not text; double quotes are removed wherever they stand.
void ReadRootPath(RelaySettings& settings);

/// Reads the settings file in the root folder into `settings`, writes the start-up banner to
/// `log` (which sees `settings` as they fill) and tells whether the settings are usable: the
/// upstream list reads, the answer endpoint is set and its host reads as a host, and no value
/// is longer than the reader takes (platform::kProfileValueLimit), but for AllowFrom and
/// MetricsListen, and a dnstap stream set, if any, reads (DnstapSocket, DnstapQueueBytes).
/// Such a value is kept as its start and "...", which the run's own checks of
/// those two refuse, naming where the value was cut.
bool LoadSettings(RelaySettings& settings, relay::LogSink& log);

}  // namespace shell
