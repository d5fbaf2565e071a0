// The executable with an upstream that answers over UDP cut short (TC set, no record) and over
// TCP, on the same port, with the whole answer of some 3,000 bytes: the answer endpoint gets the
// whole answer in the client's ID, a hit serves it from the cache, and the counters line and the
// metrics page count the exchange. With RetryTruncatedOverTCP=FALSE, or an upstream that refuses
// the connection, the cut answer is relayed as it came.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ExecutableFixture.h"
#include "platform/Tcp.h"
#include "platform/Udp.h"
#include "support/Loopback.h"
#include "support/MetricsPage.h"
#include "support/TcpPeer.h"

namespace e2e {
namespace {

using testsupport::CountersLineFields;
using testsupport::kLoopback;

// Where the one question of `message` ends: after its name, type and class.
std::size_t QuestionEnd(const Bytes& message) {
  std::size_t at = 12;
  while (at < message.size() && message[at] != 0) at += 1 + message[at];
  return std::min(message.size(), at + 5);
}

// The whole answer: the query's header and question, QR and RA set, and eleven TXT records of
// one 255-byte string each (TTL 60), far more than a UDP answer without EDNS may carry.
constexpr std::size_t kTxtRecords = 11;
constexpr std::size_t kTxtRecordSize = 12 + 256;  // pointer, type, class, TTL, length, string
constexpr std::size_t kTtlInRecord = 6;

Bytes WholeAnswer(const Bytes& query) {
  Bytes answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(QuestionEnd(query)));
  answer[2] = static_cast<std::uint8_t>(answer[2] | 0x80);
  answer[3] = 0x80;
  answer[6] = 0;
  answer[7] = kTxtRecords;
  std::fill(answer.begin() + 8, answer.begin() + 12, 0);
  for (std::size_t r = 0; r < kTxtRecords; ++r) {
    answer.insert(answer.end(), {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, 1, 0, 255});
    answer.insert(answer.end(), 255, static_cast<std::uint8_t>('a' + r));
  }
  return answer;
}

// The whole answer with the TTL of each record zeroed, to compare one a hit served, aged by the
// cache, with the one the upstream gave.
Bytes WithoutTtls(Bytes answer) {
  const std::size_t records = answer.size() - kTxtRecords * kTxtRecordSize;
  for (std::size_t r = 0; r < kTxtRecords; ++r) {
    const std::size_t ttl = records + r * kTxtRecordSize + kTtlInRecord;
    std::fill(answer.begin() + static_cast<std::ptrdiff_t>(ttl),
              answer.begin() + static_cast<std::ptrdiff_t>(ttl + 4), 0);
  }
  return answer;
}

// What the upstream sends over UDP instead: the header and question, QR, TC and RA set, no record.
Bytes CutAnswer(const Bytes& query) {
  Bytes answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(QuestionEnd(query)));
  answer[2] = static_cast<std::uint8_t>(answer[2] | 0x82);
  answer[3] = 0x80;
  std::fill(answer.begin() + 6, answer.begin() + 12, 0);
  return answer;
}

// A TCP socket bound to `port` of 127.0.0.1 that does not listen, so that the system refuses
// every connection to it; -1 when the port cannot be bound.
int BoundWithoutListening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// An upstream on one port of 127.0.0.1: over UDP it answers every query cut short (CutAnswer),
/// over TCP (RFC 1035 framing, one query per connection) with the whole answer, or it refuses
/// every connection. One thread of its own, one wait over all its sockets; it serves for two
/// minutes at most.
class CutOverUdpUpstream {
 public:
  enum class Tcp { kAnswersWhole, kRefuses };

