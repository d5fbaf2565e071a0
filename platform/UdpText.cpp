#include <cstdio>
#include <string>

#include "platform/AsciiText.h"
#include "platform/HostLookup.h"
#include "platform/Udp.h"

namespace platform {

std::string ToText(const Ipv4Endpoint& endpoint) {
  const std::uint32_t a = endpoint.address;
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (a >> 24) & 0xffu, (a >> 16) & 0xffu,
                (a >> 8) & 0xffu, a & 0xffu, static_cast<unsigned>(endpoint.port));
  return text;
}

std::optional<std::uint32_t> ParseDottedIpv4(std::string_view text) {
  // Written by hand: inet_aton also takes octal, hex and short forms such as "10.1",
  // while a configured address is always read as four decimal numbers.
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
    if (pos == start) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::optional<std::uint32_t> ParseLiteralHostIpv4(std::string_view host) {
  if (EqualsIgnoringAsciiCase(host, "LOCALHOST")) return 0x7f000001u;
  return ParseDottedIpv4(host);
}

std::optional<std::uint32_t> ResolveHostIpv4(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (auto literal = ParseLiteralHostIpv4(host)) return literal;
  return LookUpHostIpv4(host);
}

}  // namespace platform
