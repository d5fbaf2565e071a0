#pragma once
// The handler's network made of the real senders.

#include "relay/forward/DatagramOutput.h"
#include "relay/io/UdpSender.h"
#include "relay/io/UpstreamSenders.h"

namespace relay {

/// Sends upstream through the upstreams' senders' pools and answers through the answer sender.
class UdpOutput final : public DatagramOutput {
 public:
  /// An output over the upstreams' senders and the answer sender, which must outlive it.
  UdpOutput(const UpstreamSenders& upstreams, UdpSender& answer)
      : upstreams_(upstreams), answer_(answer) {}
  /// An output over one upstream sender.
  UdpOutput(UdpSender& upstream, UdpSender& answer) : upstreams_(upstream), answer_(answer) {}

  /// The upstream senders' pool sizes, together.
  std::size_t UpstreamSockets() const override { return upstreams_.SocketCount(); }
  std::size_t UpstreamCount() const override { return upstreams_.Count(); }
  SocketRange SocketsOf(std::size_t upstream) const override {
    return upstreams_.SocketsOf(upstream);
  }
  /// UdpSender::Send on the sender that owns socket number `socket`.
  SendResult SendUpstream(std::size_t socket, std::span<const std::uint8_t> bytes) override {
    const UpstreamSenders::Place place = upstreams_.Locate(socket);
    return upstreams_.Sender(place.upstream).Send(bytes, place.socket);
  }
  /// UdpSender::Send on the answer sender.
  SendResult SendAnswer(std::span<const std::uint8_t> bytes) override {
    return answer_.Send(bytes);
  }

 private:
  const UpstreamSenders upstreams_;
  UdpSender& answer_;
};

}  // namespace relay
