// The texts of endpoints: what an address text in the settings gives, and how addresses and
// endpoints are written back (the short form of RFC 5952), with the system's own inet_pton and
// inet_ntop as an independent check.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IpAddress.h"
#include "platform/Udp.h"
#include "support/WithoutNameServer.h"

namespace {

using namespace std::string_view_literals;
using platform::Endpoint;
using platform::IpAddress;

constexpr IpAddress V4(std::uint32_t bits) { return IpAddress::Ipv4(bits); }

// The IPv6 address of eight 16-bit groups, in the zone `scope`.
IpAddress V6(const std::array<std::uint16_t, 8>& groups, std::uint32_t scope = 0) {
  IpAddress::Bytes bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return IpAddress::Ipv6(bytes, scope);
}

// A text for a failure message, with blanks and zero bytes made visible.
std::string Shown(std::string_view text) {
  std::string shown = "\"";
  for (const char c : text) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

std::string Shown(const std::optional<IpAddress>& address) {
  return address ? platform::ToText(*address) : "none";
}

std::uint32_t LoopbackInterface() { return ::if_nametoindex("lo"); }

// An interface name this machine does not have.
constexpr const char* kNoSuchInterface = "vellomir-none";

struct TextCase {
  std::string_view text;
  std::optional<IpAddress> address;  // none: not an address
};

// Every form an IPv6 address is written in, and texts that come close. The IPv4 and LOCALHOST
// texts stay as they were.
std::vector<TextCase> AddressTexts() {
  const IpAddress db8_53 = V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53});
  return {
      {"::1", IpAddress::Ipv6Loopback()},
      {"::", IpAddress::Ipv6Any()},
      {"2001:db8::53", db8_53},
      {"2001:db8:0:0:0:0:0:53", db8_53},  // all eight groups
      {"2001:0db8:0000:0000:0000:0000:0000:0053", db8_53},
      {"2001:0db8::0053", db8_53},  // leading zeros
      {"2001:DB8::53", db8_53},     // upper case
      {"2001:Db8:0:0::aBcD", V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xabcd})},
      {"1::", V6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"1:2:3:4:5:6:7::", V6({1, 2, 3, 4, 5, 6, 7, 0})},  // "::" for one group
      {"::2:3:4:5:6:7:8", V6({0, 2, 3, 4, 5, 6, 7, 8})},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       V6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff})},
      // An IPv4 tail; the IPv4-mapped form is the IPv4 address itself.
      {"::ffff:192.0.2.1", V4(0xc0000201)},
      {"::FFFF:192.0.2.1", V4(0xc0000201)},
      {"0:0:0:0:0:ffff:c000:201", V4(0xc0000201)},
      {"::ffff:127.0.0.1", V4(0x7f000001)},
      {"64:ff9b::192.0.2.1", V6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x201})},
      {"1:2:3:4:5:6:1.2.3.4", V6({1, 2, 3, 4, 5, 6, 0x102, 0x304})},
      {"::1.2.3.4", V6({0, 0, 0, 0, 0, 0, 0x102, 0x304})},  // IPv4-compatible: no IPv4 address
      // In brackets.
      {"[::1]", IpAddress::Ipv6Loopback()},
      {"[2001:db8::53]", db8_53},
      {"[::ffff:127.0.0.1]", V4(0x7f000001)},
      // With a zone.
      {"fe80::1%2", V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2)},
      {"[fe80::1%2]", V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2)},
      {"fe80::1%lo", V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, LoopbackInterface())},
      {"fe80::1%4294967295", V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 4294967295u)},
      // IPv4 as it always was, but for a leading zero, which inet_pton refuses too: other
      // readers take "010" as octal.
      {"127.0.0.1", V4(0x7f000001)},
      {"0.0.0.0", V4(0)},
      {"010.0.0.1", std::nullopt},
      {"::ffff:127.0.0.01", std::nullopt},
      {"[::ffff:010.0.0.1]", std::nullopt},
      {"1:2:3:4:5:6:1.2.03.4", std::nullopt},
      // Malformed.
      {":::", std::nullopt},
      {"1::2::3", std::nullopt},
      {"::1::", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},  // nine groups
      {"1:2:3:4:5:6:7", std::nullopt},      // seven, without "::"
      {"::1:2:3:4:5:6:7:8", std::nullopt},  // "::" beside eight groups
      {"1:2:3:4::5:6:7:8", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"2001:db8::12345", std::nullopt},  // five hex digits
      {"02001:db8::1", std::nullopt},
      {"2001:db8::g", std::nullopt},
      {"[::1", std::nullopt},
      {"::1]", std::nullopt},
      {"[[::1]]", std::nullopt},
      {"[]", std::nullopt},
      {"[1.2.3.4]", std::nullopt},  // only IPv6 goes in brackets
      {"1.2.3.4%1", std::nullopt},  // or has a zone
      {"fe80::1%", std::nullopt},   // an empty zone
      {"fe80::1%vellomir-none", std::nullopt},
      {"fe80::1%4294967296", std::nullopt},
      {"fe80::1%-1", std::nullopt},
      {"fe80::1%%2", std::nullopt},
      {"[fe80::1]%2", std::nullopt},
      {"fe80::1%lo\0"sv, std::nullopt},  // the system would read the name only up to the zero
      {"::1:", std::nullopt},            // a trailing ':'
      {"1:", std::nullopt},
      {":1::", std::nullopt},
      {":", std::nullopt},
      {"::ffff:1.2.3", std::nullopt},
      {"::ffff:256.1.1.1", std::nullopt},
      {"::ffff:1.2.3.4.5", std::nullopt},
      {"::1.2.3.4:5", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},  // the tail past the eighth group
      {"1.2.3.4::", std::nullopt},
      {"::1/128", std::nullopt},
      {" ::1", std::nullopt},
      {"::1 ", std::nullopt},
      {":: 1", std::nullopt},
      {"[ ::1]", std::nullopt},
      {"fe80::1% 2", std::nullopt},
      {"fe80::1%2 ", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"localhost", std::nullopt},
  };
}

