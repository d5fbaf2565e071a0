// Frame Streams control frames as the portable writer writes and reads them: the bytes of each
// frame it sends, and which payloads a collector may answer with.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tap/FrameConnection.h"
#include "tap/portable/ControlFrame.h"

namespace {

using tap::portable::ControlType;
using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, each cast keeping the low eight bits of the shifted value: 264
// (0x00000108) becomes 00 00 01 08.
Bytes Be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}
// Appends the parts in the order given; an empty part adds nothing.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }
// One content type field: the field number 1, the text's length, then the text without a
// terminator. "a" gives nine bytes: 00 00 00 01, 00 00 00 01, 61.
Bytes ContentType(const std::string& type) {
  return Join({Be32(1), Be32(static_cast<std::uint32_t>(type.size())), Text(type)});
}

TEST(ControlFrameEncoding, ReadyAndStartCarryTheContentTypeStopNone) {
  const std::string type = tap::kDnstapContentType;
  // The length counts the control type (4), the field's header (8) and the text, but neither the
  // leading zero word nor the length word itself. A text of 22 characters gives 34.
  const std::uint32_t withType = static_cast<std::uint32_t>(4 + 8 + type.size());
  EXPECT_EQ(tap::portable::EncodeControlFrame(ControlType::kReady, type),
            Join({Be32(0), Be32(withType), Be32(4), ContentType(type)}));
  EXPECT_EQ(tap::portable::EncodeControlFrame(ControlType::kStart, type),
            Join({Be32(0), Be32(withType), Be32(2), ContentType(type)}));
  // With no field, the length of 4 covers the control type alone.
  EXPECT_EQ(tap::portable::EncodeControlFrame(ControlType::kStop, ""),
            Join({Be32(0), Be32(4), Be32(3)}));
}

// One payload and what decoding it must give. When `type` is none, `contentTypes` is not compared,
// so refused cases leave it empty.
struct PayloadCase {
  const char* name;
  Bytes payload;
  std::optional<ControlType> type;  // none: refused
  std::vector<std::string> contentTypes;
};

class ControlPayloadDecoding : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(ControlPayloadDecoding, ReadsOrRefuses) {
  const PayloadCase& c = GetParam();
  const std::optional<tap::portable::ControlFrame> frame =
      tap::portable::DecodeControlPayload(c.payload);
  // Past this assertion both sides hold a value or neither does, so the return below ends the
  // refused cases and `*c.type` is read only when it is set.
  ASSERT_EQ(frame.has_value(), c.type.has_value());
  if (!frame) return;
  EXPECT_EQ(frame->type, *c.type);
  EXPECT_EQ(frame->contentTypes, c.contentTypes);
}

// Parentheses choose the constructor that takes a count and a character; braces would ask for a
// list of characters instead.
const std::string kLongest(tap::portable::kMaxContentType, 'x');

// The refused cases each break one rule. FieldHeaderCut has 6 of a field header's 8 bytes, and
// FieldPastTheEnd claims 5 bytes where 4 follow. FieldLengthHuge claims 0xffffffff, which a 32-bit
// sum would wrap: 8 + 0xffffffff is 7, and would seem to fit. The bound on the whole payload is
// 512 bytes, so the 237-byte second type makes 513 and is refused though each of its types is
// within the bound for one type.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ControlPayloadDecoding,
    ::testing::Values(
        PayloadCase{"AcceptAlone", Be32(1), ControlType::kAccept, {}},
        PayloadCase{"AcceptTwoTypes",
                    Join({Be32(1), ContentType("a"), ContentType("protobuf:dnstap.Dnstap")}),
                    ControlType::kAccept,
                    {"a", "protobuf:dnstap.Dnstap"}},
        PayloadCase{
            "AcceptEmptyType", Join({Be32(1), ContentType("")}), ControlType::kAccept, {""}},
        PayloadCase{"AcceptLongestType",
                    Join({Be32(1), ContentType(kLongest)}),
                    ControlType::kAccept,
                    {kLongest}},
        PayloadCase{"Finish", Be32(5), ControlType::kFinish, {}},
        PayloadCase{"Empty", {}, std::nullopt, {}},
        PayloadCase{"ShorterThanItsType", {0, 0, 1}, std::nullopt, {}},
        PayloadCase{"TypeZero", Be32(0), std::nullopt, {}},
        PayloadCase{"TypeSix", Be32(6), std::nullopt, {}},
        PayloadCase{"FieldHeaderCut", Join({Be32(1), Be32(1), Bytes{0, 0}}), std::nullopt, {}},
        PayloadCase{
            "FieldPastTheEnd", Join({Be32(1), Be32(1), Be32(5), Text("abcd")}), std::nullopt, {}},
        PayloadCase{
            "FieldLengthHuge", Join({Be32(1), Be32(1), Be32(0xffffffff)}), std::nullopt, {}},
        PayloadCase{
            "TypeOverTheBound", Join({Be32(1), ContentType(kLongest + "x")}), std::nullopt, {}},
        PayloadCase{"UnknownField", Join({Be32(1), Be32(2), Be32(1), Text("a")}), std::nullopt, {}},
        PayloadCase{"FinishWithType", Join({Be32(5), ContentType("a")}), std::nullopt, {}},
        PayloadCase{"StartWithTwoTypes",
                    Join({Be32(2), ContentType("a"), ContentType("b")}),
                    std::nullopt,
                    {}},
        // 4 + 264 + 8 + 236 bytes: the largest payload read, and one more.
        PayloadCase{"AtTheBound",
                    Join({Be32(1), ContentType(kLongest), ContentType(std::string(236, 'y'))}),
                    ControlType::kAccept,
                    {kLongest, std::string(236, 'y')}},
        PayloadCase{"OverTheBound",
                    Join({Be32(1), ContentType(kLongest), ContentType(std::string(237, 'y'))}),
                    std::nullopt,
                    {}}),
    [](const ::testing::TestParamInfo<PayloadCase>& param) {
      // The name becomes part of the test's name, so it must be unique in the suite and hold only
      // letters, digits and underscores.
      return std::string(param.param.name);
    });

// An ACCEPT that lists no type takes whatever is asked; otherwise one entry, at any position, must
// equal the type. The last case has the wanted type as a mere prefix, which a comparison of
// beginnings would wrongly take.
TEST(ControlFrameAccept, TakesItsTypeOrNoTypeAtAll) {
  const std::string dnstap = tap::kDnstapContentType;
  EXPECT_TRUE(tap::portable::AcceptsContentType({ControlType::kAccept, {}}, dnstap));
  EXPECT_TRUE(tap::portable::AcceptsContentType({ControlType::kAccept, {"x", dnstap}}, dnstap));
  EXPECT_FALSE(tap::portable::AcceptsContentType({ControlType::kAccept, {"x"}}, dnstap));
  EXPECT_FALSE(tap::portable::AcceptsContentType({ControlType::kAccept, {dnstap + "x"}}, dnstap));
}

}  // namespace
