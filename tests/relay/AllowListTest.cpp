// The list of networks whose senders the relay takes: what texts it reads and into which
// networks, which entries it refuses (and names), and which senders a list holds, in both
// families.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/IpAddress.h"
#include "relay/admission/AllowList.h"

namespace relay {
namespace {

// How many leading one bits `mask` has, or -1 when its ones are not all leading.
int LeadingOnes(std::uint64_t mask) {
  const int ones = std::countl_one(mask);
  return std::popcount(mask) == ones ? ones : -1;
}

// A network as an operator writes it: its first address and its prefix length, "a.b.c.d/n"
// for an IPv4 network, the short IPv6 form for an IPv6 one. A mask that is no prefix, or host
// bits left standing, show in the text, so that no such network passes for a good one.
std::string TextOf(const Network& network) {
  const int high = LeadingOnes(network.highMask);
  const int low = LeadingOnes(network.lowMask);
  if (high < 0 || low < 0 || (high < 64 && low > 0)) return "mask not a prefix";
  if ((network.high & ~network.highMask) != 0 || (network.low & ~network.lowMask) != 0)
    return "host bits set";
  platform::IpAddress::Bytes bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(network.high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(network.low >> (56 - 8 * i));
  }
  const platform::IpAddress first = platform::IpAddress::Ipv6(bytes);
  const int length = high + low;
  if (network.ipv4 != first.IsIpv4() || (network.ipv4 && length < 96))
    return "family " + std::string(network.ipv4 ? "IPv4" : "IPv6") + " for " + ToText(first) + "/" +
           std::to_string(length);
  return ToText(first) + "/" + std::to_string(network.ipv4 ? length - 96 : length);
}

std::vector<std::string> TextsOf(const AllowList& list) {
  std::vector<std::string> texts;
  for (const Network& network : list.Networks()) texts.push_back(TextOf(network));
  return texts;
}

struct ReadCase {
  const char* name;
  std::string text;
  std::vector<std::string> networks;  // what the list holds, when it reads
  const char* badEntry;               // nullptr: the text reads
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class AllowListReading : public testing::TestWithParam<ReadCase> {};

TEST_P(AllowListReading, GivesTheNetworksOrNamesTheFirstBadEntry) {
  const ReadCase& c = GetParam();
  std::string badEntry = "(untouched)";
  const std::optional<AllowList> list = AllowList::Read(c.text, badEntry);
  if (c.badEntry) {
    ASSERT_FALSE(list) << "the text reads as " << testing::PrintToString(TextsOf(*list));
    EXPECT_EQ(badEntry, c.badEntry);
    return;
  }
  ASSERT_TRUE(list) << "refused, naming the entry " << testing::PrintToString(badEntry);
  EXPECT_EQ(TextsOf(*list), c.networks);
  EXPECT_EQ(list->Empty(), c.networks.empty());
}

using Networks = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Separators, AllowListReading,
    testing::Values(
        ReadCase{"EmptyText", "", {}, nullptr},
        // Only the empty text takes every sender: entries gone missing must not open the relay.
        ReadCase{"SeparatorsOnly", " ,\t, ,,\t", {}, " ,\t, ,,\t"},
        ReadCase{"OneComma", ",", {}, ","}, ReadCase{"OneBlank", " ", {}, " "},
        ReadCase{"Commas", "127.0.0.0/8,192.0.2.0/24", Networks{"127.0.0.0/8", "192.0.2.0/24"},
                 nullptr},
        ReadCase{"Spaces", "127.0.0.0/8 192.0.2.0/24", Networks{"127.0.0.0/8", "192.0.2.0/24"},
                 nullptr},
        ReadCase{"Tab", "127.0.0.0/8\t::1", Networks{"127.0.0.0/8", "::1/128"}, nullptr},
        ReadCase{"CommaAndSpace", "127.0.0.0/8, 192.0.2.0/24, ::1, 2001:db8::/32",
                 Networks{"127.0.0.0/8", "192.0.2.0/24", "::1/128", "2001:db8::/32"}, nullptr},
        ReadCase{"LeadingTrailingAndDoubled", ", \t127.0.0.1,, ::1 ,\t ,2001:db8::/32, ",
                 Networks{"127.0.0.1/32", "::1/128", "2001:db8::/32"}, nullptr},
        ReadCase{"SameNetworkTwice", "198.51.100.0/22 198.51.101.0/22",
                 Networks{"198.51.100.0/22", "198.51.100.0/22"}, nullptr},
        // Neither is a separator: the entry is the whole run up to the next one.
        ReadCase{"SemicolonIsNoSeparator", "127.0.0.1;::1", {}, "127.0.0.1;::1"},
        ReadCase{"NoBreakSpaceIsNoSeparator", "127.0.0.1\xC2\xA0::1", {}, "127.0.0.1\xC2\xA0::1"},
        ReadCase{"SpaceAfterTheSlash", "192.0.2.0/ 24", {}, "192.0.2.0/"},
        ReadCase{"SpaceBeforeTheSlash", "192.0.2.0 /24", {}, "/24"}),
    [](const testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    AddressesAndPrefixes, AllowListReading,
    testing::Values(
        ReadCase{"Ipv4Address", "192.0.2.7", Networks{"192.0.2.7/32"}, nullptr},
        ReadCase{"Ipv4Prefix", "198.51.100.0/22", Networks{"198.51.100.0/22"}, nullptr},
        ReadCase{"Ipv4Everything", "0.0.0.0/0", Networks{"0.0.0.0/0"}, nullptr},
        ReadCase{"Ipv4FullLength", "255.255.255.255/32", Networks{"255.255.255.255/32"}, nullptr},
        ReadCase{"Ipv4OneBit", "128.0.0.0/1", Networks{"128.0.0.0/1"}, nullptr},
        // Four decimal numbers, as every configured address is read; a leading zero, octal to
        // other readers, is refused as inet_pton refuses it, also in a dotted IPv6 tail.
        ReadCase{"Ipv4LeadingZeroRefused", "192.0.2.0/24 198.051.100.7/32", {}, "198.051.100.7/32"},
        ReadCase{"Ipv4LeadingZeroInTheLastPart", "192.0.2.01", {}, "192.0.2.01"},
        ReadCase{"Ipv4LeadingZeroFirst", "0127.0.0.1", {}, "0127.0.0.1"},
        ReadCase{"Ipv4ZeroPartsStay", "0.0.0.0/8", Networks{"0.0.0.0/8"}, nullptr},
        ReadCase{"Ipv6DottedTailLeadingZero", "::ffff:192.0.2.01/128", {}, "::ffff:192.0.2.01/128"},
        // What the settings keep of a value too long to be read whole: its cut entry, marked.
        ReadCase{"CutValueMark", "192.0.2.0/24, 0.0.0.0/1...", {}, "0.0.0.0/1..."},
        ReadCase{"CutValueMarkAlone", "192.0.2.0/24, ...", {}, "..."},
        ReadCase{"Ipv6Address", "::1", Networks{"::1/128"}, nullptr},
        ReadCase{"Ipv6Prefix", "2001:db8::/32", Networks{"2001:db8::/32"}, nullptr},
        ReadCase{"Ipv6Everything", "::/0", Networks{"::/0"}, nullptr},
        ReadCase{"Ipv6FullLength", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128",
                 Networks{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}, nullptr},
        ReadCase{"Ipv6UpperCaseAndLongForm", "2001:0DB8:0000:0000:0000:0000:0000:0000/32",
                 Networks{"2001:db8::/32"}, nullptr},
        ReadCase{"Ipv6WithADottedTail", "64:ff9b::192.0.2.0/120", Networks{"64:ff9b::c000:200/120"},
                 nullptr},
        ReadCase{"Ipv6LengthsAroundTheMiddle", "2001:db8:0:1::/63 2001:db8:0:1::/64 2001:db8::/65",
                 Networks{"2001:db8::/63", "2001:db8:0:1::/64", "2001:db8::/65"}, nullptr}),
    [](const testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    HostBitsIgnored, AllowListReading,
    testing::Values(
        ReadCase{"Ipv4", "192.0.2.1/24", Networks{"192.0.2.0/24"}, nullptr},
        ReadCase{"Ipv4InsideAByte", "192.0.2.255/25", Networks{"192.0.2.128/25"}, nullptr},
        ReadCase{"Ipv4LengthZero", "203.0.113.9/0", Networks{"0.0.0.0/0"}, nullptr},
        ReadCase{"Ipv6", "2001:db8::1/32", Networks{"2001:db8::/32"}, nullptr},
        ReadCase{"Ipv6InsideAGroup", "fe80::1/10 febf:ffff::/10",
                 Networks{"fe80::/10", "fe80::/10"}, nullptr},
        ReadCase{"Ipv6AcrossTheMiddle", "2001:db8::ffff:ffff:ffff:ffff/65",
                 Networks{"2001:db8:0:0:8000::/65"}, nullptr},
        ReadCase{"Ipv6LengthZero", "2001:db8:1:2:3:4:5:6/0", Networks{"::/0"}, nullptr}),
    [](const testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

// ::ffff:a.b.c.d/n with n of 96 or more is the IPv4 network a.b.c.d/(n-96); shorter, it reaches
// past the IPv4-mapped range and is an IPv6 network.
INSTANTIATE_TEST_SUITE_P(
    Ipv4Mapped, AllowListReading,
    testing::Values(
        ReadCase{"Prefix", "::ffff:192.0.2.0/120", Networks{"192.0.2.0/24"}, nullptr},
        ReadCase{"PrefixWithHostBits", "::ffff:192.0.2.77/120", Networks{"192.0.2.0/24"}, nullptr},
        ReadCase{"InHex", "::FFFF:c000:0207/128", Networks{"192.0.2.7/32"}, nullptr},
        ReadCase{"Address", "::ffff:192.0.2.7", Networks{"192.0.2.7/32"}, nullptr},
        ReadCase{"EveryIpv4Sender", "::ffff:0.0.0.0/96", Networks{"0.0.0.0/0"}, nullptr},
        ReadCase{"ShorterIsIpv6", "::ffff:192.0.2.0/95", Networks{"::fffe:0:0/95"}, nullptr},
        ReadCase{"LengthAsIpv6", "::ffff:192.0.2.0/129", {}, "::ffff:192.0.2.0/129"}),
    [](const testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Malformed, AllowListReading,
    testing::Values(ReadCase{"Name", "localhost", {}, "localhost"},
                    ReadCase{"LocalhostInCapitals", "LOCALHOST", {}, "LOCALHOST"},
                    ReadCase{"DomainName", "127.0.0.1, example.com", {}, "example.com"},
                    ReadCase{"NameWithLength", "example.com/24", {}, "example.com/24"},
                    ReadCase{"FirstBadEntryIsNamed", "::1 bad1 bad2", {}, "bad1"},
                    ReadCase{"Brackets", "[::1]", {}, "[::1]"},
                    ReadCase{"BracketsWithLength", "[2001:db8::]/32", {}, "[2001:db8::]/32"},
                    ReadCase{"ZoneByIndex", "fe80::1%1", {}, "fe80::1%1"},
                    ReadCase{"ZoneByName", "fe80::1%lo", {}, "fe80::1%lo"},
                    ReadCase{"ZoneWithLength", "fe80::%1/10", {}, "fe80::%1/10"},
                    ReadCase{"ZoneAfterLength", "fe80::/10%1", {}, "fe80::/10%1"},
                    ReadCase{"Ipv4LengthPastFull", "192.0.2.0/33", {}, "192.0.2.0/33"},
                    ReadCase{"Ipv6LengthPastFull", "2001:db8::/129", {}, "2001:db8::/129"},
                    ReadCase{"NegativeLength", "192.0.2.0/-1", {}, "192.0.2.0/-1"},
                    ReadCase{"SignedLength", "192.0.2.0/+24", {}, "192.0.2.0/+24"},
                    ReadCase{"SlashWithoutLength", "192.0.2.0/", {}, "192.0.2.0/"},
                    ReadCase{"SlashAlone", "/", {}, "/"}, ReadCase{"LengthAlone", "/8", {}, "/8"},
                    ReadCase{"LengthWithLeadingZero", "192.0.2.0/024", {}, "192.0.2.0/024"},
                    ReadCase{"LengthDoubleZero", "::/00", {}, "::/00"},
                    ReadCase{"TwoLengths", "192.0.2.0/24/24", {}, "192.0.2.0/24/24"},
                    ReadCase{"LengthWithATail", "192.0.2.0/24x", {}, "192.0.2.0/24x"},
                    ReadCase{"LengthInHex", "192.0.2.0/0x18", {}, "192.0.2.0/0x18"},
                    // A length that wraps round to 24 in 32 bits.
                    ReadCase{"HugeLength", "192.0.2.0/4294967320", {}, "192.0.2.0/4294967320"},
                    ReadCase{"ThreeNumbers", "1.2.3", {}, "1.2.3"},
                    ReadCase{"NumberPast255", "256.0.0.1", {}, "256.0.0.1"},
                    ReadCase{"FiveNumbers", "1.2.3.4.5", {}, "1.2.3.4.5"},
                    ReadCase{"TrailingDot", "1.2.3.4.", {}, "1.2.3.4."},
                    ReadCase{"ShortIpv4Form", "127.1", {}, "127.1"},
                    ReadCase{"OneNumber", "2130706433", {}, "2130706433"},
                    ReadCase{"Ipv6ThreeColons", ":::", {}, ":::"},
                    ReadCase{"Ipv6TwoGaps", "1::2::3", {}, "1::2::3"},
                    ReadCase{"Ipv6NotHex", "2001:db8::g", {}, "2001:db8::g"},
                    ReadCase{"Ipv6GroupTooLong", "12345::", {}, "12345::"},
                    ReadCase{"Ipv6NineGroups", "1:2:3:4:5:6:7:8:9", {}, "1:2:3:4:5:6:7:8:9"},
                    ReadCase{"Ipv6SevenGroups", "1:2:3:4:5:6:7", {}, "1:2:3:4:5:6:7"},
                    ReadCase{"Ipv6LoneLeadingColon", ":1::", {}, ":1::"},
                    ReadCase{"Ipv6LoneTrailingColon", "1:2:3:4:5:6:7:", {}, "1:2:3:4:5:6:7:"},
                    ReadCase{"Ipv6ShortDottedTail", "::ffff:1.2.3", {}, "::ffff:1.2.3"},
                    ReadCase{"Ipv6DottedTailNotLast", "::1.2.3.4:1", {}, "::1.2.3.4:1"},
                    ReadCase{"Ipv6GapAndThreeColons", "2001:db8:::/32", {}, "2001:db8:::/32"}),
    [](const testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

struct MatchCase {
  const char* list;
  const char* sender;
  bool allowed;
  friend void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << '"' << c.list << "\" " << (c.allowed ? "takes " : "refuses ") << c.sender;
  }
};

class AllowListMatching : public testing::TestWithParam<MatchCase> {};

TEST_P(AllowListMatching, TakesExactlyTheSendersInItsNetworks) {
  const MatchCase& c = GetParam();
  std::string badEntry;
  const std::optional<AllowList> list = AllowList::Read(c.list, badEntry);
  ASSERT_TRUE(list) << "the list does not read: " << badEntry;
  const std::optional<platform::IpAddress> sender = platform::ParseIpAddress(c.sender);
  ASSERT_TRUE(sender) << "the sender's address does not read";
  EXPECT_EQ(list->Allows(*sender), c.allowed)
      << '"' << c.list << "\" should " << (c.allowed ? "take " : "refuse ") << c.sender;
}

INSTANTIATE_TEST_SUITE_P(EmptyListTakesEveryone, AllowListMatching,
                         testing::Values(MatchCase{"", "192.0.2.1", true},
                                         MatchCase{"", "0.0.0.0", true},
                                         MatchCase{"", "2001:db8::1", true},
                                         MatchCase{"", "::1", true}));

INSTANTIATE_TEST_SUITE_P(
    Ipv4, AllowListMatching,
    testing::Values(
        MatchCase{"127.0.0.3", "127.0.0.3", true}, MatchCase{"127.0.0.3", "127.0.0.2", false},
        MatchCase{"127.0.0.3", "127.0.0.4", false}, MatchCase{"192.0.2.0/24", "192.0.2.0", true},
        MatchCase{"192.0.2.0/24", "192.0.2.255", true},
        MatchCase{"192.0.2.0/24", "192.0.1.255", false},
        MatchCase{"192.0.2.0/24", "192.0.3.0", false},
        MatchCase{"192.0.2.1/24", "192.0.2.200", true},  // the host bits written mean nothing
        MatchCase{"192.0.2.128/25", "192.0.2.127", false},
        MatchCase{"192.0.2.128/25", "192.0.2.128", true},
        MatchCase{"128.0.0.0/1", "127.255.255.255", false},
        MatchCase{"128.0.0.0/1", "255.255.255.255", true}, MatchCase{"0.0.0.0/0", "0.0.0.0", true},
        MatchCase{"0.0.0.0/0", "255.255.255.255", true},
        MatchCase{"198.51.100.0/24, 192.0.2.0/24", "192.0.2.9", true},
        MatchCase{"198.51.100.0/24, 192.0.2.0/24", "203.0.113.1", false}));

INSTANTIATE_TEST_SUITE_P(
    Ipv6, AllowListMatching,
    testing::Values(MatchCase{"::1", "::1", true}, MatchCase{"::1", "::2", false},
                    MatchCase{"::1", "::", false},
                    MatchCase{"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
                    MatchCase{"2001:db8::/32", "2001:db9::", false},
                    MatchCase{"2001:db8::/32", "2001:db7:ffff::", false},
                    MatchCase{"fe80::/10", "febf:ffff::1", true},
                    MatchCase{"fe80::/10", "fec0::1", false},
                    MatchCase{"fe80::/10", "fe80::1%2", true},  // a sender's zone changes nothing
                    MatchCase{"2001:db8:0:1::/64", "2001:db8:0:1:ffff:ffff:ffff:ffff", true},
                    MatchCase{"2001:db8:0:1::/64", "2001:db8:0:2::", false},
                    MatchCase{"2001:db8:0:1::/64", "2001:db8::ffff:ffff:ffff:ffff", false},
                    MatchCase{"2001:db8::/65", "2001:db8::7fff:ffff:ffff:ffff", true},
                    MatchCase{"2001:db8::/65", "2001:db8::8000:0:0:0", false},
                    MatchCase{"2001:db8::1/128", "2001:db8::1", true},
                    MatchCase{"2001:db8::1/128", "2001:db8::1:1", false},
                    MatchCase{"::/0", "::", true}, MatchCase{"::/0", "ffff::1", true},
                    MatchCase{"192.0.2.0/24 ::1", "::1", true},
                    MatchCase{"192.0.2.0/24 ::1", "192.0.2.99", true},
                    MatchCase{"192.0.2.0/24 ::1", "::2", false}));

// A sender of one family is never in a network of the other: an IPv4-mapped source is its IPv4
// address, however it is written, and the IPv6 networks that hold the mapped range by their
// bits hold no IPv4 sender.
INSTANTIATE_TEST_SUITE_P(
    Families, AllowListMatching,
    testing::Values(MatchCase{"::/0", "192.0.2.1", false},
                    MatchCase{"::/0", "::ffff:192.0.2.1", false},
                    MatchCase{"::/0", "0.0.0.0", false}, MatchCase{"::/80", "192.0.2.1", false},
                    MatchCase{"::/80", "::1", true}, MatchCase{"::/96", "::192.0.2.1", true},
                    MatchCase{"::/96", "192.0.2.1", false}, MatchCase{"0.0.0.0/0", "::1", false},
                    MatchCase{"0.0.0.0/0", "::", false},
                    MatchCase{"0.0.0.0/0", "2001:db8::1", false},
                    MatchCase{"0.0.0.0/0", "::192.0.2.1", false},  // IPv4-compatible is IPv6
                    MatchCase{"127.0.0.3", "::ffff:127.0.0.3", true},
                    MatchCase{"127.0.0.3", "::FFFF:7f00:3", true},
                    MatchCase{"127.0.0.3", "::ffff:127.0.0.2", false},
                    MatchCase{"192.0.2.0/24", "::ffff:192.0.2.99", true},
                    MatchCase{"::ffff:192.0.2.0/120", "192.0.2.99", true},
                    MatchCase{"::ffff:192.0.2.0/120", "::ffff:192.0.2.99", true},
                    MatchCase{"::ffff:192.0.2.0/120", "192.0.3.1", false},
                    MatchCase{"::ffff:0.0.0.0/96", "203.0.113.1", true},
                    MatchCase{"::ffff:0.0.0.0/96", "::1", false},
                    MatchCase{"::ffff:192.0.2.0/95", "192.0.2.1", false},
                    MatchCase{"::ffff:192.0.2.0/95", "::fffe:1:2", true}));

}  // namespace
}  // namespace relay
