#include "relay/SocketPool.h"

#include <utility>

namespace relay {

void SocketPool::Open() {
  if (IsOpen()) return;
  if (size_ > 1) platform::AllowOpenSockets(size_);
  std::vector<platform::UdpSocket> sockets(size_);
  if (size_ > 1) {
    for (platform::UdpSocket& socket : sockets) socket.Bind({0, 0});
  }
  sockets_ = std::move(sockets);
}

}  // namespace relay
