#pragma once
// The handler's network made of the real clients.

#include "relay/forward/DatagramOutput.h"
#include "relay/io/UdpClient.h"
#include "relay/io/UpstreamClients.h"

namespace relay {

/// Sends upstream through the upstreams' clients' pools and answers through the answer client.
class UdpOutput final : public DatagramOutput {
 public:
  /// An output over the upstreams' clients and the answer client, which must outlive it.
  UdpOutput(const UpstreamClients& upstreams, UdpClient& answer)
      : upstreams_(upstreams), answer_(answer) {}
  /// An output over one upstream client.
  UdpOutput(UdpClient& upstream, UdpClient& answer) : upstreams_(upstream), answer_(answer) {}

  /// The upstream clients' pool sizes, together.
  std::size_t UpstreamSockets() const override { return upstreams_.SocketCount(); }
  std::size_t UpstreamCount() const override { return upstreams_.Count(); }
  SocketRange SocketsOf(std::size_t upstream) const override {
    return upstreams_.SocketsOf(upstream);
  }
  /// UdpClient::Send on the client that owns socket number `socket`.
  SendResult SendUpstream(std::size_t socket, std::span<const std::uint8_t> bytes) override {
    const UpstreamClients::Place place = upstreams_.Locate(socket);
    return upstreams_.Client(place.upstream).Send(bytes, place.socket);
  }
  /// UdpClient::Send on the answer client.
  SendResult SendAnswer(std::span<const std::uint8_t> bytes) override {
    return answer_.Send(bytes);
  }

 private:
  const UpstreamClients upstreams_;
  UdpClient& answer_;
};

}  // namespace relay
