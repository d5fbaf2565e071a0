#pragma once
// The handler's network made of the two real clients.

#include "relay/DatagramOutput.h"
#include "relay/UdpClient.h"

namespace relay {

/// Sends upstream through the upstream client's pool and answers through the answer client.
class UdpOutput final : public DatagramOutput {
 public:
  /// An output over both clients, which must outlive it.
  UdpOutput(UdpClient& upstream, UdpClient& answer) : upstream_(upstream), answer_(answer) {}

  /// The upstream client's pool size.
  std::size_t UpstreamSockets() const override { return upstream_.SocketCount(); }
  /// UdpClient::Send on the upstream client.
  SendResult SendUpstream(std::size_t socket, std::span<const std::uint8_t> bytes) override {
    return upstream_.Send(bytes, socket);
  }
  /// UdpClient::Send on the answer client.
  SendResult SendAnswer(std::span<const std::uint8_t> bytes) override {
    return answer_.Send(bytes);
  }

 private:
  UdpClient& upstream_;
  UdpClient& answer_;
};

}  // namespace relay
