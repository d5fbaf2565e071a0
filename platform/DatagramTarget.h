#pragma once
// Where one datagram from a UDP socket goes, and what a send that took only part of it throws:
// the rules both backends' sends follow. Only platform/ includes this (through SocketAddress.h
// it brings in the system's socket headers).

#include <cstddef>

#include "platform/SocketAddress.h"
#include "platform/SocketBackend.h"
#include "platform/SystemTexts.h"
#include "platform/Udp.h"

namespace platform {

/// The target of one datagram: none for the socket's connected peer, which takes it without
/// one (the socket's route is used, not looked up), else the address as the socket takes it.
struct DatagramTarget {
  bool toPeer = false;
  NativeAddress address;  ///< used only when not toPeer; length 0 when the socket cannot reach it

  /// Whether the socket can send there at all.
  bool Reachable() const { return toPeer || address.length != 0; }
  /// The address to hand the send call, or null for the connected peer.
  const NativeAddress* Get() const { return toPeer ? nullptr : &address; }
};

/// The target of a datagram from `socket` to `to`.
inline DatagramTarget TargetOf(const UdpSocket& socket, const Endpoint& to) {
  DatagramTarget target;
  target.toPeer = socket.Peer() == to;
  if (!target.toPeer) target.address = ToSockaddr(to, socket.ReachesIpv6());
  return target;
}

/// As TargetOf, for a send that throws: the system's "address family not supported" UdpError
/// when the socket cannot reach `to`.
inline DatagramTarget ReachableTargetOf(const UdpSocket& socket, const Endpoint& to) {
  DatagramTarget target = TargetOf(socket, to);
  if (!target.Reachable()) throw SocketError(kFamilyNotSupportedError);
  return target;
}

/// Throws the UdpError of a datagram sent short (which a datagram socket never should) unless
/// the send call took all `size` bytes.
inline void ThrowIfSentShort(long long sent, std::size_t size) {
  if (sent >= 0 && static_cast<std::size_t>(sent) == size) return;
  throw UdpError(0, texts::SocketError(0, texts::PartlySent(sent, size)));
}

}  // namespace platform
