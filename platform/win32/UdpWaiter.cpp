// winsock2.h before windows.h, or the old winsock.h declarations clash with it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <stdexcept>
#include <vector>

#include "platform/Udp.h"

namespace platform {

struct UdpWaiter::State {
  std::vector<UdpSocket*> sockets;
};

UdpWaiter::UdpWaiter(std::span<UdpSocket* const> sockets) : state_(std::make_unique<State>()) {
  // 32 result bits, and well inside the FD_SETSIZE of 64 a Windows fd_set holds.
  if (sockets.size() > 32) throw std::invalid_argument("UdpWaiter: more than 32 sockets");
  state_->sockets.assign(sockets.begin(), sockets.end());
}

UdpWaiter::~UdpWaiter() = default;

std::uint32_t UdpWaiter::Wait(int timeoutMs) {
  const auto& sockets = state_->sockets;
  // select refuses three empty sets; an empty waiter just lets the time pass, as poll does.
  if (sockets.empty()) {
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  fd_set readable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  for (const UdpSocket* socket : sockets) {
    // Read the handle each time: a socket that was moved into place still counts.
    const auto native = static_cast<SOCKET>(socket->NativeHandle());
    FD_SET(native, &readable);
    FD_SET(native, &failed);
  }
  timeval patience{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int ready = ::select(0, &readable, nullptr, &failed, timeoutMs < 0 ? nullptr : &patience);
  // A failed wait looks like a time-out; the caller's loop just waits again.
  if (ready <= 0) return 0;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const auto native = static_cast<SOCKET>(sockets[i]->NativeHandle());
    // An error counts as readable so that ReceiveFrom takes it off the socket.
    if (FD_ISSET(native, &readable) || FD_ISSET(native, &failed)) mask |= std::uint32_t{1} << i;
  }
  return mask;
}

}  // namespace platform
