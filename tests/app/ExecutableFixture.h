#pragma once
// What the executable tests run the real program with: a machine folder of its own (registry,
// unit folder, install folder) given as VELLOMIR_ROOT, the program started the way the service
// manager starts it, a notification socket, a fake upstream resolver and an answer endpoint on
// loopback. Every wait here is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/DnsMessages.h"
#include "support/TempDir.h"
#include "support/Utf16.h"

namespace e2e {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using testsupport::BuildQuery;
using testsupport::kClassIn;
using testsupport::kTypeA;
using testsupport::kTypeAAAA;
using testsupport::WaitUntil;
using testsupport::WithId;
using testsupport::WithoutId;
using testsupport::WithoutIds;

/// How a settings file is saved.
enum class SettingsForm { Utf8, Utf8WithMark, Utf16 };

/// The registry path of the product's key, below HKEY_LOCAL_MACHINE.
inline constexpr const char* kProductKeyFolder = "Software/Kestrune/Vellomir";
/// The rule that opens the banner.
inline constexpr const char* kRule = "-------------------------------------------";

/// The executable under test, with every symbolic link resolved (as /proc/self/exe shows it).
inline std::string ExecutablePath() {
  std::error_code ec;
  const auto path = std::filesystem::canonical(VELLOMIR_EXE, ec);
  return ec ? std::string(VELLOMIR_EXE) : path.string();
}

/// The answer a resolver gives to `query`: its question and one address record 192.0.2.`host`.
inline Bytes BuildAnswer(const Bytes& query, std::uint8_t host = 1) {
  Bytes a = query;
  a[2] = 0x81;
  a[3] = 0x80;
  a[7] = 1;  // one answer record
  const Bytes record = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, host};
  a.insert(a.end(), record.begin(), record.end());
  return a;
}

/// Whether some UDP socket is bound to 127.0.0.1:`port` or to all addresses on `port`, as the
/// kernel lists them; looking does not take the port away from anybody.
inline bool UdpPortBound(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column titles
  for (int row = 0; row < 100000 && std::getline(table, line); ++row) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string address = local.substr(0, colon);
    const unsigned long bound = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (bound == port && (address == "0100007F" || address == "00000000")) return true;
  }
  return false;
}

/// A UDP socket on 127.0.0.1 with a port the system picked.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UdpPeer() { Close(); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  /// The port; 0 when the socket could not be made.
  std::uint16_t Port() const { return port_; }

  bool SendTo(std::uint16_t port, const Bytes& bytes) const {
    const sockaddr_in to = Loopback(port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  }

  /// The next datagram within `timeout` (an empty one counts), or none.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout,
                               std::uint16_t* sourcePort = nullptr) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    if (sourcePort != nullptr) *sourcePort = ntohs(from.sin_port);
    return buffer;
  }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// A port on 127.0.0.1 that was free a moment ago, for the relay to listen on.
inline std::uint16_t FreePort() { return UdpPeer().Port(); }

/// An upstream resolver on loopback: answers every query with BuildAnswer unless silent, and
/// keeps what it received.
class FakeUpstream {
 public:
  explicit FakeUpstream(bool silent = false) : silent_(silent) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeUpstream() {
    stop_ = true;
    thread_.join();
  }
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t Port() const { return socket_.Port(); }
  std::vector<Bytes> Queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  void Serve() {
    // Bounded so that a test that forgets its upstream does not keep a thread forever.
    const auto end = Clock::now() + 120s;
    while (!stop_ && Clock::now() < end) {
      std::uint16_t source = 0;
      const std::optional<Bytes> query = socket_.Receive(20ms, &source);
      if (!query || query->size() < 12) continue;
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(*query);
      }
      if (!silent_) socket_.SendTo(source, BuildAnswer(*query));
    }
  }

  const bool silent_;
  UdpPeer socket_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Bytes> queries_;
  std::thread thread_;
};

