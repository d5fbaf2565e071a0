// The executable with an activity log or dump files it cannot write: a missing folder, a folder
// where the file should be, a full device, no write permission. Relaying goes on as if nothing
// were wrong, the lines and dumps are lost without a word, and once the fault is gone the next
// line and dump land where they belong. The log may be written a moment after the event, so
// every look at a file waits for it, boundedly.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/ExecutableFixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

constexpr const char* kIncoming = "relay.log.incoming.bin";
constexpr const char* kResponse = "relay.log.response.bin";

struct FileFaultCase {
  const char* name;
  const char* logFile;                          // LogFile, relative to the install folder
  std::function<void(const fs::path&)> spoil;   // before the start, given the install folder
  std::function<void(const fs::path&)> repair;  // while the relay runs
  std::vector<std::string> spoiled;             // what must stay untouched until the repair
  bool permissions = false;                     // a fault that root's rights would pass
  friend void PrintTo(const FileFaultCase& c, std::ostream* os) { *os << c.name; }
};

void Remove(const fs::path& path) { fs::remove(path); }
void Mkdir(const fs::path& path) { fs::create_directory(path); }
void LinkToFullDevice(const fs::path& path) { fs::create_symlink("/dev/full", path); }

const FileFaultCase kCases[] = {
    {"LogInAMissingFolder",
     "missing/relay.log",
     [](const fs::path&) {},
     [](const fs::path& dir) { Mkdir(dir / "missing"); },
     {"missing"}},
    {"LogPathIsAFolder",
     "relay.log",
     [](const fs::path& dir) { Mkdir(dir / "relay.log"); },
     [](const fs::path& dir) { Remove(dir / "relay.log"); },
     {"relay.log"}},
    {"LogOnAFullDevice",
     "relay.log",
     [](const fs::path& dir) { LinkToFullDevice(dir / "relay.log"); },
     [](const fs::path& dir) { Remove(dir / "relay.log"); },
     {"relay.log"}},
    {"LogWithoutWriteAccess",
     "relay.log",
     [](const fs::path& dir) {
       testsupport::WriteFile(dir / "relay.log", "");
       fs::permissions(dir / "relay.log", fs::perms::owner_read | fs::perms::group_read);
     },
     [](const fs::path& dir) {
       fs::permissions(dir / "relay.log", fs::perms::owner_write, fs::perm_options::add);
     },
     {"relay.log"},
     true},
    {"LogFolderWithoutWriteAccess",
     "logs/relay.log",
     [](const fs::path& dir) {
       Mkdir(dir / "logs");
       fs::permissions(dir / "logs", fs::perms::owner_read | fs::perms::owner_exec);
     },
     [](const fs::path& dir) {
       fs::permissions(dir / "logs", fs::perms::owner_write, fs::perm_options::add);
     },
     {"logs"},
     true},
    {"DumpsAreFolders",
     "relay.log",
     [](const fs::path& dir) {
       Mkdir(dir / kIncoming);
       Mkdir(dir / kResponse);
     },
     [](const fs::path& dir) {
       Remove(dir / kIncoming);
       Remove(dir / kResponse);
     },
     {kIncoming, kResponse}},
    {"DumpsOnAFullDevice",
     "relay.log",
     [](const fs::path& dir) {
       LinkToFullDevice(dir / kIncoming);
       LinkToFullDevice(dir / kResponse);
     },
     [](const fs::path& dir) {
       Remove(dir / kIncoming);
       Remove(dir / kResponse);
     },
     {kIncoming, kResponse}},
    // Links that lead into a folder that is not there.
    {"DumpsIntoAMissingFolder",
     "relay.log",
     [](const fs::path& dir) {
       fs::create_symlink(dir / "missing/in.bin", dir / kIncoming);
       fs::create_symlink(dir / "missing/out.bin", dir / kResponse);
     },
     [](const fs::path& dir) { Mkdir(dir / "missing"); },
     {kIncoming, kResponse, "missing"}},
};

// What the machine holds at and below each of `names` in the install folder.
std::map<std::string, std::string> Below(Machine& machine, const std::vector<std::string>& names) {
  std::map<std::string, std::string> found;
  const std::string folder = machine.InstallFolder().substr(machine.Root().size());
  for (const auto& [path, content] : machine.Snapshot()) {
    for (const std::string& name : names) {
      const std::string spoiled = folder + name;
      if (path == spoiled || path.starts_with(spoiled + "/")) found[path] = content;
    }
  }
  return found;
}

class ExecutableFileFaultTest : public testing::TestWithParam<FileFaultCase> {};

TEST_P(ExecutableFileFaultTest, RelayingGoesOnAndTheFilesComeBackWithTheFault) {
  const FileFaultCase& c = GetParam();
  ServiceRun run;
  run.LogTo(c.logFile);
  const fs::path install = run.Box().InstallFolder();
  c.spoil(install);
  if (c.permissions && ::access((install / c.spoiled.front()).c_str(), W_OK) == 0)
    GTEST_SKIP() << "this account ignores permissions";
  const auto before = Below(run.Box(), c.spoiled);
  ASSERT_TRUE(run.Start());

  // A miss goes upstream and its answer to the answer endpoint; the hit comes from the cache.
  const Bytes miss = BuildQuery(0x1111, "before.example");
  ASSERT_TRUE(run.Query(miss));
  std::optional<Bytes> answer = run.Answers().Receive(3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, BuildAnswer(miss));
  const Bytes hit = BuildQuery(0x2222, "BEFORE.example");
  ASSERT_TRUE(run.Query(hit));
  answer = run.Answers().Receive(3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, BuildAnswer(hit));  // from the cache, in its own spelling
  EXPECT_EQ(WithoutIds(run.Upstream().QueryBytes()), WithoutIds({miss}));
  // Nothing was written in the spoiled places, nor anything made to make room there.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Below(run.Box(), c.spoiled), before);

  c.repair(install);
  const Bytes after = BuildQuery(0x3333, "after.example");
  ASSERT_TRUE(run.Query(after));
  answer = run.Answers().Receive(3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, BuildAnswer(after));
  const std::vector<Bytes> forwarded = run.Upstream().QueryBytes();
  ASSERT_EQ(forwarded.size(), 2u);

  // The next line and both dumps are written again; the lines lost are lost, and no line is
  // broken.
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<std::string> messages = run.Box().LogMessages();
    return !messages.empty() && messages.back() == "after.example";
  })) << testing::PrintToString(run.Box().LogMessages());
  for (const std::string& message : run.Box().LogMessages())
    EXPECT_FALSE(message.starts_with("BAD LINE")) << message;
  const std::string log = run.Box().LogPath();
  EXPECT_TRUE(WaitUntil([&] {
    return testsupport::ReadFile(log + ".incoming.bin") == Text(forwarded[1]) &&
           testsupport::ReadFile(log + ".response.bin") == Text(BuildAnswer(forwarded[1]));
  }));

  ASSERT_TRUE(run.Program().Signal(SIGTERM));
  EXPECT_EQ(run.Program().Wait(3s), "exit 0");
  EXPECT_EQ(run.Program().Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, ExecutableFileFaultTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FileFaultCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace e2e
