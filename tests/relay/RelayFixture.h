#pragma once
// What the relay tests run the relay against: DNS datagrams built byte by byte, the tests' fake
// upstream resolver and answer endpoint (support/) on loopback sockets with system-picked ports,
// and a log that keeps its lines.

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
#include "support/AnswerEndpoint.h"
#include "support/DnsMessages.h"
#include "support/FakeUpstream.h"
#include "support/Loopback.h"

namespace relaytest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using testsupport::AnswerEndpoint;
using testsupport::BoundToLoopback;
using testsupport::BuildAnswer;
using testsupport::BuildQuery;
using testsupport::FakeUpstream;
using testsupport::IdOf;
using testsupport::kClassIn;
using testsupport::kTypeA;
using testsupport::kLoopback;
using testsupport::kTypeAAAA;
using testsupport::ReceiveWithin;
using testsupport::WaitUntil;
using testsupport::WithId;
using testsupport::WithoutId;
using testsupport::WithoutIds;

inline Bytes ToBytes(std::string_view text) { return {text.begin(), text.end()}; }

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