  explicit CutOverUdpUpstream(Tcp tcp) {
    // The port the system gave for UDP may be taken for TCP: then another one.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      udp_ = testsupport::BoundTo({kLoopback, 0});
      const std::uint16_t port = udp_.LocalEndpoint().port;
      if (tcp == Tcp::kRefuses) {
        refusing_ = BoundWithoutListening(port);
        if (refusing_ >= 0) port_ = port;
        continue;
      }
      try {
        listener_.emplace(platform::TcpSocket::Listen({kLoopback, port}, 16));
        port_ = port;
      } catch (const platform::UdpError&) {
      }
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~CutOverUdpUpstream() {
    stop_ = true;
    thread_.join();
    if (refusing_ >= 0) ::close(refusing_);
  }
  CutOverUdpUpstream(const CutOverUdpUpstream&) = delete;
  CutOverUdpUpstream& operator=(const CutOverUdpUpstream&) = delete;

  /// The port of both sockets; 0 when no port could be had for both.
  std::uint16_t Port() const { return port_; }
  std::vector<Bytes> UdpQueries() {
    const std::lock_guard lock(mutex_);
    return udpQueries_;
  }
  /// Every query read whole off a connection, without its length.
  std::vector<Bytes> TcpQueries() {
    const std::lock_guard lock(mutex_);
    return tcpQueries_;
  }
  /// Every connection taken.
  std::size_t Connections() const { return connections_; }

 private:
  struct Connection {
    platform::TcpSocket socket;
    Bytes received;
    Bytes framedAnswer;
    std::size_t sent = 0;
    bool closed = false;
  };

  void Run() {
    std::vector<Connection> open;
    Bytes buffer(65536);
    const auto end = Clock::now() + std::chrono::minutes(2);
    while (!stop_ && Clock::now() < end) {
      std::vector<platform::TcpWatch> watches;
      for (Connection& c : open)
        watches.push_back({&c.socket, true, c.sent < c.framedAnswer.size()});
      if (listener_) watches.push_back({&*listener_, true, false});
      bool woken = false;
      try {
        platform::WaitForTcp(watches, 20ms, &udp_, &woken);
      } catch (const platform::UdpError&) {
        continue;
      }
      if (woken) AnswerDatagrams(buffer);
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (watches[i].ready) Serve(open[i], buffer);
      }
      std::erase_if(open, [](const Connection& c) { return c.closed; });
      if (!listener_ || !watches.back().ready) continue;
      try {
        while (std::optional<platform::TcpSocket> taken = listener_->Accept()) {
          open.push_back({std::move(*taken), {}, {}, 0, false});
          ++connections_;
        }
      } catch (const platform::UdpError&) {
      }
    }
  }

  void AnswerDatagrams(Bytes& buffer) {
    while (std::optional<platform::UdpReceived> got = udp_.ReceiveFrom(buffer)) {
      const Bytes query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
      {
        const std::lock_guard lock(mutex_);
        udpQueries_.push_back(query);
      }
      if (query.size() < 12) continue;
      udp_.TrySendTo(got->source, CutAnswer(query));
    }
  }

