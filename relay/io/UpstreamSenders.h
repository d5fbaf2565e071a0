#pragma once
// The upstreams' senders in order of preference, and one numbering of all their sockets.

#include <cstddef>
#include <vector>

#include "relay/forward/DatagramOutput.h"
#include "relay/io/UdpSender.h"

namespace relay {

/// The senders of the upstreams, in the order of the settings, whose sockets are numbered one
/// after another from 0: the first sender's, then the second's, and so on. The senders must
/// outlive it, and their socket counts must not change.
class UpstreamSenders {
 public:
  /// Where a socket of the numbering is: its sender's place and its number in that sender.
  struct Place {
    std::size_t upstream = 0;
    std::size_t socket = 0;
  };

  /// The senders given, at least one.
  explicit UpstreamSenders(std::vector<UdpSender*> senders);
  /// One sender.
  explicit UpstreamSenders(UdpSender& sender) : UpstreamSenders(std::vector{&sender}) {}

  std::size_t Count() const { return senders_.size(); }
  UdpSender& Sender(std::size_t upstream) const { return *senders_[upstream]; }
  /// The sockets of all senders together.
  std::size_t SocketCount() const { return first_.back(); }
  /// The sockets of sender number `upstream`, in the numbering.
  SocketRange SocketsOf(std::size_t upstream) const {
    return {first_[upstream], first_[upstream + 1] - first_[upstream]};
  }
  /// Where socket number `socket` (below SocketCount()) is. A short walk: there are at most
  /// kMaxUpstreams senders, and with one sender it is a single comparison.
  Place Locate(std::size_t socket) const {
    std::size_t upstream = 0;
    while (socket >= first_[upstream + 1]) ++upstream;
    return {upstream, socket - first_[upstream]};
  }
  /// Socket number `socket` of the numbering; its sender must be active.
  platform::UdpSocket& Socket(std::size_t socket) const {
    const Place place = Locate(socket);
    return senders_[place.upstream]->Socket(place.socket);
  }

 private:
  std::vector<UdpSender*> senders_;
  std::vector<std::size_t> first_;  ///< each sender's first socket, and the total last
};

}  // namespace relay
