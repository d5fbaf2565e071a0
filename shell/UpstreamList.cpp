#include "shell/UpstreamList.h"

#include <cstddef>

#include "platform/AsciiText.h"
#include "platform/Udp.h"
#include "relay/forward/UpstreamLimits.h"

namespace shell {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view WithoutBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A port written after an entry's ':': decimal digits only, 1 to 65535. Leading zeros are
// read, but no more digits than a 32-bit number has, so that no text is read without end.
std::optional<std::int32_t> ReadPort(std::string_view text) {
  constexpr std::size_t kLongestPortText = 10;
  if (text.empty() || text.size() > kLongestPortText) return std::nullopt;
  std::int32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return port;
}

// A host text as an upstream takes it. A blank at its end, before the port ("dns.example :53"),
// is a slip rather than part of a name: no resolver could find one.
bool IsHostText(std::string_view host) {
  if (!host.empty() && (IsBlank(host.front()) || IsBlank(host.back()))) return false;
  return platform::ParseLiteralHost(host).has_value() || platform::IsHostName(host);
}

// One entry, its blanks removed, or none.
std::optional<relay::HostEndpoint> ReadEntry(std::string_view entry, std::int32_t defaultPort) {
  std::string_view host = entry;
  std::optional<std::int32_t> port;
  if (entry.starts_with('[')) {
    // An IPv6 address in brackets (no other host text reads in them), and after them nothing
    // or its port.
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(0, close + 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = ReadPort(rest.substr(1));
      if (!port) return std::nullopt;
    }
  } else if (const std::size_t colon = entry.find(':');
             colon != std::string_view::npos &&
             entry.find(':', colon + 1) == std::string_view::npos) {
    // One ':' is a port's; every IPv6 text has two or more, and a bare one is all address.
    host = entry.substr(0, colon);
    port = ReadPort(entry.substr(colon + 1));
    if (!port) return std::nullopt;
  }
  if (!IsHostText(host)) return std::nullopt;
  if (!port && defaultPort == 0) return std::nullopt;
  return relay::HostEndpoint{std::string(host), port.value_or(defaultPort)};
}

// A host name as the resolver takes it: the letter case and one final dot change nothing.
std::string_view WithoutFinalDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// Whether two entries name one upstream: the same port as sent (its low 16 bits), and the same
// address as read, however it is written ("127.0.0.1", "LOCALHOST", "[::ffff:127.0.0.1]"; an
// IPv6 address is its bytes and zone), or the same host name. A name is never the same upstream
// as an address or another name, though it may resolve to it: what it resolves to can change.
bool SameUpstream(const relay::HostEndpoint& a, const relay::HostEndpoint& b) {
  if ((a.port & 0xFFFF) != (b.port & 0xFFFF)) return false;
  const std::optional<platform::IpAddress> addressA = platform::ParseLiteralHost(a.host);
  const std::optional<platform::IpAddress> addressB = platform::ParseLiteralHost(b.host);
  if (addressA || addressB) return addressA == addressB;
  return platform::EqualsIgnoringAsciiCase(WithoutFinalDot(a.host), WithoutFinalDot(b.host));
}

}  // namespace

std::optional<std::vector<relay::HostEndpoint>> ReadUpstreamList(std::string_view text,
                                                                 std::int32_t defaultPort) {
  std::vector<relay::HostEndpoint> list;
  std::size_t start = 0;
  while (true) {
    if (list.size() == relay::kMaxUpstreams) return std::nullopt;
    const std::size_t comma = text.find(',', start);
    const std::string_view entry = WithoutBlanks(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (entry.empty()) return std::nullopt;
    std::optional<relay::HostEndpoint> endpoint = ReadEntry(entry, defaultPort);
    if (!endpoint) return std::nullopt;
    // The same upstream twice would only take sockets and a retry's second chance from the
    // others, and is most likely a slip for another one.
    for (const relay::HostEndpoint& earlier : list) {
      if (SameUpstream(earlier, *endpoint)) return std::nullopt;
    }
    list.push_back(std::move(*endpoint));
    if (comma == std::string_view::npos) return list;
    start = comma + 1;
  }
}

std::string UpstreamListText(const std::vector<relay::HostEndpoint>& list) {
  std::string text;
  for (const relay::HostEndpoint& endpoint : list) {
    if (!text.empty()) text.append(", ");
    text.append(platform::HostAndPortText(endpoint.host, endpoint.port));
  }
  return text;
}

}  // namespace shell
