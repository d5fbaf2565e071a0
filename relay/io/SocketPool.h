#pragma once
// The sockets a sender sends from, each connected to where the sender sends.

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/Udp.h"

namespace relay {

/// A fixed number of UDP sockets, opened and closed together, all connected to one peer: the
/// system then takes datagrams from that peer alone, and to anyone else the sockets' ports
/// look closed. Each socket gets a port of the system's choosing when it is first connected,
/// so that a datagram can leave from a port picked at random; until then a socket has no port
/// at all, and nothing reaches it.
class SocketPool {
 public:
  /// A closed pool of `count` sockets (at least 1).
  explicit SocketPool(std::size_t count) : size_(count == 0 ? 1 : count) {}

  /// Opens the sockets, connected to no peer yet, first raising the process's limit of open
  /// sockets for them. Opening again does nothing. Throws UdpError, and then holds no socket.
  void Open();
  /// Closes the sockets.
  void Close();
  /// Whether the sockets are open.
  bool IsOpen() const { return !sockets_.empty(); }

  /// Connects every socket to `peer` (see UdpSocket::Connect), moving them from the peer they
  /// had. A socket the system will not connect is left connected to no peer (its Peer() is
  /// none). Never waits, never throws; the pool must be open.
  void Connect(const platform::Endpoint& peer);
  /// The peer last given to Connect since the pool was opened, or none.
  std::optional<platform::Endpoint> Peer() const { return peer_; }

  /// How many sockets the pool has once open.
  std::size_t Size() const { return size_; }
  /// Socket number `socket` (below Size()); the pool must be open.
  platform::UdpSocket& operator[](std::size_t socket) { return sockets_[socket]; }

 private:
  std::size_t size_;
  std::vector<platform::UdpSocket> sockets_;
  std::optional<platform::Endpoint> peer_;
};

}  // namespace relay
