#pragma once
// The service manager's end of NOTIFY_SOCKET, for the executable tests.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

/// The service manager's end of NOTIFY_SOCKET: a datagram socket bound to a path or to an
/// abstract name.
class NotifyReceiver {
 public:
  /// Bound to `name`: a path, or "@" and an abstract name. Bound() tells whether that worked.
  explicit NotifyReceiver(std::string name);
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  /// The value for NOTIFY_SOCKET.
  const std::string& Name() const { return name_; }
  bool Bound() const { return fd_ >= 0; }

  /// Receives until a message holding the line `line` arrives within `timeout`; every message
  /// received on the way is kept in Messages(), and why the wait ended in LastWait().
  bool WaitFor(std::string_view line, std::chrono::milliseconds timeout);
  /// Why the last WaitFor ended ("found", "timed out", ...) and after how long.
  const std::string& LastWait() const { return lastWait_; }
  /// Every message received so far, in order.
  const std::vector<std::string>& Messages() const { return messages_; }
  /// Receives, without waiting, what has arrived so far into Messages().
  void TakeArrived();

 private:
  /// One message that has arrived, kept in Messages(); false when none has.
  bool TakeOne();

  std::string name_;
  int fd_ = -1;
  std::vector<std::string> messages_;
  std::string lastWait_ = "not waited";
};

}  // namespace e2e
