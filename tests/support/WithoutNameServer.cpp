#include "support/WithoutNameServer.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {
namespace {

// The child's exit codes besides 0.
constexpr int kNoNamespace = 2;
constexpr int kCannotReport = 3;

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

std::optional<std::string> RunWithoutNameServer(const std::function<std::string()>& body) {
  char confPath[] = "/tmp/vellomir-resolv-XXXXXX";
  const int confFd = ::mkstemp(confPath);
  if (confFd < 0) return "cannot create a resolv.conf";
  const std::string conf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  const bool written = WriteAll(confFd, conf);
  ::close(confFd);
  int report[2];
  if (!written || ::pipe(report) != 0) {
    ::unlink(confPath);
    return "cannot write a resolv.conf or open a pipe";
  }

  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(confPath, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    ::_exit(WriteAll(report[1], body()) ? 0 : kCannotReport);
  }
  ::close(report[1]);
  std::string failures;
  char chunk[4096];
  for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    failures.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
  ::unlink(confPath);
  if (!waited) return "the child process could not be started or waited for";
  if (!WIFEXITED(status))
    return "the child process died of signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  if (WEXITSTATUS(status) != 0) return "the child process could not report its failures";
  return failures;
}

}  // namespace testsupport
