#include "app/NotifyReceiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

namespace e2e {

using Clock = std::chrono::steady_clock;

NotifyReceiver::NotifyReceiver(std::string name) : name_(std::move(name)) {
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

NotifyReceiver::~NotifyReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

bool NotifyReceiver::WaitFor(std::string_view line, std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const auto end = start + timeout;
  const auto ended = [&](const std::string& why) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    lastWait_ = why + " after " + std::to_string(waited.count()) + " ms of " +
                std::to_string(timeout.count()) + " ms";
    return why == "found";
  };
  for (int count = 0; count < 1000; ++count) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return ended("timed out");
    pollfd waiting{fd_, POLLIN, 0};
    const int polled = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (polled < 0) return ended(std::string("poll failed: ") + std::strerror(errno));
    if (polled == 0) return ended("timed out");
    if (!TakeOne()) continue;
    std::istringstream lines(messages_.back());
    for (std::string each; std::getline(lines, each);) {
      if (each == line) return ended("found");
    }
  }
  return ended("gave up after 1000 messages");
}

void NotifyReceiver::TakeArrived() {
  for (int count = 0; count < 1000 && TakeOne(); ++count) {
  }
}

bool NotifyReceiver::TakeOne() {
  std::string message(4096, '\0');
  const ssize_t got = ::recv(fd_, message.data(), message.size(), MSG_DONTWAIT);
  if (got < 0) return false;
  message.resize(static_cast<std::size_t>(got));
  messages_.push_back(message);
  return true;
}

}  // namespace e2e
