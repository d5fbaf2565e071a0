#include <gtest/gtest.h>

#include "shell/IntegerText.h"

namespace {

struct IntegerCase {
  const char* text;
  std::int32_t expected;
};

class IntegerTextTest : public ::testing::TestWithParam<IntegerCase> {};

constexpr std::int32_t kFallback = -7777;

TEST_P(IntegerTextTest, ConvertsOrFallsBack) {
  EXPECT_EQ(shell::IntegerOrDefault(GetParam().text, kFallback), GetParam().expected)
      << "text: \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerTextTest,
    ::testing::Values(
        // decimal
        IntegerCase{"53", 53}, IntegerCase{"0", 0}, IntegerCase{"007", 7}, IntegerCase{"   53", 53},
        IntegerCase{"+53", 53}, IntegerCase{"-53", -53}, IntegerCase{"2147483647", 2147483647},
        IntegerCase{"-2147483648", INT32_MIN}, IntegerCase{"2147483648", kFallback},
        IntegerCase{"-2147483649", kFallback}, IntegerCase{"99999999999999999999", kFallback},
        // hexadecimal after each prefix, at most eight digits, the pattern taken as signed
        IntegerCase{"$35", 53}, IntegerCase{"x35", 53}, IntegerCase{"X35", 53},
        IntegerCase{"0x35", 53}, IntegerCase{"0X35", 53}, IntegerCase{"$ff", 255},
        IntegerCase{"$FFFFFFFF", -1}, IntegerCase{"$80000000", INT32_MIN}, IntegerCase{"-$10", -16},
        IntegerCase{" +0x10", 16}, IntegerCase{"$000000001", kFallback},
        IntegerCase{"$", kFallback}, IntegerCase{"0x", kFallback}, IntegerCase{"$G", kFallback},
        // everything else gives the default
        IntegerCase{"", kFallback}, IntegerCase{" ", kFallback}, IntegerCase{"abc", kFallback},
        IntegerCase{"53 ", kFallback}, IntegerCase{"53x", kFallback},
        IntegerCase{"\t53", kFallback}, IntegerCase{"+", kFallback}, IntegerCase{"-", kFallback},
        IntegerCase{"+-5", kFallback}, IntegerCase{"- 5", kFallback}, IntegerCase{"5.0", kFallback},
        IntegerCase{"1e3", kFallback}));

}  // namespace
