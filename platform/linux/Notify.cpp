#include "platform/linux/Notify.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::linuxos {

Notifier::Notifier() {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (variable == nullptr) return;
  const std::string name(variable);
  // systemd only hands out absolute paths and abstract names; anything else is not for us.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return;
  if (name.size() > sizeof(address_.sun_path) - (name[0] == '/' ? 1 : 0)) return;

  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, name.data(), name.size());
  std::size_t length = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    // An abstract name is all the bytes given, a zero byte first and none at the end.
    address_.sun_path[0] = '\0';
  } else {
    ++length;
  }
  addressLength_ = static_cast<socklen_t>(length);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

void Notifier::Send(std::string_view message) const {
  if (fd_ < 0) return;
  // A lost notification only leaves the service manager's view behind; the run goes on.
  (void)::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), addressLength_);
}

}  // namespace platform::linuxos
