#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "platform/Service.h"
#include "platform/SystemTexts.h"

namespace {

namespace fs = std::filesystem;
namespace texts = platform::texts;
using platform::RunServiceApplication;
using platform::Service;
using platform::ServiceControl;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The settings of a unit file, section by section, as "Key=value" lines.
std::map<std::string, std::multiset<std::string>> ParseUnit(const std::string& text) {
  std::map<std::string, std::multiset<std::string>> sections;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line;
    } else {
      sections[section].insert(line);
    }
  }
  return sections;
}

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Each test gets its own machine root and a service that records which events ran.
class ServiceApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("NOTIFY_SOCKET");
    std::string pattern = (fs::temp_directory_path() / "vellomir-service-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    UseRoot(scratch_ / "root");
  }

  void TearDown() override {
    ::unsetenv("VELLOMIR_ROOT");
    ::unsetenv("NOTIFY_SOCKET");
    std::error_code ec;
    for (fs::recursive_directory_iterator it(scratch_, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(scratch_, ec);
  }

  void UseRoot(const fs::path& root) {
    root_ = root;
    ASSERT_EQ(::setenv("VELLOMIR_ROOT", root_.c_str(), 1), 0);
    unit_ = root_ / "etc/systemd/system/Service1.service";
    link_ = root_ / "etc/systemd/system/multi-user.target.wants/Service1.service";
  }

  Outcome Run(const std::vector<std::string>& args) { return Run(service_, args); }

  Outcome Run(Service& service, const std::vector<std::string>& args) {
    Outcome outcome;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    outcome.exitCode = RunServiceApplication(service, args);
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  bool Installed() const { return fs::exists(fs::symlink_status(unit_)); }
  bool Enabled() const { return fs::exists(fs::symlink_status(link_)); }

  fs::path scratch_;
  fs::path root_;
  fs::path unit_;
  fs::path link_;
  std::vector<std::string> events_;
  // Records which events ran.
  Service service_{{
      .onCreate = [this] { events_.push_back("create"); },
      .onExecute = [this] { events_.push_back("execute"); },
      .afterInstall = [this] { events_.push_back("afterInstall"); },
      .afterUninstall = [this] { events_.push_back("afterUninstall"); },
  }};
};

enum class Mode { Service, Install, Uninstall };

struct CommandLineCase {
  std::vector<std::string> args;
  Mode mode;
  bool silent;
};

TEST_F(ServiceApplicationTest, CommandLineChoosesTheMode) {
  const std::vector<CommandLineCase> cases = {
      {{}, Mode::Service, false},
      {{"/SILENT"}, Mode::Service, true},
      {{"/INSTALL"}, Mode::Install, false},
      {{"-install"}, Mode::Install, false},
      {{"/Install", "/Silent"}, Mode::Install, true},
      {{"-sILENT", "x", "-INSTALL"}, Mode::Install, true},
      {{"--install"}, Mode::Service, false},
      {{"//install"}, Mode::Service, false},
      {{"install"}, Mode::Service, false},
      {{"+install", "xuninstall"}, Mode::Service, false},
      {{"/installs"}, Mode::Service, false},
      {{"/install/silent"}, Mode::Service, false},
      {{"x", "/UNINSTALL"}, Mode::Uninstall, false},
      {{"-uninstall", "--silent"}, Mode::Uninstall, false},
      {{"/uninstall", "-Silent"}, Mode::Uninstall, true},
      {{"/UNINSTALL", "/INSTALL"}, Mode::Install, false},
      {{"-install", "-uninstall"}, Mode::Install, false},
  };
  int index = 0;
  for (const CommandLineCase& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    UseRoot(scratch_ / std::to_string(index++));
    events_.clear();
    // An uninstall needs something to remove to show that it succeeded.
    if (c.mode == Mode::Uninstall) {
      fs::create_directories(unit_.parent_path());
      std::ofstream(unit_) << "[Unit]\n";
    }

    const Outcome outcome = Run(c.args);

    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.err, "");
    switch (c.mode) {
      case Mode::Service:
        EXPECT_EQ(events_, (std::vector<std::string>{"create", "execute"}));
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(Installed());
        break;
      case Mode::Install:
        EXPECT_EQ(events_, (std::vector<std::string>{"create", "afterInstall"}));
        EXPECT_EQ(outcome.out, c.silent ? "" : std::string(texts::kInstallOk) + "\n");
        EXPECT_TRUE(Installed());
        break;
      case Mode::Uninstall:
        EXPECT_EQ(events_, (std::vector<std::string>{"create", "afterUninstall"}));
        EXPECT_EQ(outcome.out, c.silent ? "" : std::string(texts::kUninstallOk) + "\n");
        EXPECT_FALSE(Installed());
        break;
    }
  }
}

TEST_F(ServiceApplicationTest, InstallWritesAnEnabledNotifyUnitAndUninstallRemovesIt) {
  const Outcome installed = Run({"/install"});
  ASSERT_EQ(installed.exitCode, 0);
  EXPECT_EQ(installed.err, "");

  using Settings = std::multiset<std::string>;
  const std::map<std::string, Settings> expected = {
      {"[Unit]", Settings{"Description=Vellomir"}},
      {"[Service]", Settings{"Type=notify", "ExecStart=\"" + platform::ExecutablePath() + "\"",
                             "TimeoutStartSec=5000ms"}},
      {"[Install]", Settings{"WantedBy=multi-user.target"}},
  };
  EXPECT_EQ(ParseUnit(ReadFile(unit_)), expected);
  ASSERT_TRUE(fs::is_symlink(link_));
  EXPECT_TRUE(fs::equivalent(link_, unit_)) << "the link must lead to the unit";

  const Outcome removed = Run({"/uninstall"});
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_EQ(removed.err, "");
  EXPECT_EQ(removed.out, std::string(texts::kUninstallOk) + "\n");
  EXPECT_FALSE(Installed());
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(events_,
            (std::vector<std::string>{"create", "afterInstall", "create", "afterUninstall"}));
}

TEST_F(ServiceApplicationTest, WaitHintBecomesTheStartTimeout) {
  Service service({}, {.name = "Other", .displayName = "Andere", .waitHintMs = 1500});
  ASSERT_EQ(RunServiceApplication(service, std::vector<std::string>{"/install", "/silent"}), 0);
  const auto unit = ParseUnit(ReadFile(root_ / "etc/systemd/system/Other.service"));
  EXPECT_EQ(unit.at("[Unit]"), std::multiset<std::string>{"Description=Andere"});
  EXPECT_TRUE(unit.at("[Service]").contains("TimeoutStartSec=1500ms"));
  EXPECT_TRUE(fs::is_symlink(root_ / "etc/systemd/system/multi-user.target.wants/Other.service"));
}

TEST_F(ServiceApplicationTest, SecondInstallFailsEvenSilentlyAndKeepsTheFirstUnit) {
  ASSERT_EQ(Run({"/install"}).exitCode, 0);
  const std::string first = ReadFile(unit_);

  const Outcome again = Run({"/install", "/silent"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, texts::InstallFailed("Vellomir", texts::kServiceExists) + "\n");
  EXPECT_EQ(ReadFile(unit_), first);
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(events_, (std::vector<std::string>{"create", "afterInstall", "create"}));
}

TEST_F(ServiceApplicationTest, AfterInstallThrowingUndoesTheRegistration) {
  Service service({.afterInstall = [] { throw std::runtime_error("kein Registry-Zugriff"); }});
  const Outcome outcome = Run(service, {"-INSTALL"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, texts::InstallFailed("Vellomir", "kein Registry-Zugriff") + "\n");
  EXPECT_FALSE(Installed());
  EXPECT_FALSE(Enabled());
}

TEST_F(ServiceApplicationTest, UninstallFailures) {
  struct Case {
    const char* name;
    bool installFirst;
    bool afterUninstallThrows;
    std::string_view error;
  };
  const Case cases[] = {
      {"not installed", false, false, texts::kServiceDoesNotExist},
      {"AfterUninstall throws", true, true, "Schlüssel fehlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseRoot(scratch_ / c.name);
    events_.clear();
    if (c.installFirst) {
      ASSERT_EQ(Run({"/install"}).exitCode, 0);
    }
    Service throwing({.afterUninstall = [] { throw std::runtime_error("Schlüssel fehlt"); }});

    const Outcome outcome =
        Run(c.afterUninstallThrows ? throwing : service_, {"/uninstall", "/silent"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, texts::UninstallFailed("Vellomir", c.error) + "\n");
    EXPECT_FALSE(Installed()) << "a failing AfterUninstall leaves the service removed";
  }
}

// Install and uninstall alike stop with the general error when the unit folder is out of reach.
class ServiceManagerUnreachableTest : public ServiceApplicationTest {
 protected:
  void ExpectExitCodeOneForInstallAndUninstall(void (*spoil)(const fs::path& root)) {
    const std::vector<std::string> commandLines[] = {{"/install"}, {"/uninstall", "/silent"}};
    int index = 0;
    for (const std::vector<std::string>& args : commandLines) {
      SCOPED_TRACE(args[0]);
      UseRoot(scratch_ / std::to_string(index++));
      spoil(root_);
      events_.clear();

      const Outcome outcome = Run(args);
      EXPECT_EQ(outcome.exitCode, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_TRUE(outcome.err.starts_with(texts::ManagerCannotBeOpened(""))) << outcome.err;
      EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
      EXPECT_EQ(events_, std::vector<std::string>{"create"});
    }
  }
};

TEST_F(ServiceManagerUnreachableTest, RootIsAFile) {
  ExpectExitCodeOneForInstallAndUninstall(
      [](const fs::path& root) { std::ofstream(root) << "not a folder"; });
}

TEST_F(ServiceManagerUnreachableTest, RootIsReadOnly) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes through any permission";
  ExpectExitCodeOneForInstallAndUninstall([](const fs::path& root) {
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
  });
}

TEST_F(ServiceApplicationTest, ExecuteThrowingIsLoggedAndExitsWithOne) {
  struct Case {
    const char* thrown;
    const char* logged;  // the message as the event log takes it: one line
  };
  const Case cases[] = {
      {"Socket-Fehler", "Socket-Fehler"},
      {"Socket-Fehler # 10048\r\nAdresse wird bereits verwendet.",
       "Socket-Fehler # 10048 Adresse wird bereits verwendet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown);
    const std::string thrown = c.thrown;
    Service service({.onExecute = [thrown] { throw std::runtime_error(thrown); }});
    const Outcome outcome = Run(service, {"/silent"});
    EXPECT_EQ(outcome.exitCode, 1) << "systemd marks the unit failed by the exit status";
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Service1: " + texts::ServiceFailed("execute", c.logged) + "\n");
  }
}

// The test's own end of the notification socket.
class NotifySocket {
 public:
  // Bound to `name`: a path, or an abstract name after "@" as NOTIFY_SOCKET writes it.
  explicit NotifySocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      ++length;
    }
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    const timeval patience{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }

  // Reads datagrams until one holds the line `wanted`; false when none comes within the bound.
  bool AwaitLine(const std::string& wanted) {
    for (int datagram = 0; datagram < 16; ++datagram) {
      char buffer[512];
      const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
      if (size < 0) return false;
      std::istringstream lines(std::string(buffer, static_cast<std::size_t>(size)));
      bool found = false;
      for (std::string line; std::getline(lines, line);) {
        received_.push_back(line);
        found = found || line == wanted;
      }
      if (found) return true;
    }
    return false;
  }

  const std::vector<std::string>& Received() const { return received_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> received_;
};

// READY=1 goes out when the run says it serves, not when it begins; a run that fails, by a
// throw or by saying so, exits with 1 whatever it notified.
TEST_F(ServiceApplicationTest, ServiceRunNotifiesReadyWhenStartedAndStopping) {
  struct Case {
    const char* name;
    bool started;
    bool failed;
    bool throws;
    std::vector<std::string> notified;
    int exitCode;
  };
  const Case cases[] = {
      {"started", true, false, false, {"READY=1", "STATUS=Running", "STOPPING=1"}, 0},
      {"never started", false, false, false, {"STOPPING=1"}, 0},
      {"failed before starting", false, true, false, {"STOPPING=1"}, 1},
      {"threw before starting", false, false, true, {"STOPPING=1"}, 1},
      {"failed after starting", true, true, false, {"READY=1", "STATUS=Running", "STOPPING=1"}, 1},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name =
        "@vellomir-notify-" + std::to_string(::getpid()) + "-" + std::to_string(index++);
    NotifySocket socket(name);
    ASSERT_TRUE(socket.Bound());
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    Service service({.onExecute = [&service, &c] {
      // Running is reported before the run begins; it must not reach systemd as ready.
      std::this_thread::sleep_for(20ms);
      if (c.started) service.ReportStarted();
      service.QueueRequest(ServiceControl::Stop);
      service.ProcessRequests();
      if (c.failed) service.ReportRunFailed();
      if (c.throws) throw std::runtime_error("kaputt");
    }});

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunServiceApplication(service, std::vector<std::string>{}), c.exitCode);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(socket.AwaitLine("STOPPING=1"));
    EXPECT_EQ(socket.Received(), c.notified);
  }
}

struct SignalStep {
  int signal;
  const char* answer;
};

struct SignalScript {
  const char* name;
  std::vector<SignalStep> steps;
};

// Real signals to a real service process: a forked child runs the service mode, so the test
// process keeps its own signal handling.
TEST_F(ServiceApplicationTest, SignalsControlARunningService) {
  const SignalScript scripts[] = {
      {"pause, continue, stop",
       {{SIGTSTP, "STATUS=Paused"}, {SIGCONT, "STATUS=Running"}, {SIGTERM, "STOPPING=1"}}},
      {"stop while paused", {{SIGTSTP, "STATUS=Paused"}, {SIGTERM, "STOPPING=1"}}},
      {"interrupt", {{SIGINT, "STOPPING=1"}}},
  };
  for (const SignalScript& script : scripts) {
    SCOPED_TRACE(script.name);
    const std::string path = (scratch_ / "notify").string();
    fs::remove(path);
    NotifySocket socket(path);
    ASSERT_TRUE(socket.Bound());
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Service service({.onExecute = [&service] {
        service.ReportStarted();
        for (int i = 0; i < 1000 && !service.Terminated(); ++i) {
          service.ProcessRequests();
          std::this_thread::sleep_for(10ms);
        }
      }});
      ::_exit(RunServiceApplication(service, std::vector<std::string>{}));
    }

    // Each signal waits for the answer to the one before: a pending SIGCONT discards a pending
    // SIGTSTP and the other way round.
    bool answered = socket.AwaitLine("READY=1");
    EXPECT_TRUE(answered) << "no READY=1";
    for (const SignalStep& step : script.steps) {
      if (!answered) break;
      ASSERT_EQ(::kill(child, step.signal), 0);
      answered = socket.AwaitLine(step.answer);
      EXPECT_TRUE(answered) << "no " << step.answer << " after signal " << step.signal;
    }
    if (!answered) ::kill(child, SIGKILL);

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    int readyLines = 0;
    for (const std::string& line : socket.Received()) readyLines += line == "READY=1" ? 1 : 0;
    EXPECT_EQ(readyLines, 1);
  }
}

}  // namespace
