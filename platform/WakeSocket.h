#pragma once
// A thread's wake-up: a datagram socket that the thread waits on beside its other sockets, and
// that another thread sends an empty datagram from to wake it.

#include "platform/IpAddress.h"
#include "platform/Udp.h"

namespace platform {

/// A UDP socket bound to 127.0.0.1, on a port of the system's choosing, and connected to that
/// same address and port. Every wake-up is sent from this one socket, so it is its own and only
/// sender: the system hands it no other process's datagram, and answers any other sender as a
/// closed port does. Any thread may wake it; the one thread that waits on it (UdpWaiter,
/// WaitForTcp) clears it.
class WakeSocket {
 public:
  /// Throws UdpError when the system gives no socket, or does not bind or connect it.
  WakeSocket();

  /// Sends one wake-up, never waiting; when the socket's queue has no room, wake-ups wait there
  /// already and this one is let go. Throws UdpError when the system refuses the send.
  void Wake();

  /// Takes every wake-up waiting off the socket. Throws UdpError when the system refuses the
  /// read; what is left wakes the next wait, which clears again.
  void Clear();

  /// The socket, for the waits.
  UdpSocket& Socket() { return socket_; }
  /// Where it is bound, and connected to.
  const Endpoint& LocalEndpoint() const { return self_; }

 private:
  UdpSocket socket_;
  Endpoint self_;
};

}  // namespace platform