TEST(EndpointText, AddressTextsGiveTheirAddress) {
  ASSERT_NE(LoopbackInterface(), 0u) << "no interface called lo";
  ASSERT_EQ(::if_nametoindex(kNoSuchInterface), 0u) << kNoSuchInterface << " exists here";
  for (const TextCase& c : AddressTexts()) {
    SCOPED_TRACE(Shown(c.text));
    EXPECT_EQ(platform::ParseIpAddress(c.text), c.address);
    // Beside LOCALHOST, a literal host is exactly an address text.
    EXPECT_EQ(platform::ParseLiteralHost(c.text),
              c.text == "localhost" ? V4(0x7f000001) : c.address);
  }
}

// The system's inet_pton reads the same texts (those it reads: no brackets, no zone, no
// IPv4 alone) to the same bytes, and refuses the same others.
TEST(EndpointText, AgreesWithTheSystemsReader) {
  for (const TextCase& c : AddressTexts()) {
    const std::string text(c.text);
    if (text.find(':') == std::string::npos || text.find_first_of("[]%") != std::string::npos ||
        text.size() != c.text.size()) {
      continue;
    }
    SCOPED_TRACE(Shown(c.text));
    in6_addr system{};
    const bool read = ::inet_pton(AF_INET6, text.c_str(), &system) == 1;
    const std::optional<IpAddress> ours = platform::ParseIpAddress(c.text);
    ASSERT_EQ(ours.has_value(), read);
    if (read) {
      EXPECT_EQ(std::memcmp(ours->Ipv6Bytes().data(), &system, 16), 0);
    }
  }
}

TEST(EndpointText, LocalhostInAnyCaseIsTheIpv4Loopback) {
  struct Case {
    const char* text;
    std::optional<IpAddress> literal;
  };
  const Case cases[] = {
      {"LOCALHOST", V4(0x7f000001)}, {"LocalHost", V4(0x7f000001)},  {"[LOCALHOST]", std::nullopt},
      {"LOCALHOST%1", std::nullopt}, {"LOCALHOST:53", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::ParseIpAddress(c.text), std::nullopt);
    EXPECT_EQ(platform::ParseLiteralHost(c.text), c.literal);
  }
}

