// The metrics endpoint: the answers to request heads in memory, then a real endpoint on loopback
// against real clients, the hostile ones among them (too much, too slowly, too many at once),
// each followed by a scrape that must still be served.

#include "shell/MetricsEndpoint.h"

#include <gtest/gtest.h>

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
#include "shell/MetricsText.h"
#include "support/Loopback.h"
#include "support/TcpPeer.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpReply;
using testsupport::ParseHttpReply;
using testsupport::TcpPeer;

constexpr const char* kPage = "# HELP vellomir_queries_total Q.\n# TYPE vellomir_queries_total "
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
        HeadCase{"GetAsPrometheusSendsIt",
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
        HeadCase{"WordAfterVersion", "GET /metrics HTTP/1.1 x\r\n\r\n",
                 "HTTP/1.1 400 Bad Request", false},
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

  // A scrape answered in full with the page, and the connection closed in order.
  static testing::AssertionResult Serves(std::uint16_t port, const std::string& page) {
    const std::optional<std::string> got = testsupport::HttpGet(port, "/metrics", 5s);
    if (!got) return testing::AssertionFailure() << "no whole answer within 5 s";
    const HttpReply reply = ParseHttpReply(*got);
    if (reply.statusLine != "HTTP/1.1 200 OK" || reply.body != page) {
      return testing::AssertionFailure()
             << "answered " << testing::PrintToString(got->substr(0, 300)) << " ("
             << got->size() << " bytes)";
    }
    return testing::AssertionSuccess();
  }
  testing::AssertionResult Serves() { return Serves(Port(), page_); }

  const std::string page_ = kPage;
  std::atomic<bool> pageFails_{false};
  std::unique_ptr<MetricsEndpoint> endpoint_ = std::make_unique<MetricsEndpoint>(
      platform::Endpoint{testsupport::kLoopback, 0}, [this] {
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

// Bounds of a connection's time that hold in a sanitizer build too: it is never closed before
// kConnectionTime after it was made, and always within a few seconds more.
constexpr auto kCloseBound = kConnectionTime + 3s;

TEST_F(MetricsEndpointTest, SlowSenderIsClosedAtItsDeadline) {
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  TcpPeer peer(Port());
  const Clock::time_point connected = Clock::now();
  std::size_t sent = 0;
  // One byte each 200 ms: the head would take 8 s; bounded by it.
  while (sent < head.size() && !peer.Readable(200ms)) {
    if (!peer.Send(head.substr(sent++, 1))) break;
  }
  const TcpPeer::Read read = peer.ReadUntilClosed(kCloseBound);
  const auto took = Clock::now() - connected;
  EXPECT_TRUE(read.closed) << "still open " << (took / 1ms) << " ms after it was made";
  EXPECT_EQ(read.bytes, "") << "answered a head it never got whole";
  EXPECT_LT(sent, head.size()) << "the whole head went out before the close";
  EXPECT_GE(took, kConnectionTime - 20ms) << "closed before its time was up";
  EXPECT_LE(took, kCloseBound);
  EXPECT_TRUE(Serves());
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

struct CrowdCase {
  const char* name;
  bool oneLeaves;  // one of the idle connections closes; else all wait out their time
  friend void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }
};

class MetricsCrowdTest : public MetricsEndpointTest,
                         public testing::WithParamInterface<CrowdCase> {};

// kMaxConnections idle connections fill the endpoint: one more waits in the system's queue and
// is served only once one of them has gone, closed by its client or at its deadline; every idle
// one is closed by its deadline.
TEST_P(MetricsCrowdTest, ConnectionPastTheLimitIsServedOnceOneHasGone) {
  std::vector<TcpPeer> idle;
  const Clock::time_point connected = Clock::now();
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    idle.emplace_back(Port());
    ASSERT_TRUE(idle.back().Connected()) << "connection " << i;
  }
  TcpPeer waiting(Port());
  ASSERT_TRUE(waiting.Connected()) << "the system's queue took no more";
  ASSERT_TRUE(waiting.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(waiting.Readable(500ms)) << "served while " << kMaxConnections << " were open";

  if (GetParam().oneLeaves) {
    idle.front().Close();
    const TcpPeer::Read read = waiting.ReadUntilClosed(kCloseBound);
    EXPECT_EQ(ParseHttpReply(read.bytes).statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(read.closed);
    EXPECT_FALSE(idle.back().Readable(0ms))
        << "served only after the others' deadline, not when one left";
  } else {
    const TcpPeer::Read read = waiting.ReadUntilClosed(kConnectionTime + kCloseBound);
    EXPECT_EQ(ParseHttpReply(read.bytes).statusLine, "HTTP/1.1 200 OK");
    EXPECT_GE(Clock::now() - connected, kConnectionTime - 20ms)
        << "served before any idle connection's time was up";
  }
  for (std::size_t i = GetParam().oneLeaves ? 1 : 0; i < idle.size(); ++i) {
    const TcpPeer::Read read = idle[i].ReadUntilClosed(kCloseBound);
    EXPECT_TRUE(read.closed) << "idle connection " << i << " still open after "
                             << ((Clock::now() - connected) / 1ms) << " ms";
    EXPECT_EQ(read.bytes, "") << "idle connection " << i;
  }
  EXPECT_LE(Clock::now() - connected, kCloseBound);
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
  std::vector<TcpPeer> peers;
  for (std::size_t i = 0; i <= kMaxConnections; ++i) peers.emplace_back(Port());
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
