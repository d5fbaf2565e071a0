#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <string>

#include "platform/LocalTime.h"

namespace {

using platform::LocalDateTime;
using platform::RegionalFormat;

// Wednesday 2026-12-16 02:13:09.
constexpr LocalDateTime kMorning{2026, 12, 16, 2, 13, 9, 3};
// Monday 2024-03-04 14:05:00, in a leap year.
constexpr LocalDateTime kAfternoon{2024, 3, 4, 14, 5, 0, 1};

// Keeps LC_TIME at "C" for one test and puts the previous locale back.
class CLocaleTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::setlocale(LC_TIME, nullptr);
    previous_ = previous != nullptr ? previous : "C";
    ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
  }
  void TearDown() override { std::setlocale(LC_TIME, previous_.c_str()); }

  std::string previous_;
};

TEST_F(CLocaleTime, CapturedFormatsGiveTheCLocaleLine) {
  const RegionalFormat format = RegionalFormat::CaptureFromSystem();
  EXPECT_EQ(format.FormatDate(kMorning), "12/16/26");
  EXPECT_EQ(format.FormatTime(kMorning), "02:13:09");
}

TEST_F(CLocaleTime, GivenFormatsMapEveryField) {
  struct Case {
    const char* format;
    LocalDateTime when;
    const char* expected;
  };
  const Case cases[] = {
      {"%m/%d/%y", kMorning, "12/16/26"},
      {"%H:%M:%S", kMorning, "02:13:09"},
      {"%Y-%m-%d", kAfternoon, "2024-03-04"},
      {"%I:%M:%S %p", kAfternoon, "02:05:00 PM"},
      {"%I:%M:%S %p", kMorning, "02:13:09 AM"},
      {"%A %a %B %b", kMorning, "Wednesday Wed December Dec"},
      {"%j", kMorning, "350"},
      {"%j", kAfternoon, "064"},
      {"", kMorning, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(RegionalFormat(c.format, "").FormatDate(c.when), c.expected);
    EXPECT_EQ(RegionalFormat("", c.format).FormatTime(c.when), c.expected);
  }
}

TEST_F(CLocaleTime, LongResultIsNotLost) {
  std::string format;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    format += "%Y-%m-%d ";
    expected += "2026-12-16 ";
  }
  EXPECT_EQ(RegionalFormat(format, format).FormatDate(kMorning), expected);
}

TEST(LocalNowTest, MatchesTheClockInLocalTime) {
  const std::time_t before = std::time(nullptr);
  const LocalDateTime now = platform::LocalNow();
  const std::time_t after = std::time(nullptr);

  std::tm tm{};
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hour;
  tm.tm_min = now.minute;
  tm.tm_sec = now.second;
  tm.tm_isdst = -1;
  const std::time_t back = std::mktime(&tm);
  // An hour of slack covers the repeated hour when daylight saving time ends.
  EXPECT_GE(back, before - 3600);
  EXPECT_LE(back, after + 3600);
  EXPECT_EQ(now.weekday, tm.tm_wday);
  EXPECT_GE(now.year, 2020);
}

}  // namespace