// The resolver takes every literal as it stands, and finds nothing for the texts that are not
// one. It runs where any lookup it makes stays on this machine.
TEST(EndpointText, ResolveHostTakesLiteralsAsTheyStand) {
  std::vector<TextCase> cases = AddressTexts();
  cases.push_back({"LOCALHOST", V4(0x7f000001)});
  cases.push_back({"LOCALHOST:53", std::nullopt});
  cases.push_back({"[LOCALHOST]", std::nullopt});
  cases.push_back({"localhost\0.example"sv, std::nullopt});  // not the name "localhost"
  // The forms the system's resolver reads as addresses of its own, never asked for.
  for (const char* number :
       {"0127.0.0.1", "127.1", "2130706433", "0x7f000001", "0x7f.0.0.1", "127.0.0.1."})
    cases.push_back({number, std::nullopt});
  const std::optional<std::string> failures = testsupport::RunWithoutNameServer([&cases] {
    std::string failed;
    for (const TextCase& c : cases) {
      const std::optional<IpAddress> got = platform::ResolveHost(c.text);
      const std::optional<IpAddress> expected = c.text == "localhost" ? V4(0x7f000001) : c.address;
      if (got != expected) {
        failed += Shown(c.text) + " gave " + Shown(got) + ", not " + Shown(expected) + "\n";
      }
    }
    return failed;
  });
  if (!failures) GTEST_SKIP() << "no private mount namespace available";
  EXPECT_EQ(*failures, "");
}

// Which texts are names to look up: none with a number as its last label, which no host name
// has (no top-level domain is a number), and which the system's resolver would read as an
// address in a form of its own: "0127.0.0.1" in octal, "127.1" in short, "0x7f000001" in hex.
TEST(EndpointText, NoNumberIsAHostName) {
  struct Case {
    const char* text;
    bool name;
  };
  const Case cases[] =
      {
          {"dns.example", true},  {"3com.example", true}, {"123.example", true},
          {"host-1", true},       {"1e100.net", true},    {"dns.example.", true},
          {"example.0x7g", true}, {"0127.0.0.1", false},  {"010.0.0.1", false},
          {"127.1", false},       {"2130706433", false},  {"0x7f000001", false},
          {"0X7F.0.0.1", false},  {"example.0x", false},  {"127.0.0.1.", false},
          {"256.1.1.1", false},   {"1.2.3.4.5", false},   {"example.123", false},
          {"127.0.0.1", false},  // an address, not a name
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::IsHostName(c.text), c.name);
  }
}

TEST(EndpointText, AddressesAreWrittenInTheShortForm) {
  struct Case {
    IpAddress address;
    const char* text;
  };
  const Case cases[] = {
      {IpAddress::Ipv6Any(), "::"},
      {IpAddress::Ipv6Loopback(), "::1"},
      {V6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53}), "2001:db8::53"},
      {V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {V6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0"},
      {V6({0, 1, 2, 3, 4, 5, 6, 0}), "0:1:2:3:4:5:6:0"},
      {V6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},          // the longest run
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},  // the first of equal runs
      {V6({0, 0, 1, 2, 3, 4, 5, 6}), "::1:2:3:4:5:6"},
      {V6({1, 2, 3, 4, 5, 6, 0, 0}), "1:2:3:4:5:6::"},
      {V6({0xABCD, 0xEF, 0x0a, 0, 0, 0, 0, 0x00ff}), "abcd:ef:a::ff"},  // lower case, no zeros
      {V6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2), "fe80::1%2"},
      {V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 4294967295u), "fe80::1%4294967295"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}, 3), "192.0.2.1"},  // IPv4-mapped: dotted
      {V6({0, 0, 0, 0, 0, 0xffff, 0, 0}), "0.0.0.0"},
      {V6({0, 0, 0, 0, 0, 0, 0x102, 0x304}), "::102:304"},  // no IPv4 address
      {V6({0, 0, 0, 0, 0xffff, 0, 0x102, 0x304}), "::ffff:0:102:304"},
      {V6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x201}), "64:ff9b::c000:201"},
      {V4(0x7f000001), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::ToText(c.address), c.text);
    std::ostringstream streamed;
    streamed << c.address;
    EXPECT_EQ(streamed.str(), c.text);
    // And the text reads back as the address.
    EXPECT_EQ(platform::ParseIpAddress(c.text), c.address);
  }
}

