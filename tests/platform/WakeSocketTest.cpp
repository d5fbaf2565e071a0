// The wake-up socket of the relay thread and of the TCP worker, on real loopback: it wakes a
// wait until cleared, and no one but itself reaches it.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Udp.h"
#include "platform/WakeSocket.h"
#include "support/Loopback.h"

namespace {

using namespace std::chrono_literals;
using platform::Endpoint;
using platform::UdpSocket;
using platform::UdpWaiter;
using platform::WakeSocket;

/// Whether the system holds for `socket`, within two seconds, the report that its datagram was
/// refused, as a closed port's ICMP answer says.
bool RefusedWithin(const UdpSocket& socket) {
  pollfd polled{static_cast<int>(socket.NativeHandle()), 0, 0};
  return ::poll(&polled, 1, 2000) == 1 && (polled.revents & POLLERR) != 0;
}

TEST(WakeSocket, WakesTheWaitUntilCleared) {
  WakeSocket wake;
  UdpSocket* watched[] = {&wake.Socket()};
  UdpWaiter waiter(watched);
  EXPECT_EQ(waiter.Wait(0), 0u) << "ready before any wake-up";
  wake.Wake();
  wake.Wake();
  EXPECT_EQ(waiter.Wait(3000), 1u) << "the wake-ups did not wake the wait";
  wake.Clear();
  EXPECT_EQ(waiter.Wait(0), 0u) << "wake-ups left after Clear";
  wake.Wake();
  EXPECT_EQ(waiter.Wait(3000), 1u) << "a wake-up after Clear did not wake the wait";
}

// Any local process could send to a socket that is only bound: this one answers every other
// sender as a closed port, and its wait sees nothing of them.
TEST(WakeSocket, TakesNoDatagramButItsOwn) {
  WakeSocket wake;
  const Endpoint at = wake.LocalEndpoint();
  ASSERT_EQ(at.address, testsupport::kLoopback);
  ASSERT_NE(at.port, 0);
  UdpSocket* watched[] = {&wake.Socket()};
  UdpWaiter waiter(watched);

  struct Stranger {
    const char* what;
    platform::IpAddress address;
  };
  for (const Stranger& stranger : {Stranger{"another port", testsupport::kLoopback},
                                   Stranger{"another address", testsupport::LoopbackNumber(9)}}) {
    SCOPED_TRACE(stranger.what);
    UdpSocket probe(platform::SocketFamily::kIpv4);
    probe.Bind({stranger.address, 0});
    probe.Connect(at);
    probe.SendTo(at, std::vector<std::uint8_t>{});
    EXPECT_TRUE(RefusedWithin(probe)) << "the wake port took the stranger's datagram";
  }
  EXPECT_EQ(waiter.Wait(50), 0u) << "a stranger's datagram woke the wait";

  wake.Wake();
  Endpoint source;
  const std::optional<std::vector<std::uint8_t>> got =
      testsupport::ReceiveWithin(wake.Socket(), 3s, &source);
  ASSERT_TRUE(got.has_value()) << "its own wake-up did not arrive";
  EXPECT_EQ(source, at) << "a datagram from elsewhere";
  EXPECT_TRUE(got->empty());
}

}  // namespace
