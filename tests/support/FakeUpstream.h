#pragma once
// The fake upstream resolver of the C++ tests, for the relay's rigs and for the real executable
// alike: a socket on loopback (127.0.0.1 unless a test asks for ::1) and a thread of its own that
// records every query and answers what a responder makes of it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Udp.h"
#include "support/Loopback.h"

namespace testsupport {

/// A fake upstream resolver on its own thread: records every query with its source and sends
/// back what the responder makes of it (nothing when it gives none), `delay` after it came.
/// Serves for two minutes at most, so that no run keeps its thread past a test's time-out.
///
/// Another program may send to its port too: a test of another run on the same machine that
/// sends to a port it once had. Once the test names the relay's sockets that forward here
/// (ExpectFrom), a datagram from any other source is neither recorded nor answered, only
/// counted: no port of the relay's can be another program's.
class FakeUpstream {
 public:
  using Bytes = std::vector<std::uint8_t>;
  /// What the upstream answers to a query; none for silence.
  using Responder = std::function<std::optional<Bytes>(const Bytes& query)>;

  /// A query as the upstream got it.
  struct Query {
    Bytes bytes;
    platform::Endpoint source;
  };

  /// Answers every query with BuildAnswer (support/DnsMessages.h).
  static std::optional<Bytes> Answer(const Bytes& query);
  /// Answers nothing.
  static std::optional<Bytes> Silent(const Bytes&) { return std::nullopt; }
  /// Answers every query with SERVFAIL (BuildFailure).
  static std::optional<Bytes> ServerFailure(const Bytes& query);
  /// Answers every query with REFUSED (BuildFailure).
  static std::optional<Bytes> Refused(const Bytes& query);

  /// Bound to `at` (port 0: one the system picks; an address of either family) and serving at
  /// once; throws platform::UdpError when no socket can be had there.
  explicit FakeUpstream(Responder responder = Answer,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                        const platform::Endpoint& at = {kLoopback, 0});
  /// Stops the thread and waits for it (at most one wait of 20 ms).
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  /// Takes queries from `peers` alone from now on (the relay's sockets that forward here, each
  /// connected to this upstream): datagrams from elsewhere are counted in Strangers() and
  /// neither recorded nor answered, and those recorded before from elsewhere are dropped from
  /// the record and counted too. An unspecified address in a peer stands for this upstream's
  /// own.
  void ExpectFrom(std::vector<platform::Endpoint> peers);
  /// The relay's sockets as they are when asked: a socket of a relay's pool gets its port only
  /// once it is connected, which for a host name waits for the lookup.
  using PeerFinder = std::function<std::vector<platform::Endpoint>()>;
  /// The same for the peers `find` tells, asked now and again whenever a datagram comes from a
  /// source not among those it told last (from the upstream's thread).
  void ExpectFrom(PeerFinder find);
  /// How many datagrams came from others than the peers since ExpectFrom, and before it from
  /// others than those it named.
  std::size_t Strangers();
  /// "" or how many strangers' datagrams it left out, for a failure message.
  std::string StrangersNote();

  /// The port the relay is to forward to.
  std::uint16_t Port() const;
  /// The address and port the relay is to forward to.
  platform::Endpoint LocalEndpoint() const;

  /// Every query so far, in order of arrival.
  std::vector<Query> Queries();
  /// The bytes of every query so far, in order of arrival.
  std::vector<Bytes> QueryBytes();
  std::size_t QueryCount();
  /// Waits (bounded, three seconds) until `count` queries have come; false when they did not.
  bool WaitForQueries(std::size_t count);
  /// For every answer sent so far, in order: how many queries had come in when it went out.
  std::vector<std::size_t> QueriesSeenAtAnswers();
  /// Sends `bytes` to `to` from the upstream's own socket, as its answers come.
  void SendFrom(const platform::Endpoint& to, const Bytes& bytes);
  /// Falls silent (still recording every query) or answers again as its responder says, from
  /// the next query on: an upstream that dies and comes back.
  void SetSilent(bool silent) { silent_ = silent; }

 private:
  void Run();
  /// Whether a datagram from `source` is the relay's, asking the finder again when it is not
  /// among the peers it told last; call with `mutex_` held.
  bool FromPeer(const platform::Endpoint& source);
  /// Asks the finder; call with `mutex_` held.
  void Find();

  platform::UdpSocket socket_;
  Responder responder_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::mutex mutex_;
  std::vector<Query> queries_;
  PeerFinder find_;                        ///< none: anyone's datagrams are taken
  std::vector<platform::Endpoint> peers_;  ///< what the finder told last, sorted
  std::size_t strangers_ = 0;
  std::vector<std::size_t> queriesSeenAtAnswers_;
  std::thread thread_;
};

}  // namespace testsupport
