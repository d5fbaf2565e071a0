#pragma once
// The upstreams' clients in order of preference, and one numbering of all their sockets.

#include <cstddef>
#include <vector>

#include "relay/forward/DatagramOutput.h"
#include "relay/io/UdpClient.h"

namespace relay {

/// The clients of the upstreams, in the order of the settings, whose sockets are numbered one
/// after another from 0: the first client's, then the second's, and so on. The clients must
/// outlive it, and their socket counts must not change.
class UpstreamClients {
 public:
  /// Where a socket of the numbering is: its client's place and its number in that client.
  struct Place {
    std::size_t upstream = 0;
    std::size_t socket = 0;
  };

  /// The clients given, at least one.
  explicit UpstreamClients(std::vector<UdpClient*> clients);
  /// One client.
  explicit UpstreamClients(UdpClient& client) : UpstreamClients(std::vector{&client}) {}

  std::size_t Count() const { return clients_.size(); }
  UdpClient& Client(std::size_t upstream) const { return *clients_[upstream]; }
  /// The sockets of all clients together.
  std::size_t SocketCount() const { return first_.back(); }
  /// The sockets of client number `upstream`, in the numbering.
  SocketRange SocketsOf(std::size_t upstream) const {
    return {first_[upstream], first_[upstream + 1] - first_[upstream]};
  }
  /// Where socket number `socket` (below SocketCount()) is. A short walk: there are at most
  /// kMaxUpstreams clients, and with one client it is a single comparison.
  Place Locate(std::size_t socket) const {
    std::size_t upstream = 0;
    while (socket >= first_[upstream + 1]) ++upstream;
    return {upstream, socket - first_[upstream]};
  }
  /// Socket number `socket` of the numbering; its client must be active.
  platform::UdpSocket& Socket(std::size_t socket) const {
    const Place place = Locate(socket);
    return clients_[place.upstream]->Socket(place.socket);
  }

 private:
  std::vector<UdpClient*> clients_;
  std::vector<std::size_t> first_;  ///< each client's first socket, and the total last
};

}  // namespace relay
