#include "relay/UdpListener.h"

#include <array>
#include <exception>

namespace relay {
namespace {

/// The largest query the listener takes; longer datagrams are dropped.
constexpr std::size_t kQueryRoom = 8192;
/// The largest answer a UDP datagram can carry.
constexpr std::size_t kAnswerRoom = 65535;
/// How many datagrams are taken from one socket before the others get their turn.
constexpr int kBatch = 64;
/// A receive queue deep enough for bursts while the relay is busy.
constexpr int kReceiveQueueBytes = 4 << 20;
constexpr std::uint32_t kLoopback = 0x7F000001;

}  // namespace

UdpListener::UdpListener(DatagramHandler& handler, UdpClient& upstream,
                           platform::HostResolver resolver)
    : handler_(handler),
      upstream_(upstream),
      resolver_(std::move(resolver)),
      queryBuffer_(kQueryRoom),
      answerBuffer_(kAnswerRoom) {}

UdpListener::~UdpListener() { Deactivate(); }

void UdpListener::Activate() {
  if (Active()) return;
  platform::Ipv4Endpoint binding{0, static_cast<std::uint16_t>(BindingPort & 0xFFFF)};
  if (!BindingIP.empty()) {
    auto address = resolver_(BindingIP);
    if (!address)
      throw platform::UdpError(0, "Host \"" + BindingIP + "\" kann nicht aufgelöst werden.");
    binding.address = *address;
  }
  platform::UdpSocket listener;
  listener.Bind(binding);
  listener.SetReceiveBuffer(kReceiveQueueBytes);
  platform::UdpSocket wake;
  wake.Bind({kLoopback, 0});
  upstream_.Socket().SetReceiveBuffer(kReceiveQueueBytes);

  listener_.emplace(std::move(listener));
  wake_.emplace(std::move(wake));
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void UdpListener::Deactivate() {
  if (!Active()) return;
  stopping_ = true;
  try {
    wake_->SendTo(wake_->LocalEndpoint(), {});
  } catch (const platform::UdpError&) {
    // The relay thread still sees the flag at its next deadline or datagram.
  }
  if (thread_.joinable()) thread_.join();
  listener_.reset();
  wake_.reset();
}

void UdpListener::Run() {
  std::array<platform::UdpSocket*, 3> sockets{&*listener_, &upstream_.Socket(), &*wake_};
  platform::UdpWaiter waiter(sockets);
  while (!stopping_) {
    int timeoutMs = -1;
    RelayClock::time_point deadline;
    if (handler_.NextDeadline(deadline)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RelayClock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const std::uint32_t ready = waiter.Wait(timeoutMs);
    if (ready & 4u) {
      std::array<std::uint8_t, 1> ignored{};
      try {
        while (wake_->ReceiveFrom(ignored)) {
        }
      } catch (const platform::UdpError&) {
      }
    }
    if (stopping_) break;
    if (ready & 1u) DrainListener();
    if (ready & 2u) DrainUpstream();
    try {
      handler_.CompleteDue(RelayClock::now());
    } catch (const std::exception&) {
    }
  }
}

void UdpListener::DrainListener() {
  for (int i = 0; i < kBatch; ++i) {
    try {
      auto received = listener_->ReceiveFrom(queryBuffer_);
      if (!received) return;
      if (received->truncated) continue;  // longer than a query may be: dropped unseen
      handler_.QueryArrived(std::span(queryBuffer_).first(received->size),
                                   RelayClock::now());
    } catch (const std::exception&) {
      // An error ends the handling of this datagram without a trace.
    }
  }
}

void UdpListener::DrainUpstream() {
  for (int i = 0; i < kBatch; ++i) {
    try {
      auto received = upstream_.Socket().ReceiveFrom(answerBuffer_);
      if (!received) return;
      if (received->truncated) continue;
      handler_.UpstreamRead(std::span(answerBuffer_).first(received->size), received->source);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace relay
