#pragma once
// What the relay tests run the relay against: DNS datagrams built byte by byte, a fake upstream
// resolver and an answer endpoint on loopback sockets with system-picked ports, and a log that
// keeps its lines.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Udp.h"
#include "relay/AnswerCache.h"
#include "relay/DatagramHandler.h"
#include "relay/LogSink.h"
#include "relay/UdpClient.h"
#include "relay/UdpListener.h"
#include "support/DnsMessages.h"

namespace relaytest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kLoopback = 0x7f000001;
using testsupport::BuildQuery;
using testsupport::IdOf;
using testsupport::kClassIn;
using testsupport::kTypeA;
using testsupport::kTypeAAAA;
using testsupport::WaitUntil;
using testsupport::WithId;
using testsupport::WithoutId;
using testsupport::WithoutIds;

inline Bytes ToBytes(std::string_view text) { return {text.begin(), text.end()}; }

/// An answer to `query`: its bytes with the response bit set, then a byte pattern up to `size`
/// (16 bytes more than the query unless given).
inline Bytes BuildAnswer(const Bytes& query, std::size_t size = 0) {
  Bytes a = query;
  if (a.size() > 2) a[2] |= 0x80;
  const std::size_t target = size ? size : query.size() + 16;
  for (std::size_t i = a.size(); i < target; ++i) a.push_back(static_cast<std::uint8_t>(i * 7));
  a.resize(target);
  return a;
}

inline platform::UdpSocket BoundToLoopback() {
  platform::UdpSocket socket;
  socket.Bind({kLoopback, 0});
  return socket;
}

/// The next datagram on `socket` within `timeout`, or none.
inline std::optional<Bytes> ReceiveWithin(platform::UdpSocket& socket,
                                          std::chrono::milliseconds timeout,
                                          platform::Ipv4Endpoint* source = nullptr) {
  std::array<platform::UdpSocket*, 1> sockets{&socket};
  platform::UdpWaiter waiter(sockets);
  Bytes buffer(65536);
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (auto got = socket.ReceiveFrom(buffer)) {
      buffer.resize(got->size);
      if (source) *source = got->source;
      return buffer;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    waiter.Wait(static_cast<int>(left.count()));
  }
}

