#include <poll.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "platform/Udp.h"

namespace platform {

struct UdpWaiter::State {
  std::vector<UdpSocket*> sockets;
  std::vector<pollfd> polled;
};

UdpWaiter::UdpWaiter(std::span<UdpSocket* const> sockets) : state_(std::make_unique<State>()) {
  if (sockets.size() > 32) throw std::invalid_argument("UdpWaiter: more than 32 sockets");
  state_->sockets.assign(sockets.begin(), sockets.end());
  state_->polled.resize(sockets.size());
}

UdpWaiter::~UdpWaiter() = default;

std::uint32_t UdpWaiter::Wait(int timeoutMs) {
  auto& polled = state_->polled;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    // Read the handle each time: a socket that was moved into place still counts.
    polled[i].fd = static_cast<int>(state_->sockets[i]->NativeHandle());
    polled[i].events = POLLIN;
    polled[i].revents = 0;
  }
  const int ready =
      ::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeoutMs < 0 ? -1 : timeoutMs);
  // An interrupted or failed wait looks like a time-out; the caller's loop just waits again.
  if (ready <= 0) return 0;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    // POLLERR counts as readable so that ReceiveFrom takes the pending error off the socket;
    // otherwise every later wait would wake at once for it.
    if ((polled[i].revents & (POLLIN | POLLERR)) != 0) mask |= std::uint32_t{1} << i;
  }
  return mask;
}

}  // namespace platform
