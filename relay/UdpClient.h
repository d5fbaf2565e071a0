#pragma once
// A UDP client component: a host text and a port, resolved at every send.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/Udp.h"

namespace relay {

/// Sends datagrams to one configured endpoint from one socket that is never connected; the
/// system gives the socket its local port at the first send and it keeps it.
class UdpClient {
 public:
  /// A client that resolves its host with `resolver`.
  explicit UdpClient(platform::HostResolver resolver = platform::ResolveHostIpv4);

  /// The host text: a dotted IPv4 address, LOCALHOST or a host name.
  std::string Host;
  /// The port; only its low 16 bits are used.
  std::int32_t Port = 0;

  /// Allocates the socket (no bind, no connect); activating again does nothing. Throws UdpError.
  void Activate();
  /// Whether the socket is allocated.
  bool Active() const { return socket_.has_value(); }
  /// Closes the socket.
  void Deactivate() { socket_.reset(); }

  /// Resolves Host now and gives the endpoint; throws UdpError when it cannot be resolved.
  platform::Ipv4Endpoint Resolve() const;
  /// Sends one datagram of exactly `bytes` to the resolved endpoint and gives that endpoint.
  /// Throws UdpError (not active, not resolved, too large, sent short, socket error).
  platform::Ipv4Endpoint Send(std::span<const std::uint8_t> bytes);

  /// The socket, for receiving; the client must be active.
  platform::UdpSocket& Socket() { return *socket_; }

 private:
  platform::HostResolver resolver_;
  std::optional<platform::UdpSocket> socket_;
};

}  // namespace relay