/// The service manager's end of NOTIFY_SOCKET: a datagram socket bound to a path or to an
/// abstract name.
class NotifyReceiver {
 public:
  /// Bound to `name`: a path, or "@" and an abstract name.
  explicit NotifyReceiver(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name_.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (name_[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      ++length;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifyReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  /// The value for NOTIFY_SOCKET.
  const std::string& Name() const { return name_; }
  bool Bound() const { return fd_ >= 0; }

  /// Receives until a message holding the line `line` arrives within `timeout`; every message
  /// received on the way is kept in Messages().
  bool WaitFor(std::string_view line, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (int count = 0; count < 1000; ++count) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) != 1) return false;
      std::string message(4096, '\0');
      const ssize_t got = ::recv(fd_, message.data(), message.size(), MSG_DONTWAIT);
      if (got < 0) continue;
      message.resize(static_cast<std::size_t>(got));
      messages_.push_back(message);
      std::istringstream lines(message);
      for (std::string each; std::getline(lines, each);) {
        if (each == line) return true;
      }
    }
    return false;
  }
  const std::vector<std::string>& Messages() const { return messages_; }
  /// Receives, without waiting, what has arrived so far into Messages().
  void TakeArrived() {
    for (int count = 0; count < 1000; ++count) {
      std::string message(4096, '\0');
      const ssize_t got = ::recv(fd_, message.data(), message.size(), MSG_DONTWAIT);
      if (got < 0) return;
      message.resize(static_cast<std::size_t>(got));
      messages_.push_back(message);
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

/// The program, started as the service manager starts it: the given arguments, only the given
/// environment, stdin from /dev/null, stdout and stderr into files. Killed when left running.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          std::string outputStem, std::string executable = ExecutablePath())
      : stdout_(outputStem + ".stdout"), stderr_(outputStem + ".stderr") {
    std::vector<std::string> argStore{executable};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
    // The sanitizers' settings reach the program under test as they reach this one.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                             "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name))
        envStore.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> argv, envp;
    for (std::string& arg : argStore) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : envStore) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&files, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : {SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGUSR1, SIGPIPE})
      sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
  }
  ~Process() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Running() const { return pid_ > 0 && !status_; }
  bool Signal(int signal) const { return Running() && ::kill(pid_, signal) == 0; }

  /// How the program ended within `timeout`: "exit N", "signal N", or "running".
  std::string Wait(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Running()) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (done < 0 && errno != EINTR) return "lost";
      if (Clock::now() >= end) return "running";
      std::this_thread::sleep_for(2ms);
    }
    if (!status_) return "not started";
    if (WIFEXITED(*status_)) return "exit " + std::to_string(WEXITSTATUS(*status_));
    if (WIFSIGNALED(*status_)) return "signal " + std::to_string(WTERMSIG(*status_));
    return "stopped";
  }

  std::string Stdout() const { return testsupport::ReadFile(stdout_); }
  std::string Stderr() const { return testsupport::ReadFile(stderr_); }

 private:
  std::string stdout_;
  std::string stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// A machine of its own: VELLOMIR_ROOT with the registry and the unit folder, an install
/// folder for the settings and the log, and a scratch folder for what the test keeps outside.
class Machine {
 public:
  Machine() {
    std::filesystem::create_directories(Root());
    std::filesystem::create_directories(scratch_ / "out");
  }

  const std::string& Root() const { return root_; }
  /// Where the settings and the log live; ends with "/".
  std::string InstallFolder() const { return root_ + "/opt/vellomir/"; }
  std::string LocalMachine() const { return root_ + "/etc/registry/HKEY_LOCAL_MACHINE"; }
  std::string ProductKey() const { return LocalMachine() + "/" + kProductKeyFolder; }
  std::string UnitFolder() const { return root_ + "/etc/systemd/system"; }
  /// The value of LogFile, relative to the install folder.
  const std::string& LogName() const { return logName_; }
  void SetLogName(std::string name) { logName_ = std::move(name); }
  std::string LogPath() const { return InstallFolder() + logName_; }

  /// Writes the value file NAME.TYPE of the product's key with exactly `bytes`.
  void PlantValue(const std::string& fileName, const std::string& bytes) const {
    testsupport::WriteFile(ProductKey() + "/" + fileName, bytes);
  }
  /// Records the install folder as the service's root, quoted, as the installation does.
  void PlantRootPath() const {
    PlantValue("RootPath.REG_SZ", "\"" + InstallFolder() + "\"" + std::string(1, '\0'));
  }
  /// Writes Vellomir.ini with an [Options] section holding `options` ("Key=Value" lines).
  void WriteSettings(const std::vector<std::string>& options,
                     SettingsForm form = SettingsForm::Utf8) const {
    std::string text = form == SettingsForm::Utf8WithMark ? "\xEF\xBB\xBF" : "";
    text += "[Options]\r\n";
    for (const std::string& option : options) text += option + "\r\n";
    if (form == SettingsForm::Utf16) text = testsupport::Utf16(text);
    testsupport::WriteFile(InstallFolder() + "Vellomir.ini", text);
  }

