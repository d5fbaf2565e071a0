#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/Udp.h"

namespace platform {

// epoll rather than poll: the relay waits on a thousand upstream sockets at once, and epoll's
// cost follows the sockets that are ready, not the sockets watched.
struct UdpWaiter::State {
  int epoll = -1;
  std::vector<epoll_event> events;
  std::vector<std::size_t> scratch;
  ~State() {
    if (epoll >= 0) ::close(epoll);
  }
};

UdpWaiter::UdpWaiter(std::span<UdpSocket* const> sockets) : state_(std::make_unique<State>()) {
  state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (state_->epoll < 0) throw UdpError(errno, "epoll_create1");
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // POLLERR is reported with EPOLLIN so that ReceiveFrom takes the pending error off the
    // socket; otherwise every later wait would wake at once for it.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, static_cast<int>(sockets[i]->NativeHandle()),
                    &event) != 0) {
      throw UdpError(errno, "epoll_ctl");
    }
  }
  state_->events.resize(sockets.empty() ? 1 : std::min<std::size_t>(sockets.size(), 256));
}

UdpWaiter::~UdpWaiter() = default;

std::size_t UdpWaiter::Wait(int timeoutMs, std::vector<std::size_t>& ready) {
  ready.clear();
  auto& events = state_->events;
  const int count = ::epoll_wait(state_->epoll, events.data(), static_cast<int>(events.size()),
                                 timeoutMs < 0 ? -1 : timeoutMs);
  // An interrupted or failed wait looks like a time-out; the caller's loop just waits again.
  for (int i = 0; i < count; ++i) ready.push_back(static_cast<std::size_t>(events[i].data.u64));
  return ready.size();
}

std::uint32_t UdpWaiter::Wait(int timeoutMs) {
  Wait(timeoutMs, state_->scratch);
  std::uint32_t mask = 0;
  for (std::size_t i : state_->scratch)
    if (i < 32) mask |= std::uint32_t{1} << i;
  return mask;
}

}  // namespace platform