// Every way zero groups can fall, written as the system writes them (glibc follows RFC 5952
// here) and read back to the same address, from the short and from the full form.
TEST(EndpointText, ShortFormMatchesTheSystemsForEveryPlaceOfZeros) {
  // No group is 0xffff where it would make an IPv4-mapped address.
  constexpr std::array<std::uint16_t, 8> kValues = {0x2001, 0xdb8, 0xab,  0x1,
                                                    0xffff, 0xa,   0x100, 0xc0de};
  for (unsigned zeros = 0; zeros < 256; ++zeros) {
    std::array<std::uint16_t, 8> groups{};
    std::string full;
    for (std::size_t i = 0; i < 8; ++i) {
      groups[i] = (zeros >> i & 1u) != 0 ? 0 : kValues[i];
      char group[8];
      std::snprintf(group, sizeof group, "%s%04X", i == 0 ? "" : ":", groups[i]);
      full += group;
    }
    const IpAddress address = V6(groups);
    SCOPED_TRACE(full);
    ASSERT_FALSE(address.IsIpv4());
    const std::string text = platform::ToText(address);
    // glibc writes an address whose first six groups are zero with a dotted tail.
    if ((zeros & 0x3fu) != 0x3fu || (zeros & 0x40u) != 0) {
      char system[INET6_ADDRSTRLEN];
      ASSERT_NE(::inet_ntop(AF_INET6, address.Ipv6Bytes().data(), system, sizeof system), nullptr);
      EXPECT_EQ(text, system);
    }
    EXPECT_EQ(platform::ParseIpAddress(text), address);
    EXPECT_EQ(platform::ParseIpAddress(full), address);
  }
}

TEST(EndpointText, EndpointsPutIpv6InBrackets) {
  struct Case {
    Endpoint endpoint;
    const char* text;
  };
  const Case cases[] = {
      {{IpAddress::Ipv6Loopback(), 53}, "[::1]:53"},
      {{V4(0x7f000001), 53}, "127.0.0.1:53"},
      {{V6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 53}, "127.0.0.1:53"},
      {{V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53}), 65535}, "[2001:db8::53]:65535"},
      {{V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2), 5353}, "[fe80::1%2]:5353"},
      {{IpAddress::Ipv6Any(), 0}, "[::]:0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ToText(c.endpoint), c.text);
    std::ostringstream streamed;
    streamed << c.endpoint;
    EXPECT_EQ(streamed.str(), c.text);
  }
}

// The banner's form of a host setting: an IPv6 address in brackets and in its short form,
// every other text as the settings hold it.
TEST(EndpointText, HostAndPortAsTheBannerWritesThem) {
  struct Case {
    const char* host;
    long long port;
    std::string text;
  };
  const Case cases[] = {
      {"::1", 53530, "[::1]:53530"},
      {"[::1]", 53, "[::1]:53"},  // brackets once
      {"2001:0DB8:0:0::53", 53, "[2001:db8::53]:53"},
      {"[2001:db8:0:0:0:0:0:53]", 53, "[2001:db8::53]:53"},
      {"fe80::1%2", 53, "[fe80::1%2]:53"},
      {"fe80::1%lo", 53, "[fe80::1%" + std::to_string(LoopbackInterface()) + "]:53"},
      {"::1", 99999, "[::1]:99999"},  // the port as read, unchecked
      {"::1", -1, "[::1]:-1"},
      // The IPv4 address an IPv4-mapped text stands for, as every message writes it.
      {"::ffff:127.0.0.1", 53, "127.0.0.1:53"},
      {"127.0.0.1", 53, "127.0.0.1:53"},
      {"010.0.0.1", 53, "010.0.0.1:53"},  // IPv4 as written
      {"localhost", 5300, "localhost:5300"},
      {"LOCALHOST", 5300, "LOCALHOST:5300"},
      {"dns.example", 53, "dns.example:53"},
      {"1::2::3", 53, "1::2::3:53"},  // no address: as it stands
      {"", 0, ":0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(platform::HostAndPortText(c.host, c.port), c.text);
  }
}

}  // namespace
