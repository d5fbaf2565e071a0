#pragma once
// What the relay tests run the relay against: DNS datagrams built byte by byte, the tests' fake
// upstream resolver and answer endpoint (support/) on loopback sockets of either family with
// system-picked ports, and a log that keeps its lines. The handler alone, in memory, is
// support/HandlerRig.h's.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Udp.h"
#include "relay/admission/ClientRules.h"
#include "relay/base/LogSink.h"
#include "relay/cache/AnswerCache.h"
#include "relay/forward/DatagramHandler.h"
#include "relay/io/RelayLoop.h"
#include "relay/io/UdpListener.h"
#include "relay/io/UdpOutput.h"
#include "relay/io/UdpSender.h"
#include "relay/io/UpstreamSenders.h"
#include "support/AnswerEndpoint.h"
#include "support/DnsMessages.h"
#include "support/FakeUpstream.h"
#include "support/Loopback.h"
#include "support/RecordingLog.h"

namespace relaytest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using testsupport::AnswerEndpoint;
using testsupport::BoundBelowEphemeralPorts;
using testsupport::BoundTo;
using testsupport::BoundToLoopback;
using testsupport::BuildAnswer;
using testsupport::BuildQuery;
using testsupport::FakeUpstream;
using testsupport::IdOf;
using testsupport::kClassIn;
using testsupport::kIpv6Loopback;
using testsupport::kLoopback;
using testsupport::kTypeA;
using testsupport::kTypeAAAA;
using testsupport::LoopbackNumber;
using testsupport::ReceiveWithin;
using testsupport::RecordingLog;
using testsupport::WaitUntil;
using testsupport::WithId;
using testsupport::WithoutId;
using testsupport::WithoutIds;

inline Bytes ToBytes(std::string_view text) { return {text.begin(), text.end()}; }

/// Whether the system holds the report of a refused earlier datagram (or a datagram) for
/// `socket` within `timeout`, without taking it.
inline bool SomethingQueuedWithin(platform::UdpSocket& socket, std::chrono::milliseconds timeout) {
  platform::UdpSocket* watched[] = {&socket};
  platform::UdpWaiter waiter(watched);
  return waiter.Wait(static_cast<int>(timeout.count())) == 1;
}

/// Sends `datagram` to `port` from `probe` (bound, and not yet connected), connecting it there,
/// and tells whether the port answered as a closed one: the probe's next send meets the report
/// of the refusal.
inline bool AnswersAsAClosedPort(platform::UdpSocket& probe, const platform::Endpoint& port,
                                 const Bytes& datagram) {
  probe.Connect(port);
  probe.SendTo(port, datagram);
  if (!SomethingQueuedWithin(probe, 2000ms)) return false;
  const std::array<platform::UdpOutgoing, 1> again{{{port, datagram}}};
  return probe.TrySendBatch(again).retried == 1;
}

/// As above, from a probe on a port of `address` that the system picks.
inline bool AnswersAsAClosedPort(const platform::IpAddress& address, const platform::Endpoint& port,
                                 const Bytes& datagram) {
  platform::UdpSocket probe = BoundTo({address, 0});
  return AnswersAsAClosedPort(probe, port, datagram);
}

/// The relay wired as the service wires it, between a fake upstream (or several, in order of
/// preference) and an answer endpoint, with a client socket to send queries from. Each of them
/// is on 127.0.0.1 unless the options write another address.
class RelayRig {
 public:
  /// A fake upstream after the first: what it answers and how long after each query.
  struct MoreUpstream {
    FakeUpstream::Responder responder = FakeUpstream::Answer;
    std::chrono::milliseconds delay = 0ms;
  };

  struct Options {
    FakeUpstream::Responder responder = FakeUpstream::Answer;
    std::chrono::milliseconds delay = 0ms;
    /// The upstreams after the first, in order of preference, each a fake upstream of its own
    /// on the first one's address with a client of `upstreamSockets` sockets; none: the relay
    /// has one upstream.
    std::vector<MoreUpstream> moreUpstreams = {};
    std::int32_t maxEntries = 100;
    std::string dumpLogFile = {};  ///< debug mode with this log file when not empty
    std::size_t upstreamSockets = 8;
    std::string upstreamHost = "127.0.0.1";
    platform::HostResolver lookUp = platform::LookUpHost;  ///< for host names only
    std::uint16_t upstreamPort = 0;       ///< where the upstream client sends; 0: the fake upstream
    std::uint16_t answerPort = 0;         ///< where the answer client sends; 0: `answers`
    relay::LifetimeRules lifetimes = {};  ///< how long answers live, set before the loop starts
    /// Where the listener binds, as ListenIP is written (empty: every local address of both
    /// families); the client sends from this address when it is one written out.
    std::string listenAddress = "127.0.0.1";
    /// Where the answer client sends; the answer endpoint binds this address when it is one
    /// written out (as `upstreamHost` places the fake upstream), else 127.0.0.1.
    std::string answerHost = "127.0.0.1";
    /// Who may send queries and how much one client may take, set before the loop starts.
    relay::ClientRules clientRules = {};
    /// Whether a truncated answer is asked for again over TCP, as the service does by default.
    bool retryTruncatedOverTcp = false;
    /// Where the handler reports its messages (it must outlive the rig); none when null.
    relay::MessageTap* tap = nullptr;
  };