  /// The environment the service manager gives: the machine, the C locale, and NOTIFY_SOCKET
  /// when `notify` is not empty.
  std::map<std::string, std::string> Environment(const std::string& notify = {}) const {
    std::map<std::string, std::string> env{{"VELLOMIR_ROOT", root_}, {"LC_ALL", "C"}};
    if (!notify.empty()) env["NOTIFY_SOCKET"] = notify;
    return env;
  }
  /// A stem for the next process's output files, outside the machine folder.
  std::string OutputStem() { return scratch_ / ("out/run" + std::to_string(++runs_)); }
  /// A path for a notification socket, outside the machine folder.
  std::string NotifyPath() const { return scratch_ / "notify"; }
  /// The executable under test placed in the folder `name`, outside the machine folder (a hard
  /// link where the file system allows, else a copy); gives its path, empty on failure.
  std::string PlaceExecutable(const std::string& name) const {
    const std::filesystem::path folder = scratch_ / ("bin/" + name);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path copy = folder / "vellomir";
    std::filesystem::create_hard_link(ExecutablePath(), copy, ec);
    if (ec && !std::filesystem::copy_file(ExecutablePath(), copy, ec)) return {};
    return copy.string();
  }

  /// Runs the program to its end (bounded by `timeout`) with a notification socket of its
  /// own; gives how it ended and what it notified.
  struct Run {
    std::string end;
    std::string out;
    std::string err;
    std::vector<std::string> notified;
  };
  Run RunToEnd(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s) {
    const std::string notifyPath = scratch_ / ("notify-run" + std::to_string(runs_ + 1));
    NotifyReceiver notify(notifyPath);
    Process process(args, Environment(notify.Bound() ? notifyPath : std::string()), OutputStem());
    Run run;
    run.end = process.Wait(timeout);
    run.out = process.Stdout();
    run.err = process.Stderr();
    // The program has ended: whatever it sent is waiting in the socket.
    notify.TakeArrived();
    run.notified = notify.Messages();
    return run;
  }

  /// Every file and folder below the root with its content ("" for folders, the target for
  /// links), to compare before and after a run.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(root_, ec);
    for (int count = 0;
         !ec && it != std::filesystem::recursive_directory_iterator() && count < 10000;
         it.increment(ec), ++count) {
      const std::string name = it->path().string().substr(root_.size());
      std::error_code typeError;
      if (it->is_symlink(typeError)) {
        entries[name] = "-> " + std::filesystem::read_symlink(it->path(), typeError).string();
      } else if (it->is_regular_file(typeError)) {
        entries[name] = testsupport::ReadFile(it->path().string());
      } else {
        entries[name] = "";
      }
    }
    return entries;
  }

  /// The messages of the log's lines, each checked to be "DATE TIME message" ending with CR LF
  /// (the C locale's date and time); a line that is not is kept whole behind "BAD LINE: ".
  std::vector<std::string> LogMessages() const {
    static const std::regex kLine(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
    const std::string text = testsupport::ReadFile(LogPath());
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find("\r\n", start);
      const std::string line =
          text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::smatch match;
      if (end != std::string::npos && line.find('\n') == std::string::npos &&
          std::regex_match(line, match, kLine)) {
        messages.push_back(match[1]);
      } else {
        messages.push_back("BAD LINE: " + line);
      }
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return messages;
  }

 private:
  testsupport::TempDir scratch_;
  std::string root_ = scratch_ / "machine";
  std::string logName_ = "relay.log";
  int runs_ = 0;
};

/// The banner a run writes before it relays.
inline std::vector<std::string> Banner(const std::string& listen, const std::string& forward,
                                       const std::string& answer, int discardSize,
                                       int cleanSeconds) {
  return {kRule,
          "Vellomir v1.03",
          "Listen on " + listen,
          "Forward from " + forward + " to " + answer,
          "Discard entry list = " + std::to_string(discardSize),
          "Cleanup discard entry list after " + std::to_string(cleanSeconds) + " seconds"};
}

