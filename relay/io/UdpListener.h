#pragma once
// The listening UDP component: the one socket queries arrive on.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Udp.h"

namespace relay {

/// Where the listener binds.
struct ListenerBinding {
  /// The address text (IPv4 or IPv6, LOCALHOST or a host name); empty means all local
  /// addresses of both families.
  std::string address;
  /// The port; only its low 16 bits are used.
  std::int32_t port = 0;
};

/// The listening socket, bound to one address and port, with a receive queue deep enough for
/// bursts while the relay is busy. The relay loop reads it.
class UdpListener {
 public:
  /// A listener that binds to `binding`, resolving its address with `resolver`.
  explicit UdpListener(ListenerBinding binding,
                       platform::HostResolver resolver = platform::ResolveHost);

  /// Binds the socket (no address reuse), so that the listening port is taken before the
  /// upstream pool takes ports of the system's choosing. Binding again does nothing. Throws
  /// UdpError: "Host \"...\" kann nicht aufgelöst werden." for an address that does not
  /// resolve, the socket's errors otherwise.
  void Bind();
  /// Whether the socket is bound.
  bool Bound() const { return socket_.has_value(); }
  /// Closes the socket.
  void Close() { socket_.reset(); }
  /// The bound socket; the listener must be bound.
  platform::UdpSocket& Socket() { return *socket_; }
  /// Where the listener is bound; it must be bound.
  platform::Endpoint LocalEndpoint() const { return socket_->LocalEndpoint(); }

 private:
  const ListenerBinding binding_;
  const platform::HostResolver resolver_;
  std::optional<platform::UdpSocket> socket_;
};

}  // namespace relay
