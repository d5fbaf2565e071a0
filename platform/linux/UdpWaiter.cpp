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
  std::vector<int> handles;
  std::vector<bool> readable;    // watched for datagrams
  std::vector<bool> sending;     // watched for room to send
  std::vector<bool> registered;  // in the epoll set
  std::vector<epoll_event> events;
  ~State() {
    if (epoll >= 0) ::close(epoll);
  }
  // Puts the socket at `position` into the epoll set, or takes it out, as it is watched now.
  // epoll reports a pending error (EPOLLERR) whatever the events asked for: a socket watched
  // for datagrams has it reported with EPOLLIN, so that ReceiveFrom takes it off; a socket
  // watched only for sending is in the set only while it is, since an error it cannot read
  // would otherwise wake every later wait at once, until the socket's next send took it.
  void Register(std::size_t position) {
    const bool watched = readable[position] || sending[position];
    int operation = EPOLL_CTL_MOD;
    if (watched != registered[position]) operation = watched ? EPOLL_CTL_ADD : EPOLL_CTL_DEL;
    epoll_event event{};
    event.events = (readable[position] ? EPOLLIN : 0u) | (sending[position] ? EPOLLOUT : 0u);
    event.data.u64 = position;
    if (::epoll_ctl(epoll, operation, handles[position], &event) != 0)
      throw UdpError(errno, "epoll_ctl");
    registered[position] = watched;
  }
};

UdpWaiter::UdpWaiter(std::span<UdpSocket* const> sockets, std::span<UdpSocket* const> sendOnly)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (s.epoll < 0) throw UdpError(errno, "epoll_create1");
  for (UdpSocket* socket : sockets) {
    s.handles.push_back(static_cast<int>(socket->NativeHandle()));
    s.readable.push_back(true);
  }
  for (UdpSocket* socket : sendOnly) {
    s.handles.push_back(static_cast<int>(socket->NativeHandle()));
    s.readable.push_back(false);
  }
  s.sending.assign(s.handles.size(), false);
  s.registered.assign(s.handles.size(), false);
  for (std::size_t i = 0; i < s.handles.size(); ++i) {
    if (s.readable[i]) s.Register(i);
  }
  s.events.resize(s.handles.empty() ? 1 : std::min<std::size_t>(s.handles.size(), 256));
}

UdpWaiter::~UdpWaiter() = default;

void UdpWaiter::WatchSending(std::size_t position, bool on) {
  State& s = *state_;
  if (s.sending.at(position) == on) return;
  s.sending[position] = on;
  s.Register(position);
}

std::size_t UdpWaiter::Wait(int timeoutMs, std::vector<std::size_t>& ready,
                            std::vector<std::size_t>* writable) {
  ready.clear();
  if (writable) writable->clear();
  auto& events = state_->events;
  const int count = ::epoll_wait(state_->epoll, events.data(), static_cast<int>(events.size()),
                                 timeoutMs < 0 ? -1 : timeoutMs);
  // An interrupted or failed wait looks like a time-out; the caller's loop just waits again.
  for (int i = 0; i < count; ++i) {
    const auto position = static_cast<std::size_t>(events[i].data.u64);
    if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && state_->readable[position])
      ready.push_back(position);
    if ((events[i].events & EPOLLOUT) && writable) writable->push_back(position);
  }
  return ready.size();
}

}  // namespace platform
