#include "relay/io/SocketPool.h"

#include <utility>

namespace relay {

void SocketPool::Open() {
  if (IsOpen()) return;
  if (size_ > 1) platform::AllowOpenSockets(size_);
  // Not bound: a socket bound to all local addresses before it is connected would take
  // datagrams from anyone meanwhile. Connect gives each its port and local address.
  std::vector<platform::UdpSocket> sockets(size_);
  sockets_ = std::move(sockets);
  peer_.reset();
}

void SocketPool::Close() {
  sockets_.clear();
  peer_.reset();
}

void SocketPool::Connect(const platform::Endpoint& peer) {
  // Kept even where connecting fails, so that the same peer is not tried again at every send.
  peer_ = peer;
  for (platform::UdpSocket& socket : sockets_) {
    try {
      socket.Connect(peer);
    } catch (const platform::UdpError&) {
      // The system connects a UDP socket wherever it has a route to the peer; where it will
      // not (no route, a broadcast address that these sockets may not send to), a send with
      // the target would fail the same way, so the socket is left without a port and sends
      // nothing (UdpSender refuses its datagrams). Another address found for the host is
      // tried again.
    }
  }
}

}  // namespace relay
