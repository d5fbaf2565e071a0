#pragma once
// A UDP client component: a host text and a port, and the sockets it sends from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/HostLookup.h"
#include "platform/Udp.h"
#include "relay/HostAddress.h"

namespace relay {

/// Sends datagrams to one configured endpoint from sockets that are never connected. A client
/// of one socket lets the system give it its local port at the first send; a pool of several
/// has each socket bound to a port of the system's choosing at activation, so that a query can
/// leave from a port picked at random.
class UdpClient {
 public:
  /// A client of `sockets` sockets that looks host names up with `lookUp`, off the relay
  /// thread.
  explicit UdpClient(std::size_t sockets = 1,
                     platform::HostResolver lookUp = platform::LookUpHostIpv4);

  /// The host text: a dotted IPv4 address, LOCALHOST or a host name.
  std::string Host;
  /// The port; only its low 16 bits are used.
  std::int32_t Port = 0;

  /// Opens the sockets (a pool's bound, none connected) and starts keeping Host's address
  /// current: LOCALHOST and dotted addresses at once, a host name by a lookup off the calling
  /// thread, again every second. Activating again does nothing. Throws UdpError, and then holds
  /// no socket.
  void Activate();
  /// Whether the sockets are open.
  bool Active() const { return !sockets_.empty(); }
  /// Closes the sockets.
  void Deactivate() { sockets_.clear(); }

  /// The endpoint at the address last found for Host; throws UdpError while there is none
  /// (before the first lookup of a host name succeeds, or when it cannot be resolved). Never
  /// waits.
  platform::Ipv4Endpoint Resolve() const;
  /// Sends one datagram of exactly `bytes` from socket number `socket` to the resolved
  /// endpoint and gives that endpoint. Throws UdpError (not active, not resolved, too large,
  /// sent short, socket error).
  platform::Ipv4Endpoint Send(std::span<const std::uint8_t> bytes, std::size_t socket = 0);

  /// How many sockets the client has once active.
  std::size_t SocketCount() const { return size_; }
  /// Socket number `socket`, for receiving; the client must be active.
  platform::UdpSocket& Socket(std::size_t socket = 0) { return sockets_[socket]; }

 private:
  std::size_t size_;
  HostAddress address_;
  std::vector<platform::UdpSocket> sockets_;
};

}  // namespace relay
