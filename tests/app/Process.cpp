#include "app/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/TempDir.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ExecutablePath() {
  std::error_code ec;
  const auto path = std::filesystem::canonical(VELLOMIR_EXE, ec);
  return ec ? std::string(VELLOMIR_EXE) : path.string();
}

Process::Process(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, std::string outputStem,
                 std::string executable)
    : stdout_(outputStem + ".stdout"), stderr_(outputStem + ".stderr") {
  std::vector<std::string> argStore{executable};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
  // The sanitizers' settings reach the program under test as they reach this one.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) envStore.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv, envp;
  for (std::string& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : envStore) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  if (::posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
}

bool Process::Signal(int signal) const { return Running() && ::kill(pid_, signal) == 0; }

std::string Process::Wait(std::chrono::milliseconds timeout) {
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

std::string Process::Stdout() const { return testsupport::ReadFile(stdout_); }
std::string Process::Stderr() const { return testsupport::ReadFile(stderr_); }

}  // namespace e2e