  // Reads what came, answers the query once it is whole, sends what the system takes, and ends
  // the sending side once the answer is out; the relay closes the connection.
  void Serve(Connection& c, Bytes& buffer) {
    try {
      if (c.framedAnswer.empty()) {
        const std::optional<std::size_t> got = c.socket.Receive(buffer);
        if (!got) return;
        if (*got == 0 || c.received.size() + *got > 65537) {
          c.closed = true;
          return;
        }
        c.received.insert(c.received.end(), buffer.begin(),
                          buffer.begin() + static_cast<std::ptrdiff_t>(*got));
        if (c.received.size() < 2) return;
        const std::size_t length = std::size_t{c.received[0]} << 8 | c.received[1];
        if (c.received.size() < 2 + length) return;
        const Bytes query(c.received.begin() + 2,
                          c.received.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        {
          const std::lock_guard lock(mutex_);
          tcpQueries_.push_back(query);
        }
        if (query.size() < 12) {
          c.closed = true;
          return;
        }
        const Bytes whole = WholeAnswer(query);
        c.framedAnswer = {static_cast<std::uint8_t>(whole.size() >> 8),
                          static_cast<std::uint8_t>(whole.size())};
        c.framedAnswer.insert(c.framedAnswer.end(), whole.begin(), whole.end());
      }
      if (c.sent < c.framedAnswer.size()) {
        c.sent += c.socket.Send(std::span(c.framedAnswer).subspan(c.sent));
        if (c.sent == c.framedAnswer.size()) c.socket.ShutdownSending();
        return;
      }
      // Answered: what is read now is the relay's close.
      const std::optional<std::size_t> got = c.socket.Receive(buffer);
      if (got && *got == 0) c.closed = true;
    } catch (const platform::UdpError&) {
      c.closed = true;
    }
  }

  platform::UdpSocket udp_;
  std::optional<platform::TcpSocket> listener_;
  int refusing_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex mutex_;
  std::vector<Bytes> udpQueries_;
  std::vector<Bytes> tcpQueries_;
  std::thread thread_;
};

// Asks for the counters with SIGUSR1 and gives the line that came for it; empty when none came
// within three seconds.
std::string AskForCounters(ServiceRun& run) {
  const auto lines = [&] {
    const std::string journal = run.Program().Stderr();
    return std::count(journal.begin(), journal.end(), '\n');
  };
  const auto before = lines();
  if (!run.Program().Signal(SIGUSR1)) return "";
  if (!WaitUntil([&] { return lines() > before; })) return "";
  std::string line;
  std::istringstream journal(run.Program().Stderr());
  for (std::string next; std::getline(journal, next);) {
    if (next.find("queries=") != std::string::npos) line = next;
  }
  return line;
}

// A run whose one upstream is `upstream`, with `settings` ahead of the run's own.
void UseUpstream(ServiceRun& run, const CutOverUdpUpstream& upstream,
                 std::vector<std::string> settings = {}) {
  settings.push_back("ForwardDNSQueryToHost=127.0.0.1:" + std::to_string(upstream.Port()));
  run.Override(std::move(settings));
}

TEST(ExecutableTcpRetryTest, CutAnswerIsFetchedWholeOverTcpRelayedInTheClientsIdAndCached) {
  CutOverUdpUpstream upstream(CutOverUdpUpstream::Tcp::kAnswersWhole);
  ASSERT_NE(upstream.Port(), 0) << "no port free for both UDP and TCP";
  const std::uint16_t metricsPort = testsupport::FreeTcpPort();
  ServiceRun run;
  UseUpstream(run, upstream, {"MetricsListen=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(run.Start());

  const Bytes query = BuildQuery(0x2401, "large.example");
  ASSERT_TRUE(run.Query(query));
  const std::optional<Bytes> answer = run.Answers().Receive(3s);
  ASSERT_TRUE(answer) << "nothing reached the answer endpoint";
  const std::vector<Bytes> udp = upstream.UdpQueries();
  const std::vector<Bytes> tcp = upstream.TcpQueries();
  ASSERT_EQ(udp.size(), 1u);
  ASSERT_EQ(tcp.size(), 1u) << "no query came whole over TCP";
  EXPECT_EQ(WithoutId(udp[0]), WithoutId(query));
  EXPECT_EQ(WithoutId(tcp[0]), WithoutId(udp[0])) << "the TCP query is not the one forwarded";
  EXPECT_EQ(answer->size(), WholeAnswer(query).size());
  EXPECT_EQ(*answer, WithId(WholeAnswer(tcp[0]), 0x2401))
      << "not the whole answer in the client's ID";

  // A hit: the whole answer from the cache, bigger than a UDP answer without EDNS may be.
  ASSERT_TRUE(run.Query(WithId(query, 0x2402)));
  const std::optional<Bytes> hit = run.Answers().Receive(3s);
  ASSERT_TRUE(hit) << "the hit reached no answer endpoint";
  EXPECT_EQ(WithoutTtls(*hit), WithoutTtls(WithId(WholeAnswer(tcp[0]), 0x2402)));
  EXPECT_EQ(upstream.UdpQueries().size(), 1u) << "the hit went upstream";
  EXPECT_EQ(upstream.Connections(), 1u) << "the hit went upstream over TCP";

  const std::string line = AskForCounters(run);
  EXPECT_TRUE(line.ends_with(" tcp-retries=1 tcp-answered=1 tcp-failed=0")) << line;
  std::map<std::string, std::string> fields = CountersLineFields(line);
  EXPECT_EQ(fields["queries"], "2") << line;
  EXPECT_EQ(fields["hits"], "1") << line;
  EXPECT_EQ(fields["answered"], "1") << line;

  const std::optional<std::string> got = testsupport::HttpGet(metricsPort, "/metrics");
  ASSERT_TRUE(got) << "the metrics page did not answer";
  const testsupport::HttpReply reply = testsupport::ParseHttpReply(*got);
  ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  std::map<std::string, double> values = testsupport::MetricsValues(reply.body);
  EXPECT_EQ(values["vellomir_tcp_retries_total"], 1) << reply.body;
  EXPECT_EQ(values["vellomir_tcp_answered_total"], 1) << reply.body;
  EXPECT_EQ(values.count("vellomir_tcp_failed_total"), 1u) << reply.body;
  EXPECT_EQ(values["vellomir_tcp_failed_total"], 0) << reply.body;

  ASSERT_TRUE(run.Program().Signal(SIGTERM));
  EXPECT_EQ(run.Program().Wait(3s), "exit 0");
}

// The cut answer relayed as it came, in the client's ID: with the retry switched off, nothing
// connects; with an upstream that refuses the connection, it comes long before the client's
// deadline, since nothing is waited for.
struct CutRelayedCase {
  const char* name;
  CutOverUdpUpstream::Tcp tcp;
  std::vector<std::string> settings;
  const char* counters;  // how the counters line ends
  friend void PrintTo(const CutRelayedCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableCutAnswerTest : public testing::TestWithParam<CutRelayedCase> {};

TEST_P(ExecutableCutAnswerTest, IsRelayedAsItCameInTheClientsId) {
  const CutRelayedCase& c = GetParam();
  CutOverUdpUpstream upstream(c.tcp);
  ASSERT_NE(upstream.Port(), 0) << "no port free for both UDP and TCP";
  ServiceRun run;
  UseUpstream(run, upstream, c.settings);
  ASSERT_TRUE(run.Start());

  const Bytes query = BuildQuery(0x2411, "large.example");
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(run.Query(query));
  const std::optional<Bytes> answer = run.Answers().Receive(3s);
  const Clock::duration took = Clock::now() - sent;
  ASSERT_TRUE(answer) << "nothing reached the answer endpoint";
  ASSERT_EQ(upstream.UdpQueries().size(), 1u);
  EXPECT_EQ(*answer, WithId(CutAnswer(upstream.UdpQueries()[0]), 0x2411));
  EXPECT_LT(took, 1000ms) << "relayed only at the client's deadline";

  const std::string line = AskForCounters(run);
  EXPECT_TRUE(line.ends_with(c.counters)) << line;
  std::map<std::string, std::string> fields = CountersLineFields(line);
  EXPECT_EQ(fields["queries"], "1") << line;
  EXPECT_EQ(fields["answered"], "1") << line;
  EXPECT_EQ(upstream.Connections(), 0u) << "a connection was taken";

  ASSERT_TRUE(run.Program().Signal(SIGTERM));
  EXPECT_EQ(run.Program().Wait(3s), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutableCutAnswerTest,
    testing::Values(CutRelayedCase{"RetryOff",
                                   CutOverUdpUpstream::Tcp::kAnswersWhole,
                                   {"RetryTruncatedOverTCP=FALSE"},
                                   " tcp-retries=0 tcp-answered=0 tcp-failed=0"},
                    CutRelayedCase{"ConnectRefused",
                                   CutOverUdpUpstream::Tcp::kRefuses,
                                   {},
                                   " tcp-retries=1 tcp-answered=0 tcp-failed=1"}),
    [](const testing::TestParamInfo<CutRelayedCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace e2e