/// A service run on loopback: the machine with its settings, the fake upstream, the answer
/// endpoint and the notification socket; Start() runs the program and waits until it listens.
class ServiceRun {
 public:
  explicit ServiceRun(int cleanSeconds = 60, bool silentUpstream = false,
                      bool abstractNotify = false)
      : upstream_(silentUpstream),
        notify_(abstractNotify ? "@vellomir-test-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(Clock::now().time_since_epoch().count())
                               : machine_.NotifyPath()),
        listenPort_(FreePort()),
        cleanSeconds_(cleanSeconds) {
    machine_.PlantRootPath();
    WriteSettings();
  }

  /// Starts the program; true once it reported ready, its listening port bound by then.
  bool Start() {
    if (!notify_.Bound() || upstream_.Port() == 0 || answers_.Port() == 0) return false;
    // The port was free when it was picked, but another program (a relay of a test running
    // beside this one opens a thousand sockets on ports of the system's choosing) may take it
    // before this one binds it: then the run ends at once, and it is tried on another port.
    std::error_code ignored;
    const bool planted =
        std::filesystem::exists(std::filesystem::symlink_status(machine_.LogPath(), ignored));
    for (int attempt = 0;; ++attempt) {
      process_.emplace(std::vector<std::string>{}, machine_.Environment(notify_.Name()),
                       machine_.OutputStem());
      if (notify_.WaitFor("READY=1", 5s)) break;
      const bool portTaken = process_->Wait(1s) == "exit 1" &&
                             process_->Stderr().find("bereits benutzt") != std::string::npos;
      if (!portTaken || attempt == 2) return false;
      // Only a log the run wrote: what stood there before is the test's own.
      if (!planted) std::filesystem::remove(machine_.LogPath(), ignored);
      listenPort_ = FreePort();
      WriteSettings();
    }
    // Looked at once, not waited for: READY=1 promises a port that is bound already.
    const bool listening = UdpPortBound(listenPort_);
    listeningSince_ = Clock::now();
    return listening;
  }

  /// Settings saved in `form` (before Start).
  void SaveSettingsAs(SettingsForm form) {
    form_ = form;
    WriteSettings();
  }
  /// LogFile set to `name`, relative to the install folder (before Start).
  void LogTo(std::string name) {
    machine_.SetLogName(std::move(name));
    WriteSettings();
  }

  /// Sends `query` to the relay from the client socket.
  bool Query(const Bytes& query) { return client_.SendTo(listenPort_, query); }

  std::vector<std::string> ExpectedBanner() const {
    const std::string loop = "127.0.0.1:";
    return Banner(loop + std::to_string(listenPort_), loop + std::to_string(upstream_.Port()),
                  loop + std::to_string(answers_.Port()), 100, cleanSeconds_);
  }
  /// The log's messages after the banner.
  std::vector<std::string> Relayed() const {
    std::vector<std::string> messages = machine_.LogMessages();
    const std::size_t banner = ExpectedBanner().size();
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(banner, messages.size())));
    return messages;
  }
  /// Waits until the log holds `count` messages after the banner.
  bool WaitForRelayed(std::size_t count) {
    return WaitUntil([&] { return Relayed().size() >= count; }, 3s);
  }

  Machine& Box() { return machine_; }
  FakeUpstream& Upstream() { return upstream_; }
  UdpPeer& Answers() { return answers_; }
  UdpPeer& Client() { return client_; }
  NotifyReceiver& Notify() { return notify_; }
  Process& Program() { return *process_; }
  std::uint16_t ListenPort() const { return listenPort_; }
  /// When the listening port was first seen bound: the service's seconds count from here.
  Clock::time_point ListeningSince() const { return listeningSince_; }

 private:
  void WriteSettings() {
    machine_.WriteSettings(
        {"LogFile=" + machine_.LogName(), "Debug=true", "ListenIP=127.0.0.1",
         "ListenPort=" + std::to_string(listenPort_), "ForwardDNSQueryToHost=127.0.0.1",
         "ForwardDNSQueryToPort=" + std::to_string(upstream_.Port()),
         "SendDNSResponseToHost=127.0.0.1",
         "SendDNSResponseToPort=" + std::to_string(answers_.Port()), "DiscardLogSize=100",
         "DiscardLogCleanSeconds=" + std::to_string(cleanSeconds_)},
        form_);
  }

  Machine machine_;
  FakeUpstream upstream_;
  UdpPeer answers_;
  UdpPeer client_;
  NotifyReceiver notify_;
  std::uint16_t listenPort_;
  int cleanSeconds_;
  SettingsForm form_ = SettingsForm::Utf8;
  std::optional<Process> process_;
  Clock::time_point listeningSince_;
};

}  // namespace e2e
