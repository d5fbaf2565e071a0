// The executable's installation and removal as an administrator runs them: the systemd unit
// and its link, the registry record, the messages, and arguments that are no switches.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ExecutableFixture.h"
#include "platform/SystemTexts.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kZero(1, '\0');
namespace texts = platform::texts;

// A failure text up to its reason: the text for an empty reason without its closing quote.
std::string BeforeTheReason(const std::string& withEmptyReason) {
  return withEmptyReason.substr(0, withEmptyReason.size() - 1);
}

const std::string kInstalled = std::string(texts::kInstallOk) + "\n";
const std::string kUninstalled = std::string(texts::kUninstallOk) + "\n";
const std::string kInstallFailed = BeforeTheReason(texts::InstallFailed("Vellomir", ""));
const std::string kUninstallFailed = BeforeTheReason(texts::UninstallFailed("Vellomir", ""));

std::string UnitPath(const Machine& machine) { return machine.UnitFolder() + "/Service1.service"; }
std::string LinkPath(const Machine& machine) {
  return machine.UnitFolder() + "/multi-user.target.wants/Service1.service";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The unit runs `executable` as a notifying service, is wanted by multi-user.target and is
// enabled by the link; the registry records the executable's folder and the version.
void ExpectInstalled(const Machine& machine, const std::string& execStart,
                     const std::string& folder) {
  const std::vector<std::string> unit = Lines(testsupport::ReadFile(UnitPath(machine)));
  EXPECT_TRUE(HasLine(unit, "[Unit]"));
  EXPECT_TRUE(HasLine(unit, "Description=Vellomir"));
  EXPECT_TRUE(HasLine(unit, "[Service]"));
  EXPECT_TRUE(HasLine(unit, "Type=notify"));
  EXPECT_TRUE(HasLine(unit, "ExecStart=" + execStart)) << testing::PrintToString(unit);
  EXPECT_TRUE(HasLine(unit, "TimeoutStartSec=5000ms") || HasLine(unit, "TimeoutStartSec=5s"))
      << testing::PrintToString(unit);
  EXPECT_TRUE(HasLine(unit, "[Install]"));
  EXPECT_TRUE(HasLine(unit, "WantedBy=multi-user.target"));

  std::error_code ec;
  EXPECT_TRUE(fs::is_symlink(LinkPath(machine), ec));
  EXPECT_EQ(fs::canonical(LinkPath(machine), ec), fs::canonical(UnitPath(machine)));

  EXPECT_EQ(testsupport::ReadFile(machine.ProductKey() + "/RootPath.REG_SZ"),
            "\"" + folder + "/\"" + kZero);
  EXPECT_EQ(testsupport::ReadFile(machine.ProductKey() + "/Version.REG_SZ"), "\"1.03\"" + kZero);
}

struct SwitchCase {
  const char* name;
  std::vector<std::string> install;
  std::vector<std::string> uninstall;
  bool silent;
  friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableInstallTest : public testing::TestWithParam<SwitchCase> {};

TEST_P(ExecutableInstallTest, InstallsThenUninstalls) {
  Machine machine;
  const std::string exe = ExecutablePath();
  const SwitchCase& c = GetParam();

  const Machine::Run install = machine.RunToEnd(c.install);
  EXPECT_EQ(install.end, "exit 0");
  EXPECT_EQ(install.out, c.silent ? "" : kInstalled);
  EXPECT_EQ(install.err, "");
  ExpectInstalled(machine, "\"" + exe + "\"", fs::path(exe).parent_path().string());

  const Machine::Run uninstall = machine.RunToEnd(c.uninstall);
  EXPECT_EQ(uninstall.end, "exit 0");
  EXPECT_EQ(uninstall.out, c.silent ? "" : kUninstalled);
  EXPECT_EQ(uninstall.err, "");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(UnitPath(machine), ec)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(LinkPath(machine), ec)));
  // Nothing else of the maker's was there, so the maker's key goes too.
  EXPECT_FALSE(fs::exists(machine.LocalMachine() + "/Software/Kestrune", ec));
}

INSTANTIATE_TEST_SUITE_P(
    Switches, ExecutableInstallTest,
    testing::Values(
        SwitchCase{"Slash", {"/INSTALL"}, {"/UNINSTALL"}, false},
        SwitchCase{"DashLowerCase", {"-install"}, {"-uninstall"}, false},
        SwitchCase{
            "MixedCaseAfterAnotherArgument", {"extra", "/iNsTaLl"}, {"extra", "-UnInStAlL"}, false},
        SwitchCase{"SilentFirst", {"/SILENT", "/INSTALL"}, {"-silent", "-UNINSTALL"}, true},
        SwitchCase{"SilentLast", {"-install", "/Silent"}, {"/uninstall", "-SILENT"}, true}),
    [](const testing::TestParamInfo<SwitchCase>& param) { return std::string(param.param.name); });

