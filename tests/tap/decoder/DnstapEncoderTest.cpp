// The portable dnstap encoder against protobuf-c's decoder of dnstap.proto: a table of
// messages of each type and family, with fields present and absent, and the frame limit.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/DnstapOracle.h"
#include "tap/portable/PortableTap.h"

namespace {

using tap::DnstapMessage;
using tap::DnstapStream;
using tap::MessageType;
using tap::Moment;
using tap::Transport;

platform::IpAddress V4(std::uint32_t bits) { return platform::IpAddress::Ipv4(bits); }
platform::IpAddress V6(std::uint8_t last, std::uint32_t scope = 0) {
  platform::IpAddress::Bytes bytes{0x20, 0x01, 0x0d, 0xb8};
  bytes[15] = last;
  return platform::IpAddress::Ipv6(bytes, scope);
}

// A query for example.com and an answer to it, as the DNS messages the fields carry.
const std::vector<std::uint8_t> kQuery = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0,   0,
                                          0,    0,    7,    'e',  'x', 'a', 'm', 'p', 'l', 'e',
                                          3,    'c',  'o',  'm',  0,   0,   1,   0,   1};
const std::vector<std::uint8_t> kAnswer = {0x12, 0x34, 0x81, 0x80, 0,   1,   0,   0,   0,   0,
                                           0,    0,    7,    'e',  'x', 'a', 'm', 'p', 'l', 'e',
                                           3,    'c',  'o',  'm',  0,   0,   1,   0,   1};
const std::vector<std::uint8_t> kExtra = {'r', 'e', 'l', 'a', 'y', 0, 0xff};

struct EncoderCase {
  const char* name;
  DnstapStream stream;
  DnstapMessage message;
};

std::vector<EncoderCase> Cases() {
  const Moment asked{1700000000, 123456789};
  const Moment answered{1700000001, 5};
  return {
      {"ClientQueryIpv4",
       {"relay-1", "Vellomir 1.03"},
       {MessageType::kClientQuery,
        Transport::kUdp,
        {V4(0xc0000201), 40000},
        {V4(0xc0000202), 53},
        asked,
        std::nullopt,
        kQuery,
        {},
        {}}},
      {"ClientResponseIpv6WithExtra",
       {"relay-1", "Vellomir 1.03"},
       {MessageType::kClientResponse,
        Transport::kUdp,
        {V6(1), 65535},
        {V6(2), 53},
        asked,
        answered,
        {},
        kAnswer,
        kExtra}},
      {"ForwarderQueryTcp",
       {"", "v"},
       {MessageType::kForwarderQuery,
        Transport::kTcp,
        {V4(0x7f000001), 1},
        {V4(0x0a000001), 53},
        asked,
        std::nullopt,
        kQuery,
        {},
        {}}},
      {"ForwarderResponseBothMessages",
       {"id", ""},
       {MessageType::kForwarderResponse,
        Transport::kUdp,
        {V4(0x0a000002), 5353},
        {V4(0x0a000001), 53},
        asked,
        answered,
        kQuery,
        kAnswer,
        {}}},
      // An IPv4 answerer in an IPv6 message: its mapped form.
      {"Ipv6QueryIpv4Response",
       {"id", "v"},
       {MessageType::kForwarderQuery,
        Transport::kUdp,
        {V6(3), 1000},
        {V4(0xc0000201), 53},
        asked,
        std::nullopt,
        kQuery,
        {},
        {}}},
      // An IPv6 answerer in an IPv4 message has no form there: left out.
      {"Ipv4QueryIpv6Response",
       {"id", "v"},
       {MessageType::kForwarderQuery,
        Transport::kUdp,
        {V4(0xc0000201), 1000},
        {V6(4), 53},
        asked,
        std::nullopt,
        kQuery,
        {},
        {}}},
      // Zones have no field: dropped.
      {"Ipv6WithZones",
       {"id", "v"},
       {MessageType::kClientQuery,
        Transport::kUdp,
        {V6(5, 7), 2},
        {V6(6, 9), 53},
        asked,
        std::nullopt,
        kQuery,
        {},
        {}}},
      {"NothingOptional", {}, {}},
      {"LargestNumbers",
       {"i", "v"},
       {MessageType::kClientResponse,
        Transport::kTcp,
        {V4(0xffffffff), 65535},
        {V4(0xffffffff), 65535},
        Moment{std::numeric_limits<std::uint64_t>::max(), 0xffffffff},
        Moment{std::numeric_limits<std::uint64_t>::max(), 0xffffffff},
        kQuery,
        kAnswer,
        kExtra}},
      {"ZeroTimes",
       {"i", "v"},
       {MessageType::kClientResponse,
        Transport::kUdp,
        {V4(1), 0},
        {V4(2), 0},
        Moment{},
        Moment{},
        {},
        kAnswer,
        {}}},
  };
}

class DnstapEncoderTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(DnstapEncoderTest, DecodesAsTheMessage) {
  const EncoderCase& c = GetParam();
  std::vector<std::uint8_t> frame = {0xde, 0xad};  // replaced, not appended to
  ASSERT_TRUE(tap::portable::EncodeDnstap(c.stream, c.message, frame));
  EXPECT_EQ(testsupport::DnstapDifferences(c.stream, c.message, frame), "");
  EXPECT_EQ(frame.size(), testsupport::ReferenceSize(c.stream, c.message))
      << "protobuf-c packs the same fields to another size: a field too many, or a varint "
         "longer than it needs";
}

INSTANTIATE_TEST_SUITE_P(Messages, DnstapEncoderTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<EncoderCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(DnstapEncoderLimit, FrameOfExactlyTheLimitIsWrittenOneMoreIsRefused) {
  const DnstapStream stream{"relay", "1.03"};
  DnstapMessage message{MessageType::kClientResponse,
                        Transport::kUdp,
                        {V6(1), 1},
                        {V6(2), 53},
                        Moment{1, 2},
                        Moment{3, 4},
                        kQuery,
                        {},
                        kExtra};
  // The frame's size grows by one with the answer's, except where a length's varint grows: the
  // answer that makes the largest frame within the limit is found from the top.
  std::vector<std::uint8_t> answer(tap::kMaxFrameBytes, 0xab);
  std::vector<std::uint8_t> frame;
  std::size_t size = answer.size();
  for (; size > 0; --size) {
    message.responseMessage = std::span(answer).first(size);
    if (tap::portable::EncodeDnstap(stream, message, frame)) break;
    ASSERT_TRUE(frame.empty()) << "a refused frame leaves the output empty";
  }
  ASSERT_EQ(frame.size(), tap::kMaxFrameBytes);
  EXPECT_EQ(testsupport::ReferenceSize(stream, message), tap::kMaxFrameBytes);
  EXPECT_EQ(testsupport::DnstapDifferences(stream, message, frame), "");

  message.responseMessage = std::span(answer).first(size + 1);
  EXPECT_FALSE(tap::portable::EncodeDnstap(stream, message, frame));
  EXPECT_TRUE(frame.empty());
}

TEST(DnstapEncoderLimit, EachPartOverTheLimitIsRefused) {
  const std::vector<std::uint8_t> huge(tap::kMaxFrameBytes + 1, 'x');
  const std::string hugeText(huge.begin(), huge.end());
  const DnstapMessage plain{MessageType::kClientQuery,
                            Transport::kUdp,
                            {V4(1), 1},
                            {V4(2), 53},
                            std::nullopt,
                            std::nullopt,
                            {},
                            {},
                            {}};
  struct Part {
    const char* name;
    DnstapStream stream;
    DnstapMessage message;
  };
  std::vector<Part> parts(5, Part{"", {}, plain});
  parts[0].name = "identity";
  parts[0].stream.identity = hugeText;
  parts[1].name = "version";
  parts[1].stream.version = hugeText;
  parts[2].name = "extra";
  parts[2].message.extra = huge;
  parts[3].name = "query message";
  parts[3].message.queryMessage = huge;
  parts[4].name = "response message";
  parts[4].message.responseMessage = huge;
  for (const Part& part : parts) {
    std::vector<std::uint8_t> frame = {1, 2, 3};
    EXPECT_FALSE(tap::portable::EncodeDnstap(part.stream, part.message, frame)) << part.name;
    EXPECT_TRUE(frame.empty()) << part.name;
  }
}

}  // namespace