/// The log the relay writes to; every line is kept. Written from the relay thread.
class RecordingLog : public relay::LogSink {
 public:
  void WriteLog(std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t Size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  bool WaitForLines(std::size_t count) {
    return WaitUntil([&] { return Size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// Where the relay sends its answers: a loopback socket the test reads.
class AnswerEndpoint {
 public:
  AnswerEndpoint() : socket_(BoundToLoopback()) {}
  std::uint16_t Port() const { return socket_.LocalEndpoint().port; }
  /// The socket itself, for a test that reads in bulk.
  platform::UdpSocket& Socket() { return socket_; }
  /// The next answer within `timeout`, or none.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = 3000ms) {
    return ReceiveWithin(socket_, timeout);
  }

 private:
  platform::UdpSocket socket_;
};

/// A fake upstream resolver on its own thread: records every query with its source and sends
/// back what the responder makes of it (nothing when it gives none), `delay` after it came.
class FakeUpstream {
 public:
  using Responder = std::function<std::optional<Bytes>(const Bytes& query)>;

  struct Query {
    Bytes bytes;
    platform::Ipv4Endpoint source;
  };

  static std::optional<Bytes> Answer(const Bytes& query) { return BuildAnswer(query); }
  static std::optional<Bytes> Silent(const Bytes&) { return std::nullopt; }

  explicit FakeUpstream(Responder responder = Answer, std::chrono::milliseconds delay = 0ms)
      : socket_(BoundToLoopback()), responder_(std::move(responder)), delay_(delay) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeUpstream() {
    stop_ = true;
    thread_.join();
  }
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t Port() const { return socket_.LocalEndpoint().port; }

  std::vector<Query> Queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::size_t QueryCount() {
    std::lock_guard lock(mutex_);
    return queries_.size();
  }
  bool WaitForQueries(std::size_t count) {
    return WaitUntil([&] { return QueryCount() >= count; });
  }
  /// For every answer sent so far, in order: how many queries had come in when it went out.
  std::vector<std::size_t> QueriesSeenAtAnswers() {
    std::lock_guard lock(mutex_);
    return queriesSeenAtAnswers_;
  }
  /// Sends `bytes` to `to` from the upstream's own socket, as its answers come.
  void SendFrom(const platform::Ipv4Endpoint& to, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    socket_.SendTo(to, bytes);
  }

 private:
  struct Due {
    Clock::time_point at;
    platform::Ipv4Endpoint to;
    Bytes bytes;
  };

  void Run() {
    std::array<platform::UdpSocket*, 1> sockets{&socket_};
    platform::UdpWaiter waiter(sockets);
    Bytes buffer(65536);
    std::deque<Due> due;
    while (!stop_) {
      int waitMs = 20;
      if (!due.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(due.front().at - Clock::now());
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 20));
      }
      waiter.Wait(waitMs);
      while (auto got = socket_.ReceiveFrom(buffer)) {
        Bytes query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
        {
          std::lock_guard lock(mutex_);
          queries_.push_back({query, got->source});
        }
        if (auto answer = responder_(query)) {
          due.push_back({Clock::now() + delay_, got->source, std::move(*answer)});
        }
      }
      while (!due.empty() && due.front().at <= Clock::now()) {
        std::lock_guard lock(mutex_);
        queriesSeenAtAnswers_.push_back(queries_.size());
        socket_.SendTo(due.front().to, due.front().bytes);
        due.pop_front();
      }
    }
  }

  platform::UdpSocket socket_;
  Responder responder_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Query> queries_;
  std::vector<std::size_t> queriesSeenAtAnswers_;
  std::thread thread_;
};

/// The relay wired as the service wires it, between a fake upstream and an answer endpoint,
/// with a client socket to send queries from.
class RelayRig {
 public:
  struct Options {
    FakeUpstream::Responder responder = FakeUpstream::Answer;
    std::chrono::milliseconds delay = 0ms;
    std::int32_t maxEntries = 100;
    std::string dumpLogFile = {};  ///< debug mode with this log file when not empty
    std::size_t upstreamSockets = 8;
    std::string upstreamHost = "127.0.0.1";
    platform::HostResolver lookUp = platform::LookUpHostIpv4;  ///< for host names only
  };

  RelayRig() : RelayRig(Options{}) {}
  explicit RelayRig(Options options)
      : fake(options.responder, options.delay),
        upstream(options.upstreamSockets, options.lookUp),
        handler(cache, log, upstream, answer),
        server(handler, upstream, answer),
        client(BoundToLoopback()) {
    cache.Lock().SetMaxEntries(options.maxEntries);
    if (!options.dumpLogFile.empty()) handler.SetDumps(true, options.dumpLogFile);
    upstream.Host = options.upstreamHost;
    upstream.Port = fake.Port();
    answer.Host = "127.0.0.1";
    answer.Port = answers.Port();
    server.BindingIP = "127.0.0.1";
    server.BindingPort = 0;
    upstream.Activate();
    answer.Activate();
    server.Activate();
    listen = server.LocalEndpoint();
  }
  ~RelayRig() { server.Deactivate(); }
  RelayRig(const RelayRig&) = delete;
  RelayRig& operator=(const RelayRig&) = delete;

  /// Sends one query to the relay's listener.
  void Send(const Bytes& query) { client.SendTo(listen, query); }

  /// The number of the upstream pool socket that `source` (as the fake upstream saw it) is.
  std::optional<std::size_t> PoolSocketOf(const platform::Ipv4Endpoint& source) {
    for (std::size_t i = 0; i < upstream.SocketCount(); ++i) {
      if (upstream.Socket(i).LocalEndpoint().port == source.port) return i;
    }
    return std::nullopt;
  }

  /// Sends `query`, waits for its answer at the answer endpoint and gives it.
  std::optional<Bytes> Ask(const Bytes& query) {
    Send(query);
    return answers.Receive();
  }

  FakeUpstream fake;
  AnswerEndpoint answers;
  relay::AnswerCache cache;
  RecordingLog log;
  relay::UdpClient upstream;
  relay::UdpClient answer;
  relay::DatagramHandler handler;
  relay::UdpListener server;
  platform::UdpSocket client;
  platform::Ipv4Endpoint listen;
};

/// The handler alone, driven by the test's own thread, with a silent upstream socket whose
/// datagrams the test may send as answers; nothing can be lost on the way in.
struct DirectHandler {
  DirectHandler() {
    upstream.Host = "127.0.0.1";
    upstream.Port = upstreamPeer.LocalEndpoint().port;
    answer.Host = "127.0.0.1";
    answer.Port = answers.Port();
    upstream.Activate();
    answer.Activate();
  }
  /// Where the handler's upstream queries go and its answers must come from.
  platform::Ipv4Endpoint UpstreamEndpoint() const { return upstreamPeer.LocalEndpoint(); }
  /// The next query the handler forwarded, as the upstream got it, and the number of the
  /// pool socket it left from.
  std::optional<Bytes> Forwarded(std::size_t* socket = nullptr) {
    platform::Ipv4Endpoint source;
    auto query = ReceiveWithin(upstreamPeer, 1000ms, &source);
    for (std::size_t i = 0; socket && query && i < upstream.SocketCount(); ++i) {
      if (upstream.Socket(i).LocalEndpoint().port == source.port) *socket = i;
    }
    return query;
  }

  platform::UdpSocket upstreamPeer = BoundToLoopback();
  AnswerEndpoint answers;
  RecordingLog log;
  relay::AnswerCache cache;
  // A small pool: enough routes that a full table never runs short of fresh ones.
  relay::UdpClient upstream{16};
  relay::UdpClient answer;
  relay::DatagramHandler handler{cache, log, upstream, answer};
};

}  // namespace relaytest