TEST(ExecutableUninstallTest, KeepsTheMakersKeyWhileAnotherProductIsInIt) {
  Machine machine;
  const std::string other = machine.LocalMachine() + "/Software/Kestrune/Other/Setting.REG_SZ";
  testsupport::WriteFile(other, "kept" + kZero);
  ASSERT_EQ(machine.RunToEnd({"/INSTALL", "/SILENT"}).end, "exit 0");

  const Machine::Run uninstall = machine.RunToEnd({"/UNINSTALL"});
  EXPECT_EQ(uninstall.end, "exit 0");
  EXPECT_EQ(uninstall.out, kUninstalled);
  EXPECT_EQ(uninstall.err, "");
  EXPECT_FALSE(fs::exists(machine.ProductKey()));
  EXPECT_EQ(testsupport::ReadFile(other), "kept" + kZero);
}

// A folder where the value's file belongs makes the registry refuse the write, even for root.
TEST(ExecutableInstallRefusedTest, RefusedRegistryWriteUndoesTheRegistration) {
  Machine machine;
  fs::create_directories(machine.ProductKey() + "/RootPath.REG_SZ");

  const Machine::Run install = machine.RunToEnd({"/INSTALL", "/SILENT"});
  EXPECT_EQ(install.end, "exit 0");
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err, kInstallFailed + texts::SettingNotWritten("RootPath") + "\"\n");
  EXPECT_FALSE(fs::exists(UnitPath(machine)));
  EXPECT_FALSE(fs::is_symlink(LinkPath(machine)));
}

