// One endpoint text, as an operator may write it into the settings, through the address reader
// and the text form the banner shows. Beyond not crashing: every address read is printed in a
// form that reads back as the same address (zone included), in lower case and short, and the
// reader agrees with the system's own reader (inet_pton) on every text it can read, of either
// family, leading zeros of dotted parts refused alike; and a text the system's older reader
// (inet_aton, which getaddrinfo asks first) takes as an address in another form, octal, hex or
// short, is no host name to look up either.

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

// Whether `text` holds only what inet_aton's numbers are made of: digits, hex digits, "x" and
// dots. inet_aton also takes anything after a blank, which getaddrinfo does not.
bool MadeOfNumbers(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
           c == 'X' || c == '.';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 96) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<platform::IpAddress> address = platform::ParseIpAddress(text);
  // A text with an IPv6 text's marks is an address or nothing: never a name to look up.
  if (text.find_first_of(":[]%") != std::string::npos) FUZZ_CHECK(!platform::IsHostName(text));

  if (address) {
    const std::string shown = platform::ToText(*address);
    FUZZ_CHECK(platform::ParseIpAddress(shown) == address);
    FUZZ_CHECK(
        std::none_of(shown.begin(), shown.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    FUZZ_CHECK(shown.find(":::") == std::string::npos);
    FUZZ_CHECK(address->IsIpv4() == (shown.find(':') == std::string::npos));
    const std::string banner = platform::HostAndPortText(text, 53);
    const bool dotted = platform::ParseDottedIpv4(text).has_value();
    FUZZ_CHECK(banner ==
               (dotted ? text + ":53" : platform::ToText(platform::Endpoint{*address, 53})));
    FUZZ_CHECK(!platform::IsHostName(text));
    FUZZ_CHECK(platform::ToText(platform::Endpoint{*address, 53}) ==
               (address->IsIpv4() ? shown + ":53" : "[" + shown + "]:53"));
  }

  // The system's reader takes neither brackets nor zones.
  if (text.find_first_of("[]%") != std::string::npos || text.find('\0') != std::string::npos)
    return 0;
  if (text.find(':') == std::string::npos) {
    unsigned char system[4];
    const bool systemReads = ::inet_pton(AF_INET, text.c_str(), system) == 1;
    const std::optional<std::uint32_t> dotted = platform::ParseDottedIpv4(text);
    FUZZ_CHECK(dotted.has_value() == systemReads);
    if (systemReads) {
      FUZZ_CHECK(*dotted == (std::uint32_t{system[0]} << 24 | std::uint32_t{system[1]} << 16 |
                             std::uint32_t{system[2]} << 8 | system[3]));
    }
    in_addr older{};
    if (MadeOfNumbers(text) && ::inet_aton(text.c_str(), &older) != 0)
      FUZZ_CHECK(dotted.has_value() || !platform::IsHostName(text));
    return 0;
  }
  unsigned char system[16];
  const bool systemReads = ::inet_pton(AF_INET6, text.c_str(), system) == 1;
  if (systemReads) {
    platform::IpAddress::Bytes bytes;
    std::memcpy(bytes.data(), system, 16);
    FUZZ_CHECK(address == platform::IpAddress::Ipv6(bytes));
  } else {
    FUZZ_CHECK(!address);
  }
  return 0;
}
