// The settings check of the real executable (--check-config [FILE]): sound files pass without a
// word, broken ones print the first error a start would log and exit 1, and the check neither
// starts the service nor writes anything: no log, no notification.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/ExecutableFixture.h"
#include "platform/SystemTexts.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A sound file's lines; a case adds its own ahead of them, and the first of two equal keys is
// the one read.
const std::vector<std::string> kSound = {
    "LogFile=relay.log",          "ForwardDNSQueryToHost=127.0.0.1",
    "ForwardDNSQueryToPort=5353", "SendDNSResponseToHost=127.0.0.1",
    "SendDNSResponseToPort=5354", "DiscardLogSize=10",
};

struct CheckCase {
  const char* name;
  std::vector<std::string> lines;  // ahead of kSound's, or instead of them when `alone`
  bool alone = false;
  std::string error;  // what standard error holds; empty: sound
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

std::string Failed(const std::string& message) {
  return platform::texts::ServiceFailed("execute", message) + "\n";
}

const CheckCase kCases[] = {
    {"Sound", {}, false, ""},
    {"SoundWithCacheFile",
     {"CacheFile=cache.bin", "CacheSaveSeconds=60", "MetricsListen=127.0.0.1:9153"},
     false,
     ""},
    {"NoAnswerEndpoint", {"ForwardDNSQueryToHost=127.0.0.1"}, true, "error in ini file\n"},
    {"UpstreamListDoesNotRead",
     {"ForwardDNSQueryToHost=127.0.0.1,,"},
     false,
     "error in ini file\n"},
    {"AnswerPortZero", {"SendDNSResponseToPort=0"}, false, "error in ini file\n"},
    {"NoOptionsAtAll", {}, true, "error in ini file\n"},
    {"CacheFilePathTooLong", {"CacheFile=" + std::string(5000, 'c')}, false, "error in ini file\n"},
    {"LogFilePathTooLong", {"LogFile=" + std::string(5000, 'l')}, false, "error in ini file\n"},
    {"AllowFromNotANetwork",
     {"AllowFrom=192.0.2.0/99"},
     false,
     Failed(platform::texts::AllowFromEntryInvalid("192.0.2.0/99"))},
    {"ClientPrefixV6OutOfRange",
     {"ClientPrefixV6=129"},
     false,
     Failed(platform::texts::ClientPrefixV6Invalid(129, 32, 128))},
    {"MetricsListenWithoutPort",
     {"MetricsListen=127.0.0.1"},
     false,
     Failed(platform::texts::MetricsListenInvalid("127.0.0.1"))},
};

class ExecutableCheckSettingsTest : public testing::TestWithParam<CheckCase> {};

// Once with the file named, once with the file the service reads (the registry's root folder).
TEST_P(ExecutableCheckSettingsTest, ExitsAndPrintsAsAStartWouldFail) {
  const CheckCase& c = GetParam();
  std::vector<std::string> lines = c.lines;
  if (!c.alone) lines.insert(lines.end(), kSound.begin(), kSound.end());

  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "the file named" : "the service's file");
    Machine machine;
    machine.WriteSettings(lines);
    machine.PlantRootPath();
    const auto before = machine.Snapshot();
    std::vector<std::string> args = {"--check-config"};
    if (named) args.push_back(machine.InstallFolder() + "Vellomir.ini");
    const Machine::Run run = machine.RunToEnd(args);
    EXPECT_EQ(run.end, c.error.empty() ? "exit 0" : "exit 1");
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.notified, std::vector<std::string>{});
    EXPECT_EQ(machine.Snapshot(), before) << "the check wrote or removed a file";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ExecutableCheckSettingsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CheckCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(ExecutableCheckSettingsMissingTest, AMissingFileOrRootFolderIsAnError) {
  Machine machine;
  const Machine::Run named = machine.RunToEnd({"--check-config", machine.Root() + "/none.ini"});
  EXPECT_EQ(named.end, "exit 1");
  EXPECT_EQ(named.err, "error in ini file\n");
  // No root folder recorded: a start would read no file at all.
  const Machine::Run unrecorded = machine.RunToEnd({"--check-config"});
  EXPECT_EQ(unrecorded.end, "exit 1");
  EXPECT_EQ(unrecorded.err, "error in ini file\n");
}

}  // namespace
}  // namespace e2e
