// One endpoint text, as an operator may write it into the settings, through the address reader
// and the text form the banner shows. Beyond not crashing: every address read is printed in a
// form that reads back as the same address (zone included), in lower case and short, and the
// reader agrees with the system's own reader (inet_pton) on every text both read, but for the
// leading zeros of a dotted tail, which the configured dotted form reads as decimal.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/IpAddress.h"
#include "platform/Udp.h"

namespace {

// Whether a dotted part of `text` has a leading zero ("01"), which inet_pton refuses.
bool HasLeadingZeroInDottedPart(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  const std::string_view tail = colon == std::string_view::npos ? text : text.substr(colon + 1);
  if (tail.find('.') == std::string_view::npos) return false;
  for (std::size_t i = 0; i + 1 < tail.size(); ++i) {
    const bool partStart = i == 0 || tail[i - 1] == '.';
    if (partStart && tail[i] == '0' && tail[i + 1] >= '0' && tail[i + 1] <= '9') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 96) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<platform::IpAddress> address = platform::ParseIpAddress(text);

  if (address) {
    const std::string shown = platform::ToText(*address);
    FUZZ_CHECK(platform::ParseIpAddress(shown) == address);
    FUZZ_CHECK(std::none_of(shown.begin(), shown.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    FUZZ_CHECK(shown.find(":::") == std::string::npos);
    FUZZ_CHECK(address->IsIpv4() == (shown.find(':') == std::string::npos));
    const std::string banner = platform::HostAndPortText(text, 53);
    // A dotted text as written; an IPv4-mapped one as its IPv4 address, an IPv6 one in brackets.
    const std::string host = platform::ParseDottedIpv4(text) ? text : shown;
    FUZZ_CHECK(banner == (address->IsIpv4() ? host + ":53" : "[" + shown + "]:53"));
    FUZZ_CHECK(platform::ToText(platform::Endpoint{*address, 53}) ==
               (address->IsIpv4() ? shown + ":53" : "[" + shown + "]:53"));
  }

  // The system's reader takes neither brackets nor zones, and reads IPv4 in more forms.
  if (text.find_first_of("[]%") != std::string::npos || text.find('\0') != std::string::npos)
    return 0;
  if (text.find(':') == std::string::npos) return 0;
  unsigned char system[16];
  const bool systemReads = ::inet_pton(AF_INET6, text.c_str(), system) == 1;
  if (systemReads) {
    platform::IpAddress::Bytes bytes;
    std::memcpy(bytes.data(), system, 16);
    FUZZ_CHECK(address == platform::IpAddress::Ipv6(bytes));
  } else {
    FUZZ_CHECK(!address || HasLeadingZeroInDottedPart(text));
  }
  return 0;
}
