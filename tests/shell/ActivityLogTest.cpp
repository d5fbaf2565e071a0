#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/ActivityLog.h"
#include "shell/LogText.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;

const platform::LocalDateTime kMoment{2026, 12, 16, 2, 13, 9, 3};

shell::ActivityLog CLocaleLog() {
  return shell::ActivityLog(platform::RegionalFormat("%m/%d/%y", "%H:%M:%S"),
                            [] { return kMoment; });
}

struct EscapeCase {
  std::string message;
  std::string written;
};

class LogTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogTextTest, KeepsEveryMessageOnOneLine) {
  std::string out;
  shell::AppendLogText(out, GetParam().message);
  EXPECT_EQ(out, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Bytes, LogTextTest,
                         ::testing::Values(EscapeCase{"www.example.com", "www.example.com"},
                                           EscapeCase{"", ""}, EscapeCase{"a\r\nb", "a\\013\\010b"},
                                           EscapeCase{"back\\slash", "back\\092slash"},
                                           EscapeCase{std::string("n\0l", 3), "n\\000l"},
                                           EscapeCase{"\x0e\x1a", "\\014\\026"},
                                           EscapeCase{"\x1f\x7f", "\\031\\127"},
                                           EscapeCase{" ~\x80\xff", " ~\x80\xff"}));

TEST(ActivityLogTest, LineIsDateTimeAndMessageEndedByCrLf) {
  auto log = CLocaleLog();
  EXPECT_EQ(log.FormatLine(kMoment, "Vellomir v1.03"), "12/16/26 02:13:09 Vellomir v1.03\r\n");
  EXPECT_EQ(log.FormatLine(kMoment, ""), "12/16/26 02:13:09 \r\n");
}

TEST(ActivityLogTest, StampFollowsTheClockFromSecondToSecond) {
  auto log = CLocaleLog();
  platform::LocalDateTime later = kMoment;
  EXPECT_EQ(log.FormatLine(kMoment, "a"), "12/16/26 02:13:09 a\r\n");
  later.second = 10;
  EXPECT_EQ(log.FormatLine(later, "b"), "12/16/26 02:13:10 b\r\n");
  later.day = 17;
  EXPECT_EQ(log.FormatLine(later, "c"), "12/17/26 02:13:10 c\r\n");
}

TEST(ActivityLogTest, AppendsLinesAndRecreatesADeletedLog) {
  testsupport::TempDir dir;
  auto log = CLocaleLog();
  const std::string path = dir / "relay.log";
  log.Write(path, "first");
  log.Write(path, "second");
  EXPECT_EQ(ReadFile(path), "12/16/26 02:13:09 first\r\n12/16/26 02:13:09 second\r\n");

  std::filesystem::remove(path);
  log.Write(path, "third");
  EXPECT_EQ(ReadFile(path), "12/16/26 02:13:09 third\r\n");
}

TEST(ActivityLogTest, AForgedLineBreakStaysInsideOneLine) {
  testsupport::TempDir dir;
  auto log = CLocaleLog();
  const std::string path = dir / "relay.log";
  log.Write(path, "evil\r\n12/16/26 02:13:09 Cache Hit forged");
  EXPECT_EQ(ReadFile(path),
            "12/16/26 02:13:09 evil\\013\\01012/16/26 02:13:09 Cache Hit forged\r\n");
}

TEST(ActivityLogTest, UnwritablePathLosesTheLineSilently) {
  testsupport::TempDir dir;
  auto log = CLocaleLog();
  log.Write(dir / "missing-folder/relay.log", "lost");
  std::filesystem::create_directory(dir / "a-folder");
  log.Write(dir / "a-folder", "lost too");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a-folder"));
}

}  // namespace
