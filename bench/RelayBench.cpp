// Throughput of the whole relay over loopback: queries sent to the listener, answers counted at
// the answer endpoint, against an upstream that answers each query after a fixed delay.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "platform/Udp.h"
#include "relay/cache/AnswerCache.h"
#include "relay/forward/DatagramHandler.h"
#include "relay/io/RelayLoop.h"
#include "relay/io/UdpListener.h"
#include "relay/io/UdpOutput.h"
#include "relay/io/UdpSender.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr platform::IpAddress kLoopback = platform::IpAddress::Ipv4(0x7f000001);

class QuietLog : public relay::LogSink {
 public:
  void WriteLog(std::string_view) override {}
};

std::vector<std::uint8_t> Query(std::uint16_t id, const std::string& label) {
  std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8),
                              static_cast<std::uint8_t>(id),
                              1,
                              0,
                              0,
                              1,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0};
  q.push_back(static_cast<std::uint8_t>(label.size()));
  q.insert(q.end(), label.begin(), label.end());
  for (const char* tail : {"\x07"
                           "example",
                           "\x03"
                           "com"}) {
    q.insert(q.end(), tail, tail + std::char_traits<char>::length(tail));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

/// An upstream that echoes each query back as its answer after `delay`, on its own thread.
class DelayedUpstream {
 public:
  explicit DelayedUpstream(std::chrono::microseconds delay) : delay_(delay) {
    socket_.Bind({kLoopback, 0});
    socket_.SetReceiveBuffer(4 << 20);
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayedUpstream() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t Port() const { return socket_.LocalEndpoint().port; }

 private:
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> bytes;
    platform::Endpoint to;
  };
  void Run() {
    std::array<platform::UdpSocket*, 1> sockets{&socket_};
    platform::UdpWaiter waiter(sockets);
    std::vector<std::uint8_t> buffer(65535);
    while (!stop_) {
      int timeout = 20;
      if (!due_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.front().at - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 20));
      }
      if (waiter.Wait(timeout) != 0) {
        while (auto got = socket_.ReceiveFrom(buffer)) {
          std::vector<std::uint8_t> answer(buffer.begin(), buffer.begin() + got->size);
          if (answer.size() > 2) answer[2] |= 0x80;
          due_.push_back({Clock::now() + delay_, std::move(answer), got->source});
        }
      }
      while (!due_.empty() && due_.front().at <= Clock::now()) {
        socket_.SendTo(due_.front().to, due_.front().bytes);
        due_.pop_front();
      }
    }
  }
  std::chrono::microseconds delay_;
  platform::UdpSocket socket_;
  std::deque<Due> due_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

platform::UdpSocket BoundToLoopback() {
  platform::UdpSocket socket;
  socket.Bind({kLoopback, 0});
  return socket;
}

/// A relay on loopback with its upstream and answer endpoint, and a client that drives it.
class RelayRig {
 public:
  explicit RelayRig(std::chrono::microseconds upstreamDelay)
      : upstreamPeer_(upstreamDelay),
        answerSocket_(BoundToLoopback()),
        upstream_({"127.0.0.1", upstreamPeer_.Port()}),
        answer_({"127.0.0.1", answerSocket_.LocalEndpoint().port}) {
    answerSocket_.SetReceiveBuffer(4 << 20);
    cache_.Lock().SetMaxEntries(1 << 20);
    cache_.Lock().SetMaxBytes(0);
    upstream_.Activate();
    answer_.Activate();
    loop_.Start();
    listen_ = listener_.LocalEndpoint();
  }

  /// Sends `count` queries made by `make`, at most `window` unanswered at a time; returns the
  /// number of answers that arrived (fewer only when the run hit its time limit).
  template <typename Make>
  std::size_t Drive(std::size_t count, std::size_t window, Make&& make) {
    std::array<platform::UdpSocket*, 1> sockets{&answerSocket_};
    platform::UdpWaiter waiter(sockets);
    std::vector<std::uint8_t> buffer(65535);
    std::size_t sent = 0, answered = 0;
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (answered < count && Clock::now() < limit) {
      while (sent < count && sent - answered < window) client_.SendTo(listen_, make(sent++));
      if (waiter.Wait(100) == 0) continue;
      while (answerSocket_.ReceiveFrom(buffer)) ++answered;
    }
    return answered;
  }

  relay::AnswerCache& Cache() { return cache_; }

 private:
  DelayedUpstream upstreamPeer_;
  platform::UdpSocket answerSocket_;
  platform::UdpSocket client_;
  QuietLog log_;
  relay::AnswerCache cache_;
  relay::UdpSender upstream_;
  relay::UdpSender answer_;
  relay::UdpOutput output_{upstream_, answer_};
  relay::DatagramHandler handler_{cache_, log_, output_};
  relay::UdpListener listener_{{"127.0.0.1", 0}};
  relay::RelayLoop loop_{handler_, listener_, upstream_, answer_};
  platform::Endpoint listen_;
};

constexpr std::size_t kBatch = 2000;
constexpr std::size_t kWindow = 200;

void BM_RelayMissesSlowUpstream(benchmark::State& state) {
  RelayRig rig(std::chrono::microseconds(state.range(0)));
  std::uint32_t serial = 0;
  std::size_t answered = 0;
  for (auto _ : state) {
    answered += rig.Drive(kBatch, kWindow, [&](std::size_t i) {
      // Appended, not "n" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
      std::string name(1, 'n');
      name += std::to_string(serial++);
      return Query(static_cast<std::uint16_t>(i), name);
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(answered));
  state.counters["lost"] = static_cast<double>(state.iterations() * kBatch - answered);
}
BENCHMARK(BM_RelayMissesSlowUpstream)
    ->Arg(0)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RelayHits(benchmark::State& state) {
  RelayRig rig(std::chrono::microseconds(0));
  rig.Drive(1, 1, [](std::size_t) { return Query(1, "hot"); });
  std::size_t answered = 0;
  for (auto _ : state) {
    answered += rig.Drive(
        kBatch, kWindow, [](std::size_t i) { return Query(static_cast<std::uint16_t>(i), "hot"); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(answered));
  state.counters["lost"] = static_cast<double>(state.iterations() * kBatch - answered);
}
BENCHMARK(BM_RelayHits)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
