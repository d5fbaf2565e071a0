#include "support/Loopback.h"

#include <array>

namespace testsupport {

platform::UdpSocket BoundToLoopback() {
  platform::UdpSocket socket;
  socket.Bind({kLoopback, 0});
  return socket;
}

std::optional<std::vector<std::uint8_t>> ReceiveWithin(platform::UdpSocket& socket,
                                                       std::chrono::milliseconds timeout,
                                                       platform::Ipv4Endpoint* source) {
  std::array<platform::UdpSocket*, 1> sockets{&socket};
  platform::UdpWaiter waiter(sockets);
  std::vector<std::uint8_t> buffer(65536);
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto got = socket.ReceiveFrom(buffer)) {
      buffer.resize(got->size);
      if (source) *source = got->source;
      return buffer;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    waiter.Wait(static_cast<int>(left.count()));
  }
}

}  // namespace testsupport
