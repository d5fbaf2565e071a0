// Any settings file through the settings-file reader and the service's settings, and any text
// through the integer conversion. A value read is a piece of one line of the file, at most
// 2,047 bytes, and one longer is marked too long and given only as its first 2,047 bytes; how
// lines end and the letter case of a key change nothing; the integers are what an independent
// reading of the documented rules gives; any text read as an upstream list names at most eight
// upstreams, one per comma-separated entry, each with a port of its own or the default, no two
// of them one address and port, and the banner's form of a list reads back as the same list;
// any text read as a list of allowed networks reads exactly when each of its entries reads
// alone and it has one (or is empty), names the first entry that does not (or the whole text of
// separators), and holds one network per entry, a prefix with no host bits that holds the
// address its entry writes; the settings are usable exactly when the upstream list reads, the
// answer endpoint is set and reads as a host, and no value but AllowFrom's and MetricsListen's
// is too long, those two then kept as their start and "..."; the client rules are read as
// written (the list) and as counts, a value too long reads as the default, and the TCP retry of
// truncated answers is off exactly for FALSE in any letter case.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "platform/IpAddress.h"
#include "platform/ProfileReader.h"
#include "platform/Udp.h"
#include "relay/admission/AllowList.h"
#include "relay/base/LogSink.h"
#include "relay/forward/UpstreamLimits.h"
#include "shell/IntegerText.h"
#include "shell/RelaySettings.h"
#include "shell/UpstreamList.h"

