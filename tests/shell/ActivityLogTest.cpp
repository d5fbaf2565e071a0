#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/ActivityLog.h"
#include "shell/LogText.h"
#include "support/DnsMessages.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WaitUntil;

const platform::LocalDateTime kMoment{2026, 12, 16, 2, 13, 9, 3};
constexpr std::string_view kStamp = "12/16/26 02:13:09 ";

platform::LocalDateTime FixedClock() { return kMoment; }

shell::ActivityLog CLocaleLog(std::size_t queueBytes = shell::ActivityLog::kQueueBytes) {
  return shell::ActivityLog(platform::RegionalFormat("%m/%d/%y", "%H:%M:%S"), FixedClock,
                            queueBytes);
}

// "<prefix> 000042": every message of a run the same length, so every line too.
std::string Numbered(std::string_view prefix, int number) {
  const std::string digits = std::to_string(number);
  std::string message(prefix);
  message += ' ';
  message.append(digits.size() < 6 ? 6 - digits.size() : 0, '0');
  message += digits;
  return message;
}

std::string LinesOf(std::string_view prefix, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += kStamp;
    lines += Numbered(prefix, i);
    lines += "\r\n";
  }
  return lines;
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
                                           EscapeCase{"back\\slash", "back\\slash"},
                                           EscapeCase{std::string("n\0l", 3), "n\\000l"},
                                           EscapeCase{"\x0e\x1a", "\\014\\026"},
                                           EscapeCase{"\x1f\x7f", "\\031\\127"},
                                           EscapeCase{" ~\x80\xff", " ~\x80\xff"},
                                           // A name in presentation form passes unchanged.
                                           EscapeCase{R"(Cache Hit a\032b\.c\092.test...)",
                                                      R"(Cache Hit a\032b\.c\092.test...)"}));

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
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(ReadFile(path), "12/16/26 02:13:09 first\r\n12/16/26 02:13:09 second\r\n");

  std::filesystem::remove(path);
  log.Write(path, "third");
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(ReadFile(path), "12/16/26 02:13:09 third\r\n");
}

TEST(ActivityLogTest, AForgedLineBreakStaysInsideOneLine) {
  testsupport::TempDir dir;
  auto log = CLocaleLog();
  const std::string path = dir / "relay.log";
  log.Write(path, "evil\r\n12/16/26 02:13:09 Cache Hit forged");
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(ReadFile(path),
            "12/16/26 02:13:09 evil\\013\\01012/16/26 02:13:09 Cache Hit forged\r\n");
}

TEST(ActivityLogTest, UnwritablePathLosesTheLineSilently) {
  testsupport::TempDir dir;
  auto log = CLocaleLog();
  log.Write(dir / "missing-folder/relay.log", "lost");
  std::filesystem::create_directory(dir / "a-folder");
  log.Write(dir / "a-folder", "lost too");
  // A lost line counts as done: nobody waits for it.
  EXPECT_TRUE(log.Flush(5s));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a-folder"));
}

TEST(ActivityLogTest, LinesLeftInTheQueueAreWrittenBeforeTheLogIsGone) {
  testsupport::TempDir dir;
  const std::string path = dir / "relay.log";
  {
    auto log = CLocaleLog();
    for (int i = 0; i < 100; ++i) log.Write(path, Numbered("left", i));
  }
  EXPECT_EQ(ReadFile(path), LinesOf("left", 100));
}

TEST(ActivityLogTest, EachFileGetsItsOwnLinesInOrder) {
  testsupport::TempDir dir;
  auto log = CLocaleLog();
  const std::string one = dir / "one.log";
  const std::string two = dir / "two.log";
  for (int i = 0; i < 50; ++i) {
    log.Write(one, Numbered("one", i));
    if (i % 3 == 0) log.Write(two, Numbered("two", i / 3));
  }
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(ReadFile(one), LinesOf("one", 50));
  EXPECT_EQ(ReadFile(two), LinesOf("two", 17));
}

struct QueueCase {
  const char* name;
  std::size_t queueBytes;
};

class ActivityLogThreadsTest : public ::testing::TestWithParam<QueueCase> {};

// The service thread and the relay thread write at once. With a queue of two lines nearly
// every line waits for room, so the hand-over between callers and the writer is tried often.
TEST_P(ActivityLogThreadsTest, TwoThreadsLinesAllArriveOnceInTheirOrder) {
  testsupport::TempDir dir;
  const std::string path = dir / "relay.log";
  auto log = CLocaleLog(GetParam().queueBytes);
  constexpr int kEach = 5000;
  const auto writeAll = [&](std::string_view prefix) {
    for (int i = 0; i < kEach; ++i) log.Write(path, Numbered(prefix, i));
  };
  std::thread service(writeAll, "service");
  std::thread relay(writeAll, "relay");
  service.join();
  relay.join();
  ASSERT_TRUE(log.Flush(5s));

  const std::string text = ReadFile(path);
  std::size_t lines = 0;
  int next[2] = {0, 0};
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line without its end at " << start;
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    ++lines;
    ASSERT_TRUE(line.starts_with(kStamp)) << line;
    const std::string message = line.substr(kStamp.size());
    const int writer = message.starts_with("service ") ? 0 : 1;
    ASSERT_EQ(message, Numbered(writer == 0 ? "service" : "relay", next[writer])) << lines;
    ++next[writer];
  }
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(lines, 2u * kEach);
}

