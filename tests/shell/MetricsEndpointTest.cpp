// The metrics endpoint: the answers to request heads in memory, then a real endpoint on loopback
// against real clients, the hostile ones among them (too much, too slowly, too many at once),
// each followed by a scrape that must still be served.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemTexts.h"
#include "platform/Udp.h"
#include "shell/MetricsEndpoint.h"
#include "shell/MetricsText.h"
#include "support/Loopback.h"
#include "support/TcpPeer.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpReply;
using testsupport::kLoopback;
using testsupport::LoopbackNumber;
using testsupport::ParseHttpReply;
using testsupport::TcpPeer;

constexpr const char* kPage =
    "# HELP vellomir_queries_total Q.\n# TYPE vellomir_queries_total "
    "counter\nvellomir_queries_total 7\n";

struct HeadCase {
  const char* name;
  std::string head;
  const char* statusLine;
  bool withPage;  // the body is the page (else a short text of the status)
  friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};

class MetricsReplyTest : public testing::TestWithParam<HeadCase> {};

// Every answer is whole HTTP/1.1 with a Content-Length that fits its body and closes the
// connection; only GET and HEAD of /metrics in HTTP/1.0 or 1.1 make the page.
TEST_P(MetricsReplyTest, AnswersTheHeadWithItsStatus) {
  const HeadCase& c = GetParam();
  int pages = 0;
  const std::string text = ReplyToRequest(c.head, [&] {
    ++pages;
    return std::string(kPage);
  });
  const HttpReply reply = ParseHttpReply(text);
  ASSERT_TRUE(reply.wellFormed) << text;
  EXPECT_EQ(reply.statusLine, c.statusLine);
  EXPECT_EQ(reply.fields.at("connection"), "close");
  const bool head = c.head.starts_with("HEAD ");
  if (c.withPage) {
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(reply.fields.at("content-type"), kMetricsContentType);
    EXPECT_EQ(reply.fields.at("content-length"), std::to_string(std::string(kPage).size()))
        << "HEAD tells the length GET would send";
    EXPECT_EQ(reply.body, head ? "" : kPage);
  } else {
    EXPECT_EQ(pages, 0) << "the page was made for an answer without it";
    EXPECT_EQ(reply.fields.at("content-length"), std::to_string(reply.body.size()));
    EXPECT_EQ(reply.body, std::string(c.statusLine).substr(9) + "\n");
  }
  if (std::string_view(c.statusLine).starts_with("HTTP/1.1 405")) {
    EXPECT_EQ(reply.fields.at("allow"), "GET, HEAD");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, MetricsReplyTest,
    testing::Values(
        HeadCase{"Get", "GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
        HeadCase{
            "GetAsPrometheusSendsIt",
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9153\r\nUser-Agent: Prometheus/2.42.0"
            "\r\nAccept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4"
            ";q=0.5\r\nAccept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n",
            "HTTP/1.1 200 OK", true},
        HeadCase{"Head", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
        HeadCase{"QueryString", "GET /metrics?name[]=vellomir_queries_total HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 200 OK", true},
        HeadCase{"Http10", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
        HeadCase{"BareLineFeeds", "GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", true},
        HeadCase{"OtherPath", "GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
        HeadCase{"Root", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
        HeadCase{"PathBelowMetrics", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
                 false},
        HeadCase{"PathCaseDiffers", "GET /Metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
                 false},
        HeadCase{"Post", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                 "HTTP/1.1 405 Method Not Allowed", false},
        HeadCase{"LowerCaseMethod", "get /metrics HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 405 Method Not Allowed", false},
        HeadCase{"Http20", "GET /metrics HTTP/2.0\r\n\r\n",
                 "HTTP/1.1 505 HTTP Version Not Supported", false},
        HeadCase{"Http19", "GET /metrics HTTP/1.9\r\n\r\n",
                 "HTTP/1.1 505 HTTP Version Not Supported", false},
        HeadCase{"Http09", "GET /metrics HTTP/0.9\r\n\r\n",
                 "HTTP/1.1 505 HTTP Version Not Supported", false},
        HeadCase{"EmptyLineBeforeTheRequest", "\r\nGET /metrics HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 200 OK", true},
        HeadCase{"EmptyLinesBeforeTheRequest", "\r\n\n\r\nGET /metrics HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 200 OK", true},
        HeadCase{"VersionNotADigit", "GET /metrics HTTP/1.x\r\n\r\n", "HTTP/1.1 400 Bad Request",
                 false},
        HeadCase{"MissingVersion", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        HeadCase{"WordAfterVersion", "GET /metrics HTTP/1.1 x\r\n\r\n", "HTTP/1.1 400 Bad Request",
                 false},
        HeadCase{"TwoSpaces", "GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        HeadCase{"EmptyLine", "\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        HeadCase{"Junk", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
                 "HTTP/1.1 400 Bad Request", false}),
    [](const testing::TestParamInfo<HeadCase>& param) { return std::string(param.param.name); });

TEST(MetricsReplyTest, OversizedHeadIsAnswered431) {
  const HttpReply reply = ParseHttpReply(ReplyToOversizedRequest());
  ASSERT_TRUE(reply.wellFormed);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(reply.fields.at("connection"), "close");
  EXPECT_EQ(reply.fields.at("content-length"), std::to_string(reply.body.size()));
}

// A head of exactly `size` bytes, its blank line included, for GET /metrics.
std::string HeadOfSize(std::size_t size) {
  const std::string start = "GET /metrics HTTP/1.1\r\nX-Padding: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

// A real endpoint on 127.0.0.1, port 0, with a page of the test's that may be made to fail.
class MetricsEndpointTest : public testing::Test {
 protected:
  std::uint16_t Port() const { return endpoint_->LocalEndpoint().port; }

  // A scrape (from `source`) answered in full with the page, and the connection closed in order.
  static testing::AssertionResult Serves(std::uint16_t port, const std::string& page,
                                         const platform::IpAddress& source = kLoopback) {
    const std::optional<std::string> got = testsupport::HttpGetFrom(source, port, "/metrics", 5s);
    if (!got) return testing::AssertionFailure() << "no whole answer within 5 s";
    const HttpReply reply = ParseHttpReply(*got);
    if (reply.statusLine != "HTTP/1.1 200 OK" || reply.body != page) {
      return testing::AssertionFailure()
             << "answered " << testing::PrintToString(got->substr(0, 300)) << " (" << got->size()
             << " bytes)";
    }
    return testing::AssertionSuccess();
  }
  testing::AssertionResult Serves(const platform::IpAddress& source = kLoopback) {
    return Serves(Port(), page_, source);
  }

  const std::string page_ = kPage;
  std::atomic<bool> pageFails_{false};
  std::unique_ptr<MetricsEndpoint> endpoint_ =
      std::make_unique<MetricsEndpoint>(platform::Endpoint{testsupport::kLoopback, 0}, [this] {
        if (pageFails_) throw std::runtime_error("the figures cannot be read");
        return page_;
      });
};

TEST_F(MetricsEndpointTest, GetIsAnsweredWithThePageAndTheConnectionClosed) {
  ASSERT_NE(Port(), 0);
  TcpPeer peer(Port());
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const TcpPeer::Read read = peer.ReadUntilClosed(5s);
  EXPECT_TRUE(read.closed) << "the connection was left open after the answer";
  EXPECT_FALSE(read.reset) << "the connection was reset rather than closed";
  HttpReply reply = ParseHttpReply(read.bytes);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.fields["content-type"], kMetricsContentType);
  EXPECT_EQ(reply.body, page_);
  EXPECT_TRUE(Serves()) << "a second scrape";
}

// A page larger than the socket's buffers goes out in pieces as the client reads.
TEST_F(MetricsEndpointTest, LargePageArrivesWhole) {
  std::string page;
  for (int i = 0; page.size() < (3u << 20); ++i)
    page += "vellomir_series_" + std::to_string(i) + "_total " + std::to_string(i) + "\n";
  const MetricsEndpoint large({testsupport::kLoopback, 0}, [&page] { return page; });
  EXPECT_TRUE(Serves(large.LocalEndpoint().port, page));
}

TEST_F(MetricsEndpointTest, HeadSentInPiecesIsAnswered) {
  TcpPeer peer(Port());
  for (const char* piece : {"GET /met", "rics HTTP/1.1\r", "\nHost: x\r\n", "\r"}) {
    ASSERT_TRUE(peer.Send(piece));
    EXPECT_FALSE(peer.Readable(100ms)) << "answered before the head was whole: " << piece;
  }
  ASSERT_TRUE(peer.Send("\n"));
  const TcpPeer::Read read = peer.ReadUntilClosed(5s);
  EXPECT_EQ(ParseHttpReply(read.bytes).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(MetricsEndpointTest, OtherPathIsAnswered404AndTheEndpointServesOn) {
  const std::optional<std::string> got = testsupport::HttpGet(Port(), "/favicon.ico");
  ASSERT_TRUE(got) << "no whole answer";
  EXPECT_EQ(ParseHttpReply(*got).statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(Serves());
}

struct FramingCase {
  const char* name;
  std::string bytes;
  const char* statusLine;
  friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

class MetricsHeadFramingTest : public MetricsEndpointTest,
                               public testing::WithParamInterface<FramingCase> {};

// A head ends at the first blank line after the empty lines a client may send before its
// request line. The bound holds exactly: a head of kMaxRequestHeadBytes is served, one byte
// more is not, and a stream that never ends its head, of empty lines too, is cut off after the
// bound, answered and closed.
TEST_P(MetricsHeadFramingTest, HeadIsAnsweredOnceWholeAndTheConnectionClosed) {
  const FramingCase& c = GetParam();
  TcpPeer peer(Port());
  ASSERT_TRUE(peer.Send(c.bytes)) << "the endpoint stopped taking bytes";
  const TcpPeer::Read read = peer.ReadUntilClosed(5s);
  EXPECT_TRUE(read.closed) << "the connection was left open";
  EXPECT_FALSE(read.reset) << "the connection was reset: the answer may be lost";
  EXPECT_EQ(ParseHttpReply(read.bytes).statusLine, c.statusLine) << read.bytes.substr(0, 200);
  EXPECT_TRUE(Serves());
}

// `line` `count` times over.
std::string Repeated(std::string_view line, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += line;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Heads, MetricsHeadFramingTest,
    testing::Values(
        FramingCase{"AtTheBound", HeadOfSize(kMaxRequestHeadBytes), "HTTP/1.1 200 OK"},
        FramingCase{"OneBytePast", HeadOfSize(kMaxRequestHeadBytes + 1),
                    "HTTP/1.1 431 Request Header Fields Too Large"},
        FramingCase{"NeverEnding", "GET /metrics HTTP/1.1\r\nX: " + std::string(64 << 10, 'a'),
                    "HTTP/1.1 431 Request Header Fields Too Large"},
        FramingCase{"EmptyLinesFirst", "\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        FramingCase{"BareEmptyLinesFirst", "\n\n\nGET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK"},
        FramingCase{"OnlyEmptyLines", Repeated("\r\n", kMaxRequestHeadBytes),
                    "HTTP/1.1 431 Request Header Fields Too Large"}),
    [](const testing::TestParamInfo<FramingCase>& param) { return std::string(param.param.name); });

// Slack for a loaded machine or a sanitizer build: a connection is never closed before its
// deadline, and always within this after it.
constexpr auto kLeeway = 3s;

struct LateHeadCase {
  const char* name;
  std::chrono::milliseconds byteEvery;  // 0: the client sends nothing
  friend void PrintTo(const LateHeadCase& c, std::ostream* os) { *os << c.name; }
};

class MetricsLateHeadTest : public MetricsEndpointTest,
                            public testing::WithParamInterface<LateHeadCase> {};

// A head that is not whole kHeadTime after its connection was taken is never answered: the
// connection is closed then, whether its client sent nothing or sends a byte at a time.
TEST_P(MetricsLateHeadTest, ConnectionIsClosedUnansweredAtTheHeadsDeadline) {
  const std::chrono::milliseconds byteEvery = GetParam().byteEvery;
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  TcpPeer peer(Port());
  const Clock::time_point connected = Clock::now();
  std::size_t sent = 0;
  // Bounded by the head's length: at a byte each 100 ms it would take 4 s.
  while (byteEvery > 0ms && sent < head.size() && !peer.Readable(byteEvery)) {
    if (!peer.Send(head.substr(sent++, 1))) break;
  }
  const TcpPeer::Read read = peer.ReadUntilClosed(kHeadTime + kLeeway);
  const auto took = Clock::now() - connected;
  EXPECT_TRUE(read.closed) << "still open " << (took / 1ms) << " ms after it was made";
  EXPECT_EQ(read.bytes, "") << "answered a head it never got whole";
  EXPECT_LT(sent, head.size()) << "the whole head went out before the close";
  EXPECT_GE(took, kHeadTime - 20ms) << "closed before its time was up";
  EXPECT_LE(took, kHeadTime + kLeeway);
  EXPECT_TRUE(Serves());
}

INSTANTIATE_TEST_SUITE_P(Clients, MetricsLateHeadTest,
                         testing::Values(LateHeadCase{"Idle", 0ms},
                                         LateHeadCase{"ByteByByte", 100ms}),
                         [](const testing::TestParamInfo<LateHeadCase>& param) {
                           return std::string(param.param.name);
                         });

// A head in time leaves the connection the rest of kConnectionTime to take its answer: a page
// larger than the sockets' buffers, read only once kHeadTime has passed, arrives whole.
TEST_F(MetricsEndpointTest, AnswerReadAfterTheHeadsDeadlineArrivesWhole) {
  std::string page;
  for (int i = 0; page.size() < (8u << 20); ++i)
    page += "vellomir_series_" + std::to_string(i) + "_total " + std::to_string(i) + "\n";
  const MetricsEndpoint large({kLoopback, 0}, [&page] { return page; });
  TcpPeer peer(large.LocalEndpoint().port);
  ASSERT_TRUE(peer.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(kHeadTime + 300ms);
  const TcpPeer::Read read = peer.ReadUntilClosed(kConnectionTime + kLeeway);
  EXPECT_TRUE(read.closed);
  const HttpReply reply = ParseHttpReply(read.bytes);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body.size(), page.size()) << "the answer was cut short";
  EXPECT_TRUE(reply.body == page);
}

// The page cannot be made: the connection is closed without an answer, the endpoint lives on.
TEST_F(MetricsEndpointTest, PageThatFailsClosesTheConnectionAndTheEndpointServesOn) {
  pageFails_ = true;
  TcpPeer peer(Port());
  ASSERT_TRUE(peer.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  const TcpPeer::Read read = peer.ReadUntilClosed(5s);
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.bytes, "");
  pageFails_ = false;
  EXPECT_TRUE(Serves());
}

// A client at one address holds its share of the connections and no more: a further one from
// it, a whole GET though it sends, is closed unanswered, while a client at another address is
// served; once the share's connections have gone, the address is served again.
TEST_F(MetricsEndpointTest, ConnectionPastItsSourcesShareIsClosedUnanswered) {
  const platform::IpAddress source = LoopbackNumber(2);
  std::vector<TcpPeer> held;
  for (std::size_t i = 0; i < kMaxConnectionsPerSource; ++i) {
    held.emplace_back(Port(), source);
    ASSERT_TRUE(held.back().Connected()) << "connection " << i << " from 127.0.0.2";
  }
  TcpPeer further(Port(), source);
  ASSERT_TRUE(further.Connected());
  ASSERT_TRUE(further.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  const TcpPeer::Read refused = further.ReadUntilClosed(kLeeway);
  EXPECT_TRUE(refused.closed) << "connection " << kMaxConnectionsPerSource + 1
                              << " from one address was left open";
  EXPECT_EQ(refused.bytes, "") << "connection " << kMaxConnectionsPerSource + 1
                               << " from one address was served";
  EXPECT_TRUE(Serves(kLoopback)) << "another address was not served meanwhile";

  for (std::size_t i = 0; i < held.size(); ++i)
    EXPECT_TRUE(held[i].ReadUntilClosed(kHeadTime + kLeeway).closed) << "connection " << i;
  EXPECT_TRUE(Serves(source)) << "the address was not served again once its share was free";
}

struct FloodCase {
  const char* name;
  const char* sent;  // what each of the flood's connections sends and never ends
  friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};

class MetricsFloodTest : public MetricsEndpointTest,
                         public testing::WithParamInterface<FloodCase> {};

// kMaxConnections connections from one address, idle or with a head that never ends, keep no
// scrape from another address out: it is served while that address still holds its share
// (for kHeadTime; the scrape takes well under a millisecond), not once they have gone. Every
// one of them is closed unanswered by its head's deadline.
TEST_P(MetricsFloodTest, FloodFromOneSourceKeepsNoScrapeFromAnotherOut) {
  const std::string sent = GetParam().sent;
  std::vector<TcpPeer> flood;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    flood.emplace_back(Port(), LoopbackNumber(2));
    ASSERT_TRUE(flood.back().Connected()) << "connection " << i;
    if (!sent.empty()) flood.back().Send(sent);  // one already closed takes nothing
  }
  const Clock::time_point scraped = Clock::now();
  EXPECT_TRUE(Serves(kLoopback)) << "no scrape while one address held " << kMaxConnections;
  RecordProperty("scrape_us", static_cast<int>((Clock::now() - scraped) / 1us));
  const auto open = std::ranges::count_if(flood, [](const TcpPeer& p) { return !p.Readable(0ms); });
  EXPECT_GT(open, 0) << "served only once the flood's connections had all been closed";
  for (std::size_t i = 0; i < flood.size(); ++i) {
    const TcpPeer::Read read = flood[i].ReadUntilClosed(kHeadTime + kLeeway);
    EXPECT_TRUE(read.closed) << "connection " << i << " left open";
    EXPECT_EQ(read.bytes, "") << "connection " << i << " answered";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, MetricsFloodTest,
    testing::Values(FloodCase{"Idle", ""},
                    FloodCase{"HeadNeverEnds", "GET /metrics HTTP/1.1\r\nX-Slow: a"}),
    [](const testing::TestParamInfo<FloodCase>& param) { return std::string(param.param.name); });

// `count` idle connections to `port`, kMaxConnectionsPerSource from each of 127.0.0.2,
// 127.0.0.3, … in turn, so that none is refused for its source.
std::vector<TcpPeer> FromManySources(std::uint16_t port, std::size_t count) {
  std::vector<TcpPeer> peers;
  for (std::size_t i = 0; i < count; ++i) {
    const auto number = static_cast<std::uint8_t>(2 + i / kMaxConnectionsPerSource);
    peers.emplace_back(port, LoopbackNumber(number));
  }
  return peers;
}

struct CrowdCase {
  const char* name;
  bool oneLeaves;  // one of the idle connections closes; else all wait out their time
  friend void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }
};

class MetricsCrowdTest : public MetricsEndpointTest,
                         public testing::WithParamInterface<CrowdCase> {};

// kMaxConnections idle connections from many addresses fill the endpoint: one more waits in
// the system's queue and is served only once one of them has gone, closed by its client or at
// its head's deadline; every idle one is closed by that deadline.
TEST_P(MetricsCrowdTest, ConnectionPastTheLimitIsServedOnceOneHasGone) {
  const Clock::time_point connected = Clock::now();
  std::vector<TcpPeer> idle = FromManySources(Port(), kMaxConnections);
  for (std::size_t i = 0; i < idle.size(); ++i)
    ASSERT_TRUE(idle[i].Connected()) << "connection " << i;
  TcpPeer waiting(Port());
  ASSERT_TRUE(waiting.Connected()) << "the system's queue took no more";
  ASSERT_TRUE(waiting.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(waiting.Readable(200ms)) << "served while " << kMaxConnections << " were open";

  if (GetParam().oneLeaves) {
    idle.front().Close();
    const TcpPeer::Read read = waiting.ReadUntilClosed(kLeeway);
    EXPECT_EQ(ParseHttpReply(read.bytes).statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(read.closed);
    EXPECT_FALSE(idle.back().Readable(0ms))
        << "served only after the others' deadline, not when one left";
  } else {
    const TcpPeer::Read read = waiting.ReadUntilClosed(kHeadTime + kLeeway);
    EXPECT_EQ(ParseHttpReply(read.bytes).statusLine, "HTTP/1.1 200 OK");
    EXPECT_GE(Clock::now() - connected, kHeadTime - 20ms)
        << "served before any idle connection's time was up";
  }
  for (std::size_t i = GetParam().oneLeaves ? 1 : 0; i < idle.size(); ++i) {
    const TcpPeer::Read read = idle[i].ReadUntilClosed(kHeadTime + kLeeway);
    EXPECT_TRUE(read.closed) << "idle connection " << i << " still open after "
                             << ((Clock::now() - connected) / 1ms) << " ms";
    EXPECT_EQ(read.bytes, "") << "idle connection " << i;
  }
  EXPECT_LE(Clock::now() - connected, kHeadTime + kLeeway);
  EXPECT_TRUE(Serves());
}

INSTANTIATE_TEST_SUITE_P(Connections, MetricsCrowdTest,
                         testing::Values(CrowdCase{"OneLeaves", true},
                                         CrowdCase{"AllWaitOutTheirTime", false}),
                         [](const testing::TestParamInfo<CrowdCase>& param) {
                           return std::string(param.param.name);
                         });

// The endpoint stops promptly while its connections are full and one more waits; every client
// sees its connection end.
TEST_F(MetricsEndpointTest, StopsPromptlyWhileConnectionsAreHeld) {
  std::vector<TcpPeer> peers = FromManySources(Port(), kMaxConnections);
  peers.emplace_back(Port());
  ASSERT_TRUE(peers.back().Send("GET /metrics HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);  // let the endpoint take what it takes
  const Clock::time_point stopping = Clock::now();
  endpoint_.reset();
  EXPECT_LE(Clock::now() - stopping, 2s) << "the stop waited on its connections";
  for (std::size_t i = 0; i < peers.size(); ++i)
    EXPECT_TRUE(peers[i].ReadUntilClosed(1s).closed) << "connection " << i << " left open";
}

TEST_F(MetricsEndpointTest, SecondEndpointOnTheSamePortFailsAsAUdpListenerDoes) {
  try {
    MetricsEndpoint second({testsupport::kLoopback, Port()}, [] { return std::string(); });
    FAIL() << "a second endpoint listens on port " << Port();
  } catch (const platform::UdpError& error) {
    EXPECT_EQ(error.what(), std::string(platform::texts::kAddressInUse));
  }
  EXPECT_TRUE(Serves());
}

TEST(MetricsEndpointIpv6Test, ServesOnIpv6Loopback) {
  if (!testsupport::HasIpv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  MetricsEndpoint endpoint({testsupport::kIpv6Loopback, 0}, [] { return std::string(kPage); });
  const std::optional<std::string> got =
      testsupport::HttpGet(endpoint.LocalEndpoint().port, "/metrics", 5s, true);
  ASSERT_TRUE(got) << "no whole answer over ::1";
  const HttpReply reply = ParseHttpReply(*got);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, kPage);
}

}  // namespace
}  // namespace shell