namespace {

constexpr std::string_view kKeys[] = {"LogFile",
                                      "Debug",
                                      "ListenIP",
                                      "ListenPort",
                                      "ForwardDNSQueryToHost",
                                      "ForwardDNSQueryToPort",
                                      "SendDNSResponseToHost",
                                      "SendDNSResponseToPort",
                                      "DiscardLogSize",
                                      "DiscardLogCleanSeconds",
                                      "DiscardLogBytes",
                                      "AllowFrom",
                                      "MaxPendingPerClient",
                                      "MaxQueriesPerSecondPerClient",
                                      "RetryTruncatedOverTCP",
                                      "ExpireByTTL",
                                      "MaxTTL",
                                      "MaxNegativeTTL",
                                      "ServeStaleSeconds",
                                      "MetricsListen",
                                      "ClientPrefixV6"};
// The keys whose value the run checks itself, so that one too long leaves the settings usable.
constexpr std::string_view kCheckedByTheRun[] = {"AllowFrom", "MetricsListen"};
// No value holds a line break, so this is never a value read.
constexpr std::string_view kMissing = "\nmissing";

// An integer setting as docs/settings.md describes it, read by another road than the program's:
// the text is cut into its parts (leading spaces, a sign, a prefix, a run of digits), each part is
// checked against the list of forms allowed, and the digits alone go through strtoull, whose
// range error and value are then held against the 32-bit bounds.
//   decimal:     [spaces][+|-]digits, the value from -2147483648 to 2147483647;
//   hexadecimal: [spaces][+|-]($|x|X|0x|0X) one to eight hex digits, the 32-bit pattern taken
//                as signed, and a minus sign negating it in 32 bits (so -$80000000 stays the
//                smallest value);
// and anything else, trailing spaces and tabs included, no integer.
std::optional<std::int32_t> ReferenceInteger(std::string_view text) {
  const std::size_t start = std::min(text.find_first_not_of(' '), text.size());
  std::string_view rest = text.substr(start);
  bool minus = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    minus = rest.front() == '-';
    rest.remove_prefix(1);
  }
  constexpr std::string_view kHexPrefixes[] = {"0x", "0X", "$", "x", "X"};
  std::size_t prefix = 0;
  for (const std::string_view p : kHexPrefixes) {
    if (rest.starts_with(p)) {
      prefix = p.size();
      break;
    }
  }
  const std::string_view digits = rest.substr(prefix);
  const bool hex = prefix != 0;
  const std::string_view allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string_view::npos)
    return std::nullopt;
  if (hex && digits.size() > 8) return std::nullopt;

  const std::string copy(digits);
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(copy.c_str(), &end, hex ? 16 : 10);
  FUZZ_CHECK(end == copy.c_str() + copy.size());
  if (errno == ERANGE) return std::nullopt;
  constexpr std::int64_t kTwoTo31 = std::int64_t{1} << 31;
  if (hex) {
    std::int64_t value = magnitude >= static_cast<unsigned long long>(kTwoTo31)
                             ? static_cast<std::int64_t>(magnitude) - 2 * kTwoTo31
                             : static_cast<std::int64_t>(magnitude);
    if (minus) value = -value;
    if (value == kTwoTo31) value = -kTwoTo31;  // the one negation that leaves 32 bits
    return static_cast<std::int32_t>(value);
  }
  if (magnitude > static_cast<unsigned long long>(kTwoTo31)) return std::nullopt;
  const std::int64_t value =
      minus ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value >= kTwoTo31) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void CheckInteger(std::string_view text) {
  const std::optional<std::int32_t> expected = ReferenceInteger(text);
  for (std::int32_t fallback : {-7, 60}) {
    FUZZ_CHECK(shell::IntegerOrDefault(text, fallback) == expected.value_or(fallback));
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// What any list read holds, and that its banner text, read again without a default port,
// gives the same text: every entry the banner writes carries its port, and every host text in
// it reads as the same host.
void CheckUpstreamList(std::string_view text) {
  for (const std::int32_t defaultPort : {0, 53, -1}) {
    const auto list = shell::ReadUpstreamList(text, defaultPort);
    if (!list) continue;
    FUZZ_CHECK(!list->empty() && list->size() <= relay::kMaxUpstreams);
    FUZZ_CHECK(list->size() ==
               static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    for (const relay::HostEndpoint& upstream : *list) {
      FUZZ_CHECK(!upstream.host.empty() && !IsBlank(upstream.host.front()) &&
                 !IsBlank(upstream.host.back()));
      FUZZ_CHECK(upstream.host.find(',') == std::string::npos);
      FUZZ_CHECK(text.find(upstream.host) != std::string_view::npos);
      FUZZ_CHECK(upstream.port == defaultPort || (upstream.port >= 1 && upstream.port <= 65535));
      FUZZ_CHECK(upstream.port != 0);
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const auto a = platform::ParseLiteralHost((*list)[i].host);
        const auto b = platform::ParseLiteralHost((*list)[j].host);
        FUZZ_CHECK(!a || a != b || ((*list)[i].port & 0xFFFF) != ((*list)[j].port & 0xFFFF));
      }
    }
    if (defaultPort != 53) continue;
    const std::string banner = shell::UpstreamListText(*list);
    const auto again = shell::ReadUpstreamList(banner, 0);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->size() == list->size());
    FUZZ_CHECK(shell::UpstreamListText(*again) == banner);
  }
}

bool IsListSeparator(char c) { return c == ',' || IsBlank(c); }

// Whether `mask` is ones up front and zeros after them.
bool IsPrefixMask(std::uint64_t mask) { return (~mask & (~mask + 1)) == 0; }

// The entries of an allow list, as its separators cut it.
std::vector<std::string_view> EntriesOf(std::string_view text) {
  std::vector<std::string_view> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    if (IsListSeparator(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !IsListSeparator(text[end])) ++end;
    entries.push_back(text.substr(at, end - at));
    at = end;
  }
  return entries;
}

// A list reads exactly when each entry reads alone, and then holds the networks of its entries
// in order; one that does not names its first entry that does not. Every network is a prefix
// without host bits, and holds the address its entry writes when that is of the network's family
// (::ffff:a.b.c.d/n with n below 96 is an IPv6 network).
void CheckAllowList(std::string_view text) {
  std::string badEntry;
  const std::optional<relay::AllowList> list = relay::AllowList::Read(text, badEntry);
  const std::vector<std::string_view> entries = EntriesOf(text);
  std::vector<relay::Network> networks;
  std::optional<std::string_view> firstBad;
  for (const std::string_view entry : entries) {
    std::string ignored;
    const std::optional<relay::AllowList> alone = relay::AllowList::Read(entry, ignored);
    if (!alone) {
      if (!firstBad) firstBad = entry;
      FUZZ_CHECK(ignored == entry);
      continue;
    }
    FUZZ_CHECK(alone->Networks().size() == 1);
    FUZZ_CHECK(entry.find_first_of("[]%") == std::string_view::npos);
    const relay::Network& network = alone->Networks().front();
    networks.push_back(network);
    FUZZ_CHECK(IsPrefixMask(network.highMask) && IsPrefixMask(network.lowMask));
    FUZZ_CHECK(network.lowMask == 0 || network.highMask == ~std::uint64_t{0});
    FUZZ_CHECK((network.high & ~network.highMask) == 0 && (network.low & ~network.lowMask) == 0);
    const std::optional<platform::IpAddress> address =
        platform::ParseIpAddress(entry.substr(0, entry.find('/')));
    FUZZ_CHECK(address.has_value());
    if (address->IsIpv4() == network.ipv4) FUZZ_CHECK(alone->Allows(*address));
    if (network.ipv4) FUZZ_CHECK(address->IsIpv4());
  }
  // Separators alone are no list: only the empty text takes every sender.
  FUZZ_CHECK(list.has_value() == (!firstBad.has_value() && (!entries.empty() || text.empty())));
  if (!list) {
    FUZZ_CHECK(badEntry == (firstBad ? *firstBad : text));
    return;
  }
  FUZZ_CHECK(list->Networks() == networks);
  FUZZ_CHECK(list->Empty() == entries.empty());
}

class CountingLog : public relay::LogSink {
 public:
  void WriteLog(std::string_view) override { ++lines; }
  std::size_t lines = 0;
};

// A new file each time: ext4 flushes a file truncated and written again when it is closed,
// which would cost a disk write per run.
void Write(const std::string& path, std::string_view content) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

platform::ProfileValue Read(const std::string& path, std::string_view section,
                            std::string_view key) {
  return platform::ReadProfileString(path, section, key, kMissing);
}

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// Every key's value as the reader reads `file` (holding `content`, UTF-16 when `utf16`): a piece
// of one line of it, within the limit, read alike in any letter case of section and key. A value
// too long is given as its start, the limit's length of it (less a character split there, in
// UTF-16).
std::vector<platform::ProfileValue> CheckValues(const std::string& file, std::string_view content,
                                                bool utf16) {
  std::vector<platform::ProfileValue> values;
  for (std::string_view key : kKeys) {
    const platform::ProfileValue value = Read(file, shell::kSettingsSection, key);
    values.push_back(value);
    if (value.text == kMissing) continue;
    FUZZ_CHECK(value.text.size() <= platform::kProfileValueLimit);
    if (value.tooLong)
      FUZZ_CHECK(value.text.size() + (utf16 ? 3 : 0) >= platform::kProfileValueLimit);
    FUZZ_CHECK(value.text.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(utf16 || content.find(value.text) != std::string_view::npos);
    CheckInteger(value.text);
    FUZZ_CHECK(Read(file, "OPTIONS", AsciiUpper(key)) == value);
  }
  return values;
}

// The service's own reading of the file in `root`, against the reader's `values`.
void CheckServiceSettings(const std::string& root,
                          const std::vector<platform::ProfileValue>& values) {
  shell::RelaySettings settings;
  settings.RootPath = root;
  CountingLog log;
  const bool usable = shell::LoadSettings(settings, log);
  const auto upstreams =
      shell::ReadUpstreamList(settings.ForwardDNSQueryToHost, settings.ForwardDNSQueryToPort);
  bool cut = false;
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    cut = cut ||
          (values[i].tooLong && std::find(std::begin(kCheckedByTheRun), std::end(kCheckedByTheRun),
                                          kKeys[i]) == std::end(kCheckedByTheRun));
  }
  const std::string& answerHost = settings.SendDNSResponseToHost;
  const bool answerHostReads =
      platform::ParseLiteralHost(answerHost).has_value() || platform::IsHostName(answerHost);
  FUZZ_CHECK(usable == (upstreams.has_value() && answerHostReads &&
                        settings.SendDNSResponseToPort != 0 && !cut));
  FUZZ_CHECK(settings.Upstreams.size() == (upstreams ? upstreams->size() : 0));
  // One upstream without a port of its own is what the single upstream always was.
  const std::string& host = settings.ForwardDNSQueryToHost;
  if (upstreams && upstreams->size() == 1 && settings.ForwardDNSQueryToPort != 0 &&
      host.find(':') == std::string::npos && !IsBlank(host.front()) && !IsBlank(host.back()))
    FUZZ_CHECK(settings.Upstreams[0].host == settings.ForwardDNSQueryToHost &&
               settings.Upstreams[0].port == settings.ForwardDNSQueryToPort);
  FUZZ_CHECK(log.lines == (usable ? 6u : 7u));
  FUZZ_CHECK(settings.LogFile.find('"') == std::string::npos);
  FUZZ_CHECK(settings.LogEnabled == !settings.LogFile.empty());
  if (values[0].tooLong) FUZZ_CHECK(!settings.LogEnabled);
  // An integer too long to be read whole reads as the default, as an unreadable one does.
  const auto integer = [&](std::size_t key, std::int32_t fallback) {
    if (values[key].text == kMissing || values[key].tooLong) return fallback;
    return ReferenceInteger(values[key].text).value_or(fallback);
  };
  FUZZ_CHECK(settings.ListenPort == integer(3, 0));
  FUZZ_CHECK(settings.DiscardLogCleanSeconds == integer(9, 60));
  FUZZ_CHECK(settings.DiscardLogBytes == integer(10, shell::kDefaultDiscardLogBytes));
  const auto kept = [&](std::size_t key) {
    if (values[key].text == kMissing) return std::string();
    return values[key].tooLong ? values[key].text + "..." : values[key].text;
  };
  FUZZ_CHECK(settings.AllowFrom == kept(11));
  FUZZ_CHECK(settings.MetricsListen == kept(19));
  const auto count = [&](std::size_t key) { return std::max(integer(key, 0), 0); };
  FUZZ_CHECK(settings.MaxPendingPerClient == count(12));
  FUZZ_CHECK(settings.MaxQueriesPerSecondPerClient == count(13));
  FUZZ_CHECK(settings.ClientPrefixV6 ==
             integer(20, static_cast<std::int32_t>(relay::kDefaultClientPrefixV6)));
  FUZZ_CHECK(settings.RetryTruncatedOverTCP ==
             (values[14].tooLong || AsciiUpper(values[14].text) != "FALSE"));
}

// Lines ended by CR LF read as lines ended by LF; a byte-order mark in front changes nothing.
void CheckLineEndsAndMark(const std::string& file, std::string_view content,
                          const std::vector<platform::ProfileValue>& values) {
  std::string lf;
  for (std::size_t p = 0; p < content.size(); ++p) {
    if (content[p] == '\r' && p + 1 < content.size() && content[p + 1] == '\n') continue;
    lf.push_back(content[p]);
  }
  std::string marked = "\xEF\xBB\xBF";
  marked += content;
  const bool hadMark = content.starts_with("\xEF\xBB\xBF");
  const bool lfDiffers = lf != content;
  if (lfDiffers) Write(file, lf);
  for (std::size_t i = 0; lfDiffers && i < std::size(kKeys); ++i) {
    FUZZ_CHECK(Read(file, shell::kSettingsSection, kKeys[i]) == values[i]);
  }
  if (!hadMark) {
    Write(file, marked);
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      FUZZ_CHECK(Read(file, shell::kSettingsSection, kKeys[i]) == values[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzzsupport::ScratchFolder folder;
  static const std::string root = folder.Path() + "/";
  static const std::string file = root + shell::kSettingsFileName;
  const std::string_view content(reinterpret_cast<const char*>(data), size);

  CheckInteger(content);
  CheckUpstreamList(content);
  CheckAllowList(content);

  Write(file, content);
  // A UTF-16 file is read as text decoded from it, so its values are not pieces of its bytes,
  // and neither a changed line end nor a UTF-8 mark in front leaves it the same file.
  const bool utf16 = content.starts_with("\xFF\xFE");
  const std::vector<platform::ProfileValue> values = CheckValues(file, content, utf16);
  CheckServiceSettings(root, values);
  if (!utf16) CheckLineEndsAndMark(file, content, values);
  return 0;
}
