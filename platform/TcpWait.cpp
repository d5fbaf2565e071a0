// One wait over several TCP sockets (and a wake socket), on both systems: the backend gives the
// system's poll call and its entries (SocketBackend.h).

#include <vector>

#include "platform/SocketBackend.h"
#include "platform/Tcp.h"

namespace platform {

// `wake`, when given, takes the last place of the wait.
std::size_t WaitForTcp(std::span<TcpWatch> watches, std::chrono::milliseconds timeout,
                       UdpSocket* wake, bool* woken) {
  bool unread = false;
  if (woken == nullptr) woken = &unread;
  // Value-initialized: every entry's revents starts at 0.
  std::vector<PollEntry> polls(watches.size() + (wake != nullptr ? 1 : 0));
  for (std::size_t i = 0; i < watches.size(); ++i) {
    polls[i].fd = NativeSocket(watches[i].socket->NativeHandle());
    polls[i].events =
        static_cast<short>((watches[i].read ? kPollRead : 0) | (watches[i].write ? kPollWrite : 0));
    watches[i].ready = false;
  }
  if (wake != nullptr) {
    polls.back().fd = NativeSocket(wake->NativeHandle());
    polls.back().events = kPollRead;
    *woken = false;
  }
  // Nothing ready, or the wait was interrupted: every socket stays not ready.
  if (PollSockets(polls, timeout) == 0) return 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    watches[i].ready = polls[i].revents != 0;
    if (watches[i].ready) ++count;
  }
  if (wake != nullptr) *woken = polls.back().revents != 0;
  return count;
}

}  // namespace platform
