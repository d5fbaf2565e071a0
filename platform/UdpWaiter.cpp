#include "platform/Udp.h"

namespace platform {

// Shared by both backends: the narrow form for callers that watch a handful of sockets.
std::uint32_t UdpWaiter::Wait(int timeoutMs) {
  std::vector<std::size_t> ready;
  Wait(timeoutMs, ready);
  std::uint32_t mask = 0;
  for (std::size_t i : ready)
    if (i < 32) mask |= std::uint32_t{1} << i;
  return mask;
}

}  // namespace platform