  /// The address a host text writes out, where the rig's peer for it binds: 127.0.0.1 for a
  /// host name and for every local address.
  static platform::IpAddress LoopbackFor(const std::string& host) {
    const auto literal = platform::ParseLiteralHost(host);
    return literal && !literal->IsUnspecified() ? *literal : kLoopback;
  }

  RelayRig() : RelayRig(Options{}) {}
  explicit RelayRig(Options options)
      : fake(options.responder, options.delay, {LoopbackFor(options.upstreamHost), 0}),
        answers(LoopbackFor(options.answerHost)),
        upstream({options.upstreamHost, options.upstreamPort ? options.upstreamPort : fake.Port()},
                 options.upstreamSockets, options.lookUp),
        moreFakes(MoreFakes(options)),
        moreClients(MoreClients(options, moreFakes)),
        upstreams(ClientsInOrder(upstream, moreClients)),
        answer({options.answerHost, options.answerPort ? options.answerPort : answers.Port()}),
        output(upstreams, answer),
        tcp(options.retryTruncatedOverTcp ? std::make_unique<relay::TcpRetryWorker>() : nullptr),
        handler(cache, log, output,
                {.dumps = !options.dumpLogFile.empty(),
                 .logFile = options.dumpLogFile,
                 .lifetimes = options.lifetimes,
                 .clientRules = options.clientRules,
                 .tcpAsker = tcp.get(),
                 .tap = options.tap}),
        listener({options.listenAddress, 0}),
        loop(handler, listener, upstreams, answer, tcp.get()),
        client(BoundTo({LoopbackFor(options.listenAddress), 0})) {
    cache.Lock().SetMaxEntries(options.maxEntries);
    upstream.Activate();
    for (const auto& more : moreClients) more->Activate();
    answer.Activate();
    // The peers take only what the relay's own sockets send, so that a datagram another test
    // run sends to their ports is never taken for the relay's.
    fake.ExpectFrom([this] { return PoolSockets(0); });
    for (std::size_t u = 0; u < moreFakes.size(); ++u) {
      moreFakes[u]->ExpectFrom([this, u] { return PoolSockets(u + 1); });
    }
    answers.ExpectFrom([this] { return std::optional(answer.Socket().LocalEndpoint()); });
    loop.Start();
    listen = listener.LocalEndpoint();
    // Bound to every local address: the client's own is one of them.
    if (listen.address.IsUnspecified()) listen.address = client.LocalEndpoint().address;
    // Nothing but the listener could send the client anything (the relay's other sockets are
    // connected to their peers), so that a test's look for an answer sent back to who asked
    // sees no other program's datagram.
    client.Connect(listen);
  }
  ~RelayRig() { loop.Stop(); }
  RelayRig(const RelayRig&) = delete;
  RelayRig& operator=(const RelayRig&) = delete;

  /// Sends one query to the relay's listener.
  void Send(const Bytes& query) { client.SendTo(listen, query); }

  /// Where a sender of `family`'s address reaches the listener: its own address, or, for a
  /// listener on every local address, the loopback address of the sender's family.
  platform::Endpoint ListenerFor(const platform::IpAddress& family) const {
    platform::Endpoint to = listener.LocalEndpoint();
    if (to.address.IsUnspecified()) to.address = family.IsIpv4() ? kLoopback : kIpv6Loopback;
    return to;
  }
  /// Sends `datagram` to the listener from `sender` (a socket bound to an address of its own,
  /// as from BoundTo), over the sender's family.
  void SendFrom(platform::UdpSocket& sender, const Bytes& datagram) {
    sender.SendTo(ListenerFor(sender.LocalEndpoint().address), datagram);
  }

  /// How many upstreams the relay has.
  std::size_t UpstreamCount() const { return upstreams.Count(); }
  /// Upstream number `u` (from 0, in order of preference): its fake and the relay's client.
  FakeUpstream& Fake(std::size_t u) { return u == 0 ? fake : *moreFakes.at(u - 1); }
  relay::UdpSender& Upstream(std::size_t u) { return upstreams.Sender(u); }
  /// Upstream number `u`'s counters in the relay.
  const relay::UpstreamCounters& CountersOf(std::size_t u) const {
    return handler.Counters().upstreams.at(u);
  }

