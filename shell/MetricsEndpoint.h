#pragma once
// The metrics endpoint: a small HTTP/1.1 server on a thread of its own that answers GET
// /metrics, bounded against clients that send too much, too slowly or too often.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/IpAddress.h"
#include "platform/Tcp.h"

namespace shell {

/// Makes the page GET /metrics answers; called on the endpoint's thread.
using MetricsPage = std::function<std::string()>;

/// The longest request head (request line and header fields) taken; a longer one is answered
/// 431 and the connection closed.
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;
/// How long a connection has, from its acceptance, to send its whole head; one that has not by
/// then is closed unanswered.
inline constexpr std::chrono::milliseconds kHeadTime{1000};
/// How long a connection may take, from its acceptance, to send its head and take the answer.
inline constexpr std::chrono::milliseconds kConnectionTime{3000};
/// How many connections are served at once; more wait in the system's queue of connections.
inline constexpr std::size_t kMaxConnections = 64;
/// How many of them may come from one source (an IPv4 address, an IPv6 address's /64, whatever
/// ClientPrefixV6 says for the relay's clients: a scraper is no client of the relay); one more
/// from it is closed as soon as it is taken, so that one source cannot keep the others out.
inline constexpr std::size_t kMaxConnectionsPerSource = 8;

/// The whole HTTP answer to `head`, a request head through its blank line: 200 with `page()`
/// for GET /metrics (a query after '?' ignored), the same without a body for HEAD, 404 for
/// another path, 405 for another method, 505 for an HTTP version other than 1.0 and 1.1, 400
/// for a head that does not read as HTTP. Empty lines before the request line are ignored.
/// Every answer closes the connection.
std::string ReplyToRequest(std::string_view head, const MetricsPage& page);

/// The answer to a head longer than kMaxRequestHeadBytes.
std::string ReplyToOversizedRequest();

/// Listens on its endpoint from construction and serves until destroyed, the connections as
/// they come, kMaxConnections at once and kMaxConnectionsPerSource of them from one source; a
/// connection is closed once answered, at kHeadTime after it was taken when its head is not
/// whole by then, and at kConnectionTime whatever it sent. Nothing it meets throws out of its
/// thread.
class MetricsEndpoint {
 public:
  /// Listens on `endpoint` and starts the thread; throws UdpError when it cannot listen (the
  /// texts of a UDP listener's bind failure).
  MetricsEndpoint(const platform::Endpoint& endpoint, MetricsPage page);
  /// Stops the thread (within a tenth of a second) and closes every connection.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  /// Where it listens (its port, when it was asked for port 0).
  platform::Endpoint LocalEndpoint() const { return local_; }

 private:
  void Serve();

  platform::TcpSocket listener_;
  platform::Endpoint local_;
  MetricsPage page_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  ///< last: it starts once the rest is made
};

}  // namespace shell
