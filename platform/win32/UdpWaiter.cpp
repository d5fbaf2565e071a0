// A set as large as the relay's upstream pools and its other sockets: eight upstreams of 256
// sockets each, and the listener's, the answer client's and the wake socket. Must come before
// the Winsock header, which sizes fd_set by it.
#define FD_SETSIZE 4096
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
  std::vector<bool> readable;  // watched for datagrams
  std::vector<bool> sending;   // watched for room to send
  std::unordered_map<SOCKET, std::size_t> positions;
  fd_set read;
  fd_set write;
  fd_set failed;
};

UdpWaiter::UdpWaiter(std::span<UdpSocket* const> sockets, std::span<UdpSocket* const> sendOnly)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (sockets.size() + sendOnly.size() > FD_SETSIZE)
    throw std::invalid_argument("UdpWaiter: too many sockets");
  for (auto group : {sockets, sendOnly}) {
    for (UdpSocket* socket : group) {
      const auto native = static_cast<SOCKET>(socket->NativeHandle());
      s.positions.emplace(native, s.sockets.size());
      s.sockets.push_back(native);
      s.readable.push_back(group.data() == sockets.data());
    }
  }
  s.sending.assign(s.sockets.size(), false);
}

UdpWaiter::~UdpWaiter() = default;

void UdpWaiter::WatchSending(std::size_t position, bool on) { state_->sending.at(position) = on; }

std::size_t UdpWaiter::Wait(int timeoutMs, std::vector<std::size_t>& ready,
                            std::vector<std::size_t>* writable) {
  ready.clear();
  if (writable) writable->clear();
  State& s = *state_;
  // Filled directly: FD_SET scans the set for duplicates, which would make this quadratic.
  s.read.fd_count = 0;
  s.write.fd_count = 0;
  for (std::size_t i = 0; i < s.sockets.size(); ++i) {
    if (s.readable[i]) s.read.fd_array[s.read.fd_count++] = s.sockets[i];
    if (s.sending[i]) s.write.fd_array[s.write.fd_count++] = s.sockets[i];
  }
  s.failed = s.read;
  // select refuses three empty sets; an empty wait just lets the time pass, as poll does.
  if (s.read.fd_count == 0 && s.write.fd_count == 0) {
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  timeval patience{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int count =
      ::select(0, s.read.fd_count ? &s.read : nullptr, s.write.fd_count ? &s.write : nullptr,
               s.failed.fd_count ? &s.failed : nullptr, timeoutMs < 0 ? nullptr : &patience);
  // A failed wait looks like a time-out; the caller's loop just waits again.
  if (count <= 0) return 0;
  // select leaves only the ready sockets in each set. An error counts as readable so that
  // ReceiveFrom takes it off the socket.
  auto positionOf = [&](SOCKET native) {
    const auto found = s.positions.find(native);
    return found == s.positions.end() ? s.sockets.size() : found->second;
  };
  for (u_int i = 0; i < s.read.fd_count; ++i) {
    if (const std::size_t p = positionOf(s.read.fd_array[i]); p < s.sockets.size())
      ready.push_back(p);
  }
  for (u_int i = 0; i < s.failed.fd_count; ++i) {
    if (FD_ISSET(s.failed.fd_array[i], &s.read)) continue;
    if (const std::size_t p = positionOf(s.failed.fd_array[i]); p < s.sockets.size())
      ready.push_back(p);
  }
  for (u_int i = 0; writable && i < s.write.fd_count; ++i) {
    if (const std::size_t p = positionOf(s.write.fd_array[i]); p < s.sockets.size())
      writable->push_back(p);
  }
  return ready.size();
}

}  // namespace platform