  /// Where the sockets of upstream `u`'s pool send from, those that have a port yet (one that
  /// is not connected has none); an unspecified address: bound to every address, sending from
  /// the one that routes to their peer.
  std::vector<platform::Endpoint> PoolSockets(std::size_t u) {
    relay::UdpSender& pool = Upstream(u);
    std::vector<platform::Endpoint> sockets;
    for (std::size_t i = 0; i < pool.SocketCount(); ++i) {
      const platform::Endpoint local = pool.Socket(i).LocalEndpoint();
      if (local.port != 0) sockets.push_back(local);
    }
    return sockets;
  }
  /// The next datagram at `socket` (a test's own upstream) from a socket of upstream `u`'s pool
  /// within `timeout`, its source in `*from`; a datagram from anyone else is skipped (and noted
  /// on standard error). Waits at most `timeout`.
  std::optional<Bytes> ReceiveFromPool(platform::UdpSocket& socket,
                                       std::chrono::milliseconds timeout,
                                       platform::Endpoint* from = nullptr, std::size_t u = 0) {
    const auto end = Clock::now() + timeout;
    std::size_t strangers = 0;
    for (;;) {
      const auto left =
          std::max(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()), 0ms);
      platform::Endpoint source;
      auto got = ReceiveWithin(socket, left, &source);
      if (!got) return got;
      // A source on the peer's own address with a pool socket's port.
      const std::vector<platform::Endpoint> pool = PoolSockets(u);
      if (std::any_of(pool.begin(), pool.end(), [&](const platform::Endpoint& local) {
            return local.port == source.port &&
                   (local.address.IsUnspecified() || local.address == source.address);
          })) {
        if (from) *from = source;
        return got;
      }
      testsupport::NoteStranger("test upstream", socket, source, got->size(), ++strangers);
    }
  }
  /// Where the relay's answer socket sends from (an unspecified address: its peer's).
  platform::Endpoint AnswerSocket() {
    platform::Endpoint at = answer.Socket().LocalEndpoint();
    if (at.address.IsUnspecified()) at.address = answers.LocalEndpoint().address;
    return at;
  }

  /// The number of upstream `u`'s pool socket that `source` (as its fake upstream saw it) is.
  std::optional<std::size_t> PoolSocketOf(const platform::Endpoint& source, std::size_t u = 0) {
    relay::UdpSender& pool = Upstream(u);
    for (std::size_t i = 0; i < pool.SocketCount(); ++i) {
      if (pool.Socket(i).LocalEndpoint().port == source.port) return i;
    }
    return std::nullopt;
  }

  /// The pool socket after the one `source` is (as the fake upstream saw it), on the same
  /// address; `source` must be a pool socket's.
  platform::Endpoint OtherPoolSocketThan(const platform::Endpoint& source) {
    const std::size_t next = (PoolSocketOf(source).value() + 1) % upstream.SocketCount();
    return {source.address, upstream.Socket(next).LocalEndpoint().port};
  }

  /// Sends `query`, waits for its answer at the answer endpoint and returns it.
  std::optional<Bytes> Ask(const Bytes& query) {
    Send(query);
    return answers.Receive();
  }

  FakeUpstream fake;  ///< the first upstream
  AnswerEndpoint answers;
  relay::AnswerCache cache;
  RecordingLog log;
  relay::UdpSender upstream;  ///< the first upstream's, sending to `fake`
  std::vector<std::unique_ptr<FakeUpstream>> moreFakes;        ///< the upstreams after the first
  std::vector<std::unique_ptr<relay::UdpSender>> moreClients;  ///< sending to moreFakes
  relay::UpstreamSenders upstreams;                            ///< `upstream`, then moreClients
  relay::UdpSender answer;
  relay::UdpOutput output;
  std::unique_ptr<relay::TcpRetryWorker> tcp;  ///< with retryTruncatedOverTcp only
  relay::DatagramHandler handler;
  relay::UdpListener listener;
  /// The relay loop.
  relay::RelayLoop loop;
  platform::UdpSocket client;
  platform::Endpoint listen;

 private:
  static std::vector<std::unique_ptr<FakeUpstream>> MoreFakes(const Options& options) {
    std::vector<std::unique_ptr<FakeUpstream>> fakes;
    for (const MoreUpstream& more : options.moreUpstreams) {
      fakes.push_back(std::make_unique<FakeUpstream>(
          more.responder, more.delay, platform::Endpoint{LoopbackFor(options.upstreamHost), 0}));
    }
    return fakes;
  }
  static std::vector<std::unique_ptr<relay::UdpSender>> MoreClients(
      const Options& options, const std::vector<std::unique_ptr<FakeUpstream>>& fakes) {
    std::vector<std::unique_ptr<relay::UdpSender>> clients;
    for (const auto& peer : fakes) {
      clients.push_back(std::make_unique<relay::UdpSender>(
          relay::HostEndpoint{options.upstreamHost, peer->Port()}, options.upstreamSockets,
          options.lookUp));
    }
    return clients;
  }
  static relay::UpstreamSenders ClientsInOrder(
      relay::UdpSender& first, const std::vector<std::unique_ptr<relay::UdpSender>>& more) {
    std::vector<relay::UdpSender*> clients{&first};
    for (const auto& other : more) clients.push_back(other.get());
    return relay::UpstreamSenders(std::move(clients));
  }
};

}  // namespace relaytest
