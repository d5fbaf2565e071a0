// The upstream list of the settings: which texts name which upstreams and ports, which name
// none, and how the banner writes a list.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/IpAddress.h"
#include "relay/forward/HostAddress.h"
#include "shell/UpstreamList.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::int32_t>>;

// The list as pairs, which the test's failures print.
std::optional<Entries> Read(std::string_view text, std::int32_t defaultPort) {
  const auto list = shell::ReadUpstreamList(text, defaultPort);
  if (!list) return std::nullopt;
  Entries entries;
  for (const relay::HostEndpoint& e : *list) entries.emplace_back(e.host, e.port);
  return entries;
}

struct ListCase {
  const char* label;
  std::string text;
  std::int32_t defaultPort;
  Entries expected;
};

class ReadableList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ReadableList, NamesItsUpstreamsInOrder) {
  EXPECT_EQ(Read(GetParam().text, GetParam().defaultPort), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadableList,
    ::testing::Values(
        ListCase{"OneAddress", "192.0.2.1", 53, {{"192.0.2.1", 53}}},
        ListCase{"OneAddressWithItsPort", "192.0.2.1:5353", 53, {{"192.0.2.1", 5353}}},
        ListCase{"MixedInOrder",
                 "192.0.2.1, 192.0.2.2:5353, [2001:db8::53]:53, resolver.example",
                 5300,
                 {{"192.0.2.1", 5300},
                  {"192.0.2.2", 5353},
                  {"[2001:db8::53]", 53},
                  {"resolver.example", 5300}}},
        // Every IPv6 text has two colons or more: a bare one is all address, even where its
        // last group could pass for a port.
        ListCase{"BareIpv6HasNoPort",
                 "2001:db8::53,::1:53",
                 5300,
                 {{"2001:db8::53", 5300}, {"::1:53", 5300}}},
        ListCase{"BracketsWithoutAPort", "[::1]", 53, {{"[::1]", 53}}},
        ListCase{"Ipv6WithAZone",
                 "fe80::1%2, [fe80::2%3]:54",
                 53,
                 {{"fe80::1%2", 53}, {"[fe80::2%3]", 54}}},
        ListCase{"Ipv4MappedInBrackets", "[::ffff:127.0.0.1]:53", 0, {{"[::ffff:127.0.0.1]", 53}}},
        ListCase{"LocalhostInAnyCase",
                 "LOCALHOST, localhost:54",
                 53,
                 {{"LOCALHOST", 53}, {"localhost", 54}}},
        ListCase{"NamesWithPorts",
                 "dns.example:853,resolver",
                 53,
                 {{"dns.example", 853}, {"resolver", 53}}},
        ListCase{"BlanksAroundEntries",
                 " \t127.0.0.1 \t,\t[::1]:54  ,  LOCALHOST:55\t",
                 53,
                 {{"127.0.0.1", 53}, {"[::1]", 54}, {"LOCALHOST", 55}}},
        ListCase{"EveryEntryItsOwnPortNeedsNoDefault",
                 "127.0.0.1:53,[::1]:54",
                 0,
                 {{"127.0.0.1", 53}, {"[::1]", 54}}},
        ListCase{"PortBounds",
                 "127.0.0.1:1,127.0.0.2:65535",
                 0,
                 {{"127.0.0.1", 1}, {"127.0.0.2", 65535}}},
        ListCase{"PortWithLeadingZeros",
                 "127.0.0.1:00053,127.0.0.2:0000065535",
                 0,
                 {{"127.0.0.1", 53}, {"127.0.0.2", 65535}}},
        // The default port is taken as it stands, as the one upstream's always was.
        ListCase{"DefaultPortUnchecked",
                 "upstream, 127.0.0.1:53",
                 -1,
                 {{"upstream", -1}, {"127.0.0.1", 53}}},
        ListCase{"DefaultPortBeyond16Bits", "upstream", 70000, {{"upstream", 70000}}},
        ListCase{"EightUpstreams",
                 "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,"
                 "127.0.0.8:5353",
                 53,
                 {{"127.0.0.1", 53},
                  {"127.0.0.2", 53},
                  {"127.0.0.3", 53},
                  {"127.0.0.4", 53},
                  {"127.0.0.5", 53},
                  {"127.0.0.6", 53},
                  {"127.0.0.7", 53},
                  {"127.0.0.8", 5353}}}),
    [](const auto& p) { return std::string(p.param.label); });

struct MalformedCase {
  const char* label;
  std::string text;
  std::int32_t defaultPort;
};

class MalformedList : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedList, NamesNoUpstreams) {
  EXPECT_EQ(Read(GetParam().text, GetParam().defaultPort), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedList,
    ::testing::Values(
        MalformedCase{"Empty", "", 53}, MalformedCase{"OnlyBlanks", " \t ", 53},
        MalformedCase{"OnlyAComma", ",", 53}, MalformedCase{"EmptyInside", "u,,v", 53},
        MalformedCase{"BlankInside", "u, \t,v", 53}, MalformedCase{"TrailingComma", "u,", 53},
        MalformedCase{"LeadingComma", ", u", 53},
        MalformedCase{"NineUpstreams",
                      "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,"
                      "127.0.0.8,127.0.0.9",
                      53},
        MalformedCase{"PortZero", "127.0.0.1:0", 53},
        MalformedCase{"PortZeros", "127.0.0.1:000", 53},
        MalformedCase{"PortAbove16Bits", "127.0.0.1:65536", 53},
        MalformedCase{"PortFarAbove", "127.0.0.1:4294967349", 53},
        MalformedCase{"PortNotANumber", "127.0.0.1:abc", 53},
        MalformedCase{"PortInHex", "127.0.0.1:0x35", 53},
        MalformedCase{"PortWithASign", "127.0.0.1:+53", 53},
        MalformedCase{"PortNegative", "127.0.0.1:-1", 53},
        MalformedCase{"PortMissing", "127.0.0.1:", 53},
        MalformedCase{"PortWithABlankInside", "127.0.0.1:5 3", 53},
        MalformedCase{"PortAfterABlank", "127.0.0.1: 53", 53},
        MalformedCase{"BlankBeforeThePort", "127.0.0.1 :53", 53},
        MalformedCase{"NameWithABlankBeforeThePort", "dns.example\t:53", 53},
        MalformedCase{"PortTooLongEvenWithZeros", "127.0.0.1:00000000053", 53},
        MalformedCase{"PortWithoutAHost", ":53", 53},
        MalformedCase{"BracketsNotClosed", "[::1", 53},
        MalformedCase{"BracketsNotClosedWithAPort", "[::1:53", 53},
        MalformedCase{"SomethingAfterTheBrackets", "[::1]x", 53},
        MalformedCase{"PortMissingAfterTheBrackets", "[::1]:", 53},
        MalformedCase{"BracketsClosedTwice", "[::1]]", 53},
        MalformedCase{"BracketsInBrackets", "[[::1]]", 53},
        MalformedCase{"EmptyBrackets", "[]:53", 53},
        MalformedCase{"Ipv4InBrackets", "[127.0.0.1]:53", 53},
        MalformedCase{"NameInBrackets", "[dns.example]:53", 53},
        MalformedCase{"OnlyAClosingBracket", "::1]", 53},
        MalformedCase{"ZoneThatDoesNotExist", "fe80::1%no-such-interface0", 53},
        MalformedCase{"ZoneThatDoesNotExistInBrackets", "[fe80::1%no-such-interface0]:53", 53},
        MalformedCase{"Ipv4WithTwoPorts", "127.0.0.1:53:54", 53},
        MalformedCase{"NotHex", "2001:db8::zz", 53},
        MalformedCase{"PercentInAName", "dns%example", 53},
        MalformedCase{"BracketInAName", "dns]example:53", 53},
        MalformedCase{"OneBadAmongGoodOnes", "127.0.0.1, [::1, dns.example", 53},
        // Without a default port every entry needs its own.
        MalformedCase{"NoPortAtAll", "127.0.0.1", 0},
        MalformedCase{"NoPortForTheSecond", "127.0.0.1:53, 127.0.0.2", 0},
        MalformedCase{"NoPortForBrackets", "[::1]", 0},
        MalformedCase{"NoPortForBareIpv6", "2001:db8::53", 0},
        // A dotted part with a leading zero is octal to other readers, and a number as the last
        // label is read by the system's resolver as an address of its own forms: none is an
        // address here, nor a name to look up.
        MalformedCase{"LeadingZero", "0127.0.0.1", 53},
        MalformedCase{"LeadingZeroInTheLastPart", "127.0.0.01:53", 53},
        MalformedCase{"LeadingZeroInADottedIpv6Tail", "[::ffff:127.0.0.01]:53", 53},
        MalformedCase{"ShortIpv4Form", "127.1", 53}, MalformedCase{"OneNumber", "2130706433", 53},
        MalformedCase{"HexNumber", "0x7f000001:53", 53},
        MalformedCase{"AddressWithAFinalDot", "127.0.0.1.", 53}),
    [](const auto& p) { return std::string(p.param.label); });

// One upstream named twice is a slip: the same port as sent and the same address however
// written, or the same name in any letter case, with or without its final dot.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, MalformedList,
    ::testing::Values(
        MalformedCase{"SameText", "127.0.0.1, 127.0.0.1", 53},
        MalformedCase{"DefaultPortAndItsOwn", "127.0.0.1, 127.0.0.1:53", 53},
        MalformedCase{"LocalhostAndItsAddress", "LOCALHOST:53, 127.0.0.1:53", 0},
        MalformedCase{"Ipv4MappedAndIpv4", "[::ffff:192.0.2.1]:53, 192.0.2.1:53", 0},
        MalformedCase{"Ipv6InTwoForms", "[2001:db8::53]:53, 2001:0DB8:0:0:0:0:0:53", 53},
        // lo is interface 1 in every Linux network namespace.
        MalformedCase{"ZoneByNameAndByIndex", "fe80::1%lo, fe80::1%1", 53},
        MalformedCase{"NameInAnotherCase", "dns.example, DNS.Example", 53},
        MalformedCase{"NameWithAFinalDot", "dns.example:53, dns.example.:53", 0},
        MalformedCase{"NotNextToEachOther", "192.0.2.1, 192.0.2.2, 192.0.2.1", 53},
        // The port as sent is its low 16 bits: 65589 is 53.
        MalformedCase{"PortsAlikeInTheirLow16Bits", "192.0.2.1, 192.0.2.1:53", 65589}),
    [](const auto& p) { return std::string(p.param.label); });

