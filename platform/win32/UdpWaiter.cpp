// A set as large as the relay's upstream pool and its other sockets; must come before the
// Winsock header, which sizes fd_set by it.
#define FD_SETSIZE 2048
// winsock2.h before windows.h, or the old winsock.h declarations clash with it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "platform/Udp.h"

namespace platform {

struct UdpWaiter::State {
  std::vector<SOCKET> sockets;
  std::unordered_map<SOCKET, std::size_t> positions;
  fd_set readable;
  fd_set failed;
  std::vector<std::size_t> scratch;
};

UdpWaiter::UdpWaiter(std::span<UdpSocket* const> sockets) : state_(std::make_unique<State>()) {
  if (sockets.size() > FD_SETSIZE) throw std::invalid_argument("UdpWaiter: too many sockets");
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const auto native = static_cast<SOCKET>(sockets[i]->NativeHandle());
    state_->sockets.push_back(native);
    state_->positions.emplace(native, i);
  }
}

UdpWaiter::~UdpWaiter() = default;

std::size_t UdpWaiter::Wait(int timeoutMs, std::vector<std::size_t>& ready) {
  ready.clear();
  State& s = *state_;
  // select refuses three empty sets; an empty waiter just lets the time pass, as poll does.
  if (s.sockets.empty()) {
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  // Filled directly: FD_SET scans the set for duplicates, which would make this quadratic.
  s.readable.fd_count = 0;
  for (SOCKET native : s.sockets) s.readable.fd_array[s.readable.fd_count++] = native;
  s.failed = s.readable;
  timeval patience{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int count =
      ::select(0, &s.readable, nullptr, &s.failed, timeoutMs < 0 ? nullptr : &patience);
  // A failed wait looks like a time-out; the caller's loop just waits again.
  if (count <= 0) return 0;
  // select leaves only the ready sockets in each set. An error counts as readable so that
  // ReceiveFrom takes it off the socket.
  for (const fd_set* set : {&s.readable, &s.failed}) {
    for (u_int i = 0; i < set->fd_count; ++i) {
      const auto found = s.positions.find(set->fd_array[i]);
      if (found == s.positions.end()) continue;
      if (set == &s.failed && FD_ISSET(set->fd_array[i], &s.readable)) continue;
      ready.push_back(found->second);
    }
  }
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