INSTANTIATE_TEST_SUITE_P(Queues, ActivityLogThreadsTest,
                         ::testing::Values(QueueCase{"Roomy", shell::ActivityLog::kQueueBytes},
                                           QueueCase{"TwoLines", 64}),
                         [](const testing::TestParamInfo<QueueCase>& param) {
                           return std::string(param.param.name);
                         });

// A log file that is a FIFO: the writer's open waits until the test opens the other end, as a
// stalled disk would hold it.
class StalledLogTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kQueueBytes = 1024;
  static constexpr std::size_t kLineBytes = 34;  // the stamp, "stalled 000042", CR LF
  static constexpr int kLines = 1000;

  void SetUp() override { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
  }

  // Ends the stall: opens the reading end, which lets the waiting open through, and reads
  // until `bytes` arrived or `timeout` passed.
  std::string Read(std::size_t bytes, std::chrono::milliseconds timeout = 10s) {
    if (reader_ < 0) reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (reader_ >= 0 && text.size() < bytes && std::chrono::steady_clock::now() < end) {
      pollfd ready{reader_, POLLIN, 0};
      (void)::poll(&ready, 1, 20);
      const ssize_t got = ::read(reader_, buffer, sizeof buffer);
      if (got > 0)
        text.append(buffer, static_cast<std::size_t>(got));
      else  // no writer at the moment: the end of file shows until the next open
        std::this_thread::sleep_for(1ms);
    }
    return text;
  }

  // Writes kLines lines on a thread of its own, counting those whose Write has returned.
  void StartWriting(shell::ActivityLog& log) {
    writing_ = std::thread([this, &log] {
      for (int i = 0; i < kLines; ++i) {
        log.Write(path_, Numbered("stalled", i));
        returned_.store(i + 1);
      }
    });
  }

  testsupport::TempDir dir_;
  const std::string path_ = dir_ / "relay.log";
  int reader_ = -1;
  std::thread writing_;
  std::atomic<int> returned_{0};
};

TEST_F(StalledLogTest, CallerWaitsOnlyOnceTheQueueIsFullAndNothingIsLost) {
  ASSERT_EQ(kStamp.size() + Numbered("stalled", 0).size() + 2, kLineBytes);
  auto log = CLocaleLog(kQueueBytes);
  StartWriting(log);

  // A full queue's worth goes in while the writer is held...
  constexpr int kQueueLines = static_cast<int>(kQueueBytes / kLineBytes);
  EXPECT_TRUE(WaitUntil([&] { return returned_.load() >= kQueueLines; }, 5s));
  // ...and then the caller waits: the writer holds one batch, the queue another, no more.
  std::this_thread::sleep_for(200ms);
  const int whileStalled = returned_.load();
  EXPECT_LE(whileStalled, 2 * (kQueueLines + 1));
  EXPECT_FALSE(log.Flush(0ms));

  const std::string text = Read(kLines * kLineBytes);
  writing_.join();
  EXPECT_EQ(returned_.load(), kLines);
  EXPECT_TRUE(log.Flush(5s));
  EXPECT_EQ(text, LinesOf("stalled", kLines));
}

// The stop of the service: a relay thread waiting for room gives up its line when told, so
// that the listener can be stopped while the disk is still stalled.
TEST_F(StalledLogTest, StopWaitingLetsAWaitingCallerGoAndLosesOnlyWhatFoundNoRoom) {
  auto log = CLocaleLog(kQueueBytes);
  StartWriting(log);
  constexpr int kQueueLines = static_cast<int>(kQueueBytes / kLineBytes);
  ASSERT_TRUE(WaitUntil([&] { return returned_.load() >= kQueueLines; }, 5s));

  log.StopWaitingAfter(50ms);
  EXPECT_TRUE(WaitUntil([&] { return returned_.load() == kLines; }, 5s));
  writing_.join();
  EXPECT_FALSE(log.Flush(5s));  // returns at once: the moment to give up has passed

  // The lines that found room are kept and come in order, once the stall ends.
  const std::string text = Read(kLines * kLineBytes, 1s);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.size() % kLineBytes, 0u);
  EXPECT_EQ(text, LinesOf("stalled", static_cast<int>(text.size() / kLineBytes)));
}

TEST_F(StalledLogTest, EndOfTheLogGivesUpOnAStalledWriterInTime) {
  std::optional<shell::ActivityLog> log;
  log.emplace(platform::RegionalFormat("%m/%d/%y", "%H:%M:%S"), FixedClock);
  log->Write(path_, Numbered("stalled", 0));
  const auto start = std::chrono::steady_clock::now();
  log.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, shell::ActivityLog::kFinalFlush + 2s);

  // The writer left behind still owns what it writes: its line arrives once the stall ends.
  EXPECT_EQ(Read(kLineBytes), LinesOf("stalled", 1));
}

}  // namespace