// Not the same upstream: another port, another address, or a name beside an address it may
// resolve to.
INSTANTIATE_TEST_SUITE_P(NoDuplicates, ReadableList,
                         ::testing::Values(ListCase{"SameAddressOtherPorts",
                                                    "127.0.0.1:53, 127.0.0.1:54",
                                                    0,
                                                    {{"127.0.0.1", 53}, {"127.0.0.1", 54}}},
                                           ListCase{"OtherZones",
                                                    "fe80::1%1, fe80::1%2",
                                                    53,
                                                    {{"fe80::1%1", 53}, {"fe80::1%2", 53}}},
                                           ListCase{"NameBesideAnAddress",
                                                    "dns.example, 192.0.2.1",
                                                    53,
                                                    {{"dns.example", 53}, {"192.0.2.1", 53}}},
                                           ListCase{"OtherNames",
                                                    "dns.example, dns2.example",
                                                    53,
                                                    {{"dns.example", 53}, {"dns2.example", 53}}}),
                         [](const auto& p) { return std::string(p.param.label); });

// The host texts an entry keeps reach the address written, as an upstream's host text does,
// without asking any resolver.
TEST(UpstreamListHosts, ReachTheAddressWrittenWithoutALookup) {
  const auto list = shell::ReadUpstreamList(
      "[2001:db8::53]:53, 2001:db8::54, [fe80::1%2]:53, [::ffff:192.0.2.1]:53, LOCALHOST:53, "
      "192.0.2.2",
      53);
  ASSERT_TRUE(list.has_value());
  const char* const expected[] = {"2001:db8::53", "2001:db8::54", "fe80::1%2",
                                  "192.0.2.1",    "127.0.0.1",    "192.0.2.2"};
  ASSERT_EQ(list->size(), std::size(expected));
  auto lookups = std::make_shared<std::atomic<int>>(0);
  for (std::size_t i = 0; i < list->size(); ++i) {
    SCOPED_TRACE((*list)[i].host);
    relay::HostAddress address([lookups](std::string_view) -> std::optional<platform::IpAddress> {
      ++*lookups;
      return std::nullopt;
    });
    address.Set((*list)[i].host);
    EXPECT_EQ(address.Current(), platform::ParseIpAddress(expected[i]));
    EXPECT_TRUE(address.Current().has_value());
  }
  EXPECT_EQ(lookups->load(), 0);
}

// The banner's form of each entry, IPv6 in brackets and short, the others as written.
TEST(UpstreamListText, WritesEachEntryWithItsPortJoinedByCommas) {
  struct Case {
    std::vector<relay::HostEndpoint> list;
    const char* text;
  };
  const Case cases[] = {
      {{{"127.0.0.1", 53}}, "127.0.0.1:53"},
      {{{"upstream", -1}}, "upstream:-1"},
      {{{"127.0.0.1", 53}, {"[2001:0DB8:0:0::53]", 5353}}, "127.0.0.1:53, [2001:db8::53]:5353"},
      {{{"2001:db8::53", 53}, {"::ffff:127.0.0.1", 54}, {"dns.example", 55}},
       "[2001:db8::53]:53, 127.0.0.1:54, dns.example:55"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::UpstreamListText(c.list), c.text);
}

}  // namespace