// systemd-analyze, where systemd is installed; empty where it is not.
std::string SystemdAnalyze() {
  for (const char* path : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

struct FolderCase {
  const char* name;
  const char* folder;
  const char* execStartFolder;  // as ExecStart spells the folder
  friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableInstallFolderTest : public testing::TestWithParam<FolderCase> {};

// Installed from a folder whose name holds a space or characters systemd might expand: the
// unit must start exactly this executable, which systemd-analyze checks where it is installed.
TEST_P(ExecutableInstallFolderTest, UnitRunsTheExecutableFromItsFolder) {
  const FolderCase& c = GetParam();
  Machine machine;
  const std::string exe = machine.PlaceExecutable(c.folder);
  ASSERT_FALSE(exe.empty());
  const std::string folder = fs::path(exe).parent_path().string();

  Process process({"/INSTALL"}, machine.Environment(), machine.OutputStem(), exe);
  EXPECT_EQ(process.Wait(10s), "exit 0");
  EXPECT_EQ(process.Stdout(), kInstalled);
  EXPECT_EQ(process.Stderr(), "");
  const std::string spelled =
      folder.substr(0, folder.size() - std::string(c.folder).size()) + c.execStartFolder;
  ExpectInstalled(machine, "\"" + spelled + "/vellomir\"", folder);

  const std::string analyze = SystemdAnalyze();
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed; the unit text is checked";
  Process verify({"verify", UnitPath(machine)}, {}, machine.OutputStem(), analyze);
  EXPECT_EQ(verify.Wait(30s), "exit 0") << verify.Stderr();
  EXPECT_EQ(verify.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ExecutableInstallFolderTest,
    testing::Values(FolderCase{"Space", "Program Files", "Program Files"},
                    FolderCase{"Percent", "100% sure", "100%% sure"},
                    FolderCase{"Dollar", "$HOME ${PATH} $", "$HOME ${PATH} $"},
                    FolderCase{"All", "Kestrune 100%$", "Kestrune 100%%$"},
                    FolderCase{"Umlaut", "Dienste für Kestrune", "Dienste für Kestrune"}),
    [](const testing::TestParamInfo<FolderCase>& param) { return std::string(param.param.name); });

struct RefusedFolderCase {
  const char* name;
  std::string folder;
  std::string_view reason;
  friend void PrintTo(const RefusedFolderCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableInstallRefusedFolderTest : public testing::TestWithParam<RefusedFolderCase> {};

// systemd cannot run an executable whose path holds these: the installation is refused before
// anything is written, and says why.
TEST_P(ExecutableInstallRefusedFolderTest, RefusesAndWritesNothing) {
  const RefusedFolderCase& c = GetParam();
  Machine machine;
  const std::string exe = machine.PlaceExecutable(c.folder);
  ASSERT_FALSE(exe.empty());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/INSTALL"}, std::vector<std::string>{"/INSTALL", "/SILENT"}}) {
    Process process(args, machine.Environment(), machine.OutputStem(), exe);
    EXPECT_EQ(process.Wait(10s), "exit 1");
    EXPECT_EQ(process.Stdout(), "");
    EXPECT_EQ(process.Stderr(), kInstallFailed + texts::SystemdCannotStart(c.reason) + "\"\n");
    EXPECT_EQ(machine.Snapshot(), (std::map<std::string, std::string>{}))
        << "no unit, no link, no registry record";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Characters, ExecutableInstallRefusedFolderTest,
    testing::Values(RefusedFolderCase{"DoubleQuote", "say \"hi\"", texts::kPathHasDoubleQuote},
                    RefusedFolderCase{"Backslash", "back\\slash", texts::kPathHasBackslash},
                    RefusedFolderCase{"LineFeed", "two\nlines", texts::kPathHasLineBreak},
                    RefusedFolderCase{"CarriageReturn", "two\rlines", texts::kPathHasLineBreak},
                    RefusedFolderCase{"SingleQuote", "Kestrune's", texts::kPathHasSingleQuote},
                    RefusedFolderCase{"Tab", "tab\there", texts::kPathHasControlCharacter},
                    RefusedFolderCase{"Delete", "del\x7f", texts::kPathHasControlCharacter},
                    RefusedFolderCase{"Latin1Byte", "f\xfcr", texts::kPathNotUtf8},
                    RefusedFolderCase{"Surrogate", "\xed\xa0\x80", texts::kPathNotUtf8}),
    [](const testing::TestParamInfo<RefusedFolderCase>& param) {
      return std::string(param.param.name);
    });

class ExecutableInstallFailureTest : public testing::TestWithParam<bool> {
 protected:
  std::vector<std::string> With(std::string action) const {
    if (GetParam()) return {action, "/SILENT"};
    return {action};
  }
};

TEST_P(ExecutableInstallFailureTest, InstallingTwiceFailsAndChangesNothing) {
  Machine machine;
  ASSERT_EQ(machine.RunToEnd({"/INSTALL"}).end, "exit 0");
  const auto installed = machine.Snapshot();

  const Machine::Run again = machine.RunToEnd(With("/INSTALL"));
  EXPECT_EQ(again.end, "exit 0");
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with(kInstallFailed)) << again.err;
  EXPECT_TRUE(again.err.ends_with("\"\n")) << again.err;
  EXPECT_GT(again.err.size(), kInstallFailed.size() + 2) << "the reason is missing";
  EXPECT_EQ(machine.Snapshot(), installed);
}

TEST_P(ExecutableInstallFailureTest, UninstallingWhatIsNotInstalledFails) {
  Machine machine;
  const Machine::Run run = machine.RunToEnd(With("/UNINSTALL"));
  EXPECT_EQ(run.end, "exit 0");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with(kUninstallFailed)) << run.err;
  EXPECT_TRUE(run.err.ends_with("\"\n")) << run.err;
  EXPECT_GT(run.err.size(), kUninstallFailed.size() + 2) << "the reason is missing";
  std::error_code ec;
  EXPECT_FALSE(fs::exists(UnitPath(machine), ec));
  EXPECT_FALSE(fs::exists(machine.LocalMachine(), ec));
}

INSTANTIATE_TEST_SUITE_P(Messages, ExecutableInstallFailureTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "Silent" : "Shown");
                         });

// An argument that only looks like a switch starts the service: with a record and settings
// that name no upstream, the run writes its banner and its complaint, and installs nothing.
class ExecutableNoSwitchTest : public testing::TestWithParam<const char*> {};

TEST_P(ExecutableNoSwitchTest, RunsTheServiceInstead) {
  Machine machine;
  machine.PlantRootPath();
  machine.WriteSettings({"LogFile=relay.log", "ListenIP=127.0.0.1", "ListenPort=5300",
                         "ForwardDNSQueryToPort=5301", "SendDNSResponseToHost=127.0.0.1",
                         "SendDNSResponseToPort=5302"});

  const Machine::Run run = machine.RunToEnd({GetParam()});
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  std::vector<std::string> expected = Banner("127.0.0.1:5300", ":5301", "127.0.0.1:5302", 0, 60);
  expected.push_back("error in ini file");
  EXPECT_EQ(machine.LogMessages(), expected);
  EXPECT_FALSE(fs::exists(machine.UnitFolder()));
}

INSTANTIATE_TEST_SUITE_P(LookAlikes, ExecutableNoSwitchTest,
                         testing::Values("--install", "install", "//INSTALL", "-installer",
                                         "/ INSTALL", "--uninstall"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           std::string name;
                           for (const char* c = param.param; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name + "_" + std::to_string(param.index);
                         });

TEST(ExecutableNoSwitchWithoutRecordTest, DoubleDashInstallJustFails) {
  Machine machine;
  const auto before = machine.Snapshot();
  const Machine::Run run = machine.RunToEnd({"--install"});
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(machine.Snapshot(), before);
}

}  // namespace
}  // namespace e2e
