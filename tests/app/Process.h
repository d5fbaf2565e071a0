#pragma once
// The program under test as the service manager starts it, for the executable tests.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

/// The executable under test, with every symbolic link resolved (as /proc/self/exe shows it).
std::string ExecutablePath();

/// The program, started as the service manager starts it: the given arguments, only the given
/// environment, stdin from /dev/null, stdout and stderr into files. Killed when left running.
class Process {
 public:
  /// Starts `executable` with `args` and `env` (the sanitizers' settings added as this process
  /// has them), its output into `outputStem`.stdout and .stderr; Started() tells whether it did.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          std::string outputStem, std::string executable = ExecutablePath());
  /// Kills the program when it still runs and waits (bounded) for its end.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Running() const { return pid_ > 0 && !status_; }
  /// The program's process ID; -1 when it did not start.
  pid_t Pid() const { return pid_; }
  /// Sends `signal` while the program runs; true when it was sent.
  bool Signal(int signal) const;

  /// How the program ended within `timeout`: "exit N", "signal N", or "running".
  std::string Wait(std::chrono::milliseconds timeout);

  /// What the program wrote to stdout so far.
  std::string Stdout() const;
  /// What the program wrote to stderr so far.
  std::string Stderr() const;

 private:
  std::string stdout_;
  std::string stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace e2e
