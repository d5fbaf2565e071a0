#pragma once
// The service manager's notification socket: systemd's sd_notify datagrams, spoken directly.

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

namespace platform::linuxos {

/// A sender to the socket NOTIFY_SOCKET names when the object is made; without a usable name
/// it sends nothing.
class Notifier {
 public:
  /// A sender to the socket NOTIFY_SOCKET names: a path, or an abstract name after "@".
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Sends `message` ("KEY=value" lines) as one datagram; failures are ignored.
  void Send(std::string_view message) const;

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
};

}  // namespace platform::linuxos
