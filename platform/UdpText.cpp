#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>

#include "platform/AsciiText.h"
#include "platform/HostLookup.h"
#include "platform/Udp.h"

namespace platform {
namespace {

// The 16 bytes of an IPv6 address without brackets or zone (RFC 4291 2.2), or none. Written
// by hand, as the dotted form is, so that both systems read exactly the same texts.
std::optional<IpAddress::Bytes> ParseIpv6Bytes(std::string_view text) {
  std::uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // where "::" stands, in groups
  std::size_t pos = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    pos = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (pos < text.size()) {
    if (count == 8) return std::nullopt;
    // A dotted IPv4 tail takes the last two groups.
    const std::size_t end = text.find(':', pos);
    const std::string_view piece =
        text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      const std::optional<std::uint32_t> ipv4 = ParseDottedIpv4(piece);
      if (!ipv4 || count > 6) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(*ipv4 >> 16);
      groups[count++] = static_cast<std::uint16_t>(*ipv4 & 0xffffu);
      pos = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    std::uint16_t value = 0;
    for (const char c : piece) {
      const int digit = HexDigitValue(c);
      if (digit < 0) return std::nullopt;
      value = static_cast<std::uint16_t>(value << 4 | digit);
    }
    groups[count++] = value;
    if (end == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = end + 1;
    if (pos < text.size() && text[pos] == ':') {  // "::"
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++pos;
    } else if (pos == text.size()) {  // a lone ':' at the end
      return std::nullopt;
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return std::nullopt;
  IpAddress::Bytes bytes{};
  const int zeros = 8 - count;
  for (int i = 0, out = 0; i < count; ++i, ++out) {
    if (i == gap) out += zeros;
    const auto at = static_cast<std::size_t>(out) * 2;
    bytes[at] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return bytes;
}

// A zone after '%': an interface index, or a name the system knows.
std::optional<std::uint32_t> ParseZone(std::string_view zone) {
  if (zone.empty()) return std::nullopt;
  std::uint64_t index = 0;
  bool digits = true;
  for (const char c : zone) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    index = index * 10 + static_cast<std::uint64_t>(c - '0');
    if (index > 0xffffffffu) return std::nullopt;
  }
  if (digits) return static_cast<std::uint32_t>(index);
  // The system reads a name only up to a zero byte, which would make "lo\0x" the zone "lo".
  if (zone.find('\0') != std::string_view::npos) return std::nullopt;
  return InterfaceIndex(zone);
}

}  // namespace

std::string ToText(const IpAddress& address) {
  char text[64];
  if (address.IsIpv4()) {
    const std::uint32_t a = address.Ipv4Bits();
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xffu, (a >> 16) & 0xffu,
                  (a >> 8) & 0xffu, a & 0xffu);
    return text;
  }
  const IpAddress::Bytes& bytes = address.Ipv6Bytes();
  unsigned groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1];
  // RFC 5952 4.2: the longest run of zero groups, the first of equal ones, and only a run of
  // two or more.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > bestLength) {
      bestStart = i;
      bestLength = end - i;
    }
    i = end;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", groups[i]);
    out += text;
  }
  if (address.Scope() != 0) {
    out.push_back('%');
    out.append(std::to_string(address.Scope()));
  }
  return out;
}

namespace {

// `host` and ":port", IPv6 in brackets, appended piece by piece: GCC 12 at -O3 takes
// `"[" + text` for an overlapping copy.
std::string WithPort(std::string_view host, bool bracketed, long long port) {
  std::string text;
  text.reserve(host.size() + 8);
  if (bracketed) text.push_back('[');
  text.append(host);
  if (bracketed) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

}  // namespace

std::string ToText(const Endpoint& endpoint) {
  return WithPort(ToText(endpoint.address), !endpoint.address.IsIpv4(), endpoint.port);
}

std::ostream& operator<<(std::ostream& out, const IpAddress& address) {
  return out << ToText(address);
}

std::ostream& operator<<(std::ostream& out, const Endpoint& endpoint) {
  return out << ToText(endpoint);
}

std::optional<std::uint32_t> ParseDottedIpv4(std::string_view text) {
  // Written by hand: inet_aton also takes octal, hex and short forms such as "10.1", while a
  // configured address is always four decimal numbers. A number with a leading zero ("010") is
  // refused, as inet_pton refuses it: other readers take it as octal, so it has no one meaning.
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    std::uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      if (value > 255) return std::nullopt;
      ++pos;
    }
    if (pos == start || (text[start] == '0' && pos - start > 1)) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (const std::optional<std::uint32_t> ipv4 = ParseDottedIpv4(text)) {
    return IpAddress::Ipv4(*ipv4);
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::uint32_t scope = 0;
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    const std::optional<std::uint32_t> zone = ParseZone(text.substr(percent + 1));
    if (!zone) return std::nullopt;
    scope = *zone;
    text = text.substr(0, percent);
  }
  // Only IPv6 goes in brackets or has a zone; a dotted text here is one of those.
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  const std::optional<IpAddress::Bytes> bytes = ParseIpv6Bytes(text);
  if (!bytes) return std::nullopt;
  return IpAddress::Ipv6(*bytes, scope);
}

std::optional<IpAddress> ParseLiteralHost(std::string_view host) {
  if (EqualsIgnoringAsciiCase(host, "LOCALHOST")) return IpAddress::Ipv4(0x7f000001u);
  return ParseIpAddress(host);
}

namespace {

// Whether the last label of `host` (before one final dot) is a number: decimal digits, or "0x"
// and hexadecimal ones. No host name ends so, since no top-level domain is a number (RFC 1123
// 2.1), and the system's resolver reads many such texts as an address in a form of its own:
// "0127.0.0.1" as octal, "127.1", "2130706433" and "0x7f000001" all as 127.0.0.1.
bool EndsInANumber(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  std::string_view label = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (label.starts_with("0x") || label.starts_with("0X")) {
    label.remove_prefix(2);
    return std::all_of(label.begin(), label.end(), [](char c) { return HexDigitValue(c) >= 0; });
  }
  return !label.empty() &&
         std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsHostName(std::string_view host) {
  // Nor a zero byte: the system would look a name up only as far as it, and
  // "localhost\0.example" is no "localhost".
  constexpr std::string_view kNoNameHas(":[]%\0", 5);
  return !host.empty() && host.find_first_of(kNoNameHas) == std::string_view::npos &&
         !ParseLiteralHost(host) && !EndsInANumber(host);
}

std::optional<IpAddress> ResolveHost(std::string_view host) {
  if (auto literal = ParseLiteralHost(host)) return literal;
  if (!IsHostName(host)) return std::nullopt;
  return LookUpHost(host);
}

std::string HostAndPortText(std::string_view host, long long port) {
  // A dotted address as written, so that an IPv4 configuration's banner stays as it was.
  const std::optional<IpAddress> literal = ParseIpAddress(host);
  if (literal && !ParseDottedIpv4(host))
    return WithPort(ToText(*literal), !literal->IsIpv4(), port);
  return WithPort(host, false, port);
}

}  // namespace platform
