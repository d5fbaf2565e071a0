#pragma once
// A fake upstream resolver that answers large questions the way resolvers do: over UDP with the
// cut answer (TC set, no records), and over TCP on the same address and port number with the
// whole answer, framed as RFC 1035 4.2.2 frames a message on a stream (a two-byte big-endian
// length, then the message). Its TCP side also plays the upstreams a relay must survive: one
// that refuses, closes, resets, answers late, trickles, lies about its length, answers another
// ID or question, or never closes. Built on the platform layer's sockets only, so that it builds
// for Windows too.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Tcp.h"
#include "support/FakeUpstream.h"
#include "support/Loopback.h"
#include "support/TcpPeer.h"

namespace testsupport {

/// What the TCP side does with a connection.
enum class TcpBehaviour {
  kFullAnswer,        ///< reads the query, sends the whole answer `delay` after, then closes
  kNoListener,        ///< nothing listens on the TCP port: every connect is refused
  kCloseAtOnce,       ///< ends its sending side as soon as it takes the connection
  kResetAtOnce,       ///< resets the connection as soon as the query's first bytes arrive
  kLongLengthPrefix,  ///< a length 1,000 bytes larger than the answer it then sends; stays open
  kOneByteASecond,    ///< the framed answer one byte a second, from `delay` on
  kWrongId,           ///< the whole answer under another ID; stays open
  kWrongQuestion,     ///< an answer to another name under the query's ID; stays open
  kSilent,            ///< reads the query, never answers, never closes
};

/// The behaviour's name, for test names and failure messages.
const char* NameOf(TcpBehaviour behaviour);

/// A fake upstream on one address and port of loopback for both UDP and TCP, each side on a
/// thread of its own (the UDP side is a FakeUpstream). Records every query with its length
/// prefix stripped, how many connections it took, and how many were open at once. Serves for
/// two minutes at most; a connection stays open until the peer closes it or the fake ends.
class FakeTcpUpstream {
 public:
  using Bytes = std::vector<std::uint8_t>;
  /// The whole answer to a query that came over TCP.
  using TcpAnswerer = std::function<Bytes(const Bytes& query)>;
  /// How to treat a connection, chosen once its query has been read whole; kNoListener and
  /// kResetAtOnce cannot be chosen that late (taken as kCloseAtOnce: the connection closes
  /// right after the query).
  using BehaviourChooser = std::function<TcpBehaviour(const Bytes& query)>;

  /// At most this many connections open at once; more wait in the listening queue, untaken.
  static constexpr std::size_t kMaxOpenConnections = 96;

  /// The UDP side's answer: the cut answer (BuildTruncatedAnswer) to every query it can read.
  static std::optional<Bytes> TruncatedAnswer(const Bytes& query);
  /// The TCP side's answer unless told otherwise: BuildLargeAnswer of kLargeAnswerSize bytes.
  static Bytes LargeAnswer(const Bytes& query);

  struct Options {
    TcpBehaviour behaviour = TcpBehaviour::kFullAnswer;
    /// How long after the query's last byte the TCP side starts its answer.
    std::chrono::milliseconds delay = std::chrono::milliseconds(0);
    /// When set, chooses the behaviour for each connection once its query is in, instead of
    /// `behaviour` (which must then be one that reads the query: not kNoListener nor
    /// kResetAtOnce).
    BehaviourChooser choose = {};
    FakeUpstream::Responder udpResponder = TruncatedAnswer;
    std::chrono::milliseconds udpDelay = std::chrono::milliseconds(0);
    TcpAnswerer tcpAnswer = LargeAnswer;
    platform::IpAddress address = kLoopback;
  };

  /// Both sides bound to one port of `options.address` that the system picked for UDP and no
  /// TCP socket listens on, and serving at once. Throws platform::UdpError when no such port
  /// is found in a few tries.
  explicit FakeTcpUpstream(Options options);
  FakeTcpUpstream() : FakeTcpUpstream(Options{}) {}
  /// Stops both threads and waits for them; closes every connection still open.
  ~FakeTcpUpstream();
  FakeTcpUpstream(const FakeTcpUpstream&) = delete;
  FakeTcpUpstream& operator=(const FakeTcpUpstream&) = delete;

  /// The port of both sides.
  std::uint16_t Port() const { return udp_->Port(); }
  /// The address and port the relay forwards to.
  platform::Endpoint LocalEndpoint() const { return udp_->LocalEndpoint(); }
  /// The UDP side, with its record of the queries it got.
  FakeUpstream& Udp() { return *udp_; }

  /// Every query read whole over TCP so far, without its length prefix, in order of arrival.
  std::vector<Bytes> TcpQueries();
  /// How many connections the TCP side has taken.
  std::size_t Connections() const { return accepted_; }
  /// How many taken connections are open now, and the most that were open at once.
  std::size_t OpenConnections() const { return open_; }
  std::size_t PeakOpenConnections() const { return peak_; }
  /// Waits (bounded, three seconds unless told) until `count` connections have been taken.
  bool WaitForConnections(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(3));
  /// Waits (bounded, three seconds unless told) until no taken connection is open.
  bool WaitUntilAllClosed(std::chrono::milliseconds timeout = std::chrono::seconds(3));

 private:
  struct Connection;

  void Run();
  void Take();
  /// Reads what the peer sent and acts on a query read whole; false once the connection ends.
  bool ReadFrom(Connection& connection);
  /// Queues what the behaviour answers to `query`.
  void Answer(Connection& connection, const Bytes& query);
  /// Sends what is due; false once the connection ends.
  bool SendTo(Connection& connection);

  Options options_;
  std::unique_ptr<FakeUpstream> udp_;
  std::optional<platform::TcpSocket> listener_;
  std::unique_ptr<RefusingTcpPort> refusing_;  ///< kNoListener: the TCP port, held unlistened
  std::vector<std::unique_ptr<Connection>> connections_;
  std::mutex mutex_;
  std::vector<Bytes> tcpQueries_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
