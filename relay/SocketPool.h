#pragma once
// The sockets a client sends from.

#include <cstddef>
#include <vector>

#include "platform/Udp.h"

namespace relay {

/// A fixed number of UDP sockets, never connected, opened and closed together. A pool of one
/// lets the system give its socket a local port at the first send; a pool of several has each
/// socket bound to a port of the system's choosing when opened, so that a datagram can leave
/// from a port picked at random.
class SocketPool {
 public:
  /// A closed pool of `count` sockets (at least 1).
  explicit SocketPool(std::size_t count) : size_(count == 0 ? 1 : count) {}

  /// Opens the sockets (a pool of several bound), first raising the process's limit of open
  /// sockets for them. Opening again does nothing. Throws UdpError, and then holds no socket.
  void Open();
  /// Closes the sockets.
  void Close() { sockets_.clear(); }
  /// Whether the sockets are open.
  bool IsOpen() const { return !sockets_.empty(); }

  /// How many sockets the pool has once open.
  std::size_t Size() const { return size_; }
  /// Socket number `socket` (below Size()); the pool must be open.
  platform::UdpSocket& operator[](std::size_t socket) { return sockets_[socket]; }

 private:
  std::size_t size_;
  std::vector<platform::UdpSocket> sockets_;
};

}  // namespace relay
