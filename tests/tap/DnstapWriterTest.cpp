// The dnstap writer against a real collector, fstrm_capture, on a unix socket and over TCP:
// each kind of message arrives with its fields, read back by protobuf-c and by dnstap-ldns; a
// collector that is away costs only counted drops, and the stream resumes once it is back; a
// collector stopped and started during a load is lost and reached again, each said once in the
// log; and a collector that never finishes its handshake holds up neither the messages nor the
// close.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DnstapCapture.h"
#include "relay/RelayFixture.h"
#include "support/DnsMessages.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"
#include "tap/DnstapWriter.h"

namespace taptest {
namespace {

using namespace std::chrono_literals;
using relaytest::RecordingLog;
using testsupport::BuildAnswer;
using testsupport::BuildQuery;
using testsupport::WaitUntil;

constexpr int kClientQuery = 5;
constexpr int kClientResponse = 6;
constexpr int kForwarderQuery = 7;
constexpr int kForwarderResponse = 8;

const platform::Endpoint kClient{platform::IpAddress::Ipv4(0x7f000005), 40001};
const platform::Endpoint kUpstream{platform::IpAddress::Ipv4(0x7f000007), 5353};
const platform::Endpoint kAnswerEndpoint{platform::IpAddress::Ipv4(0x7f000009), 5300};

tap::DnstapWriterSettings SettingsFor(const tap::CollectorAddress& collector,
                                      std::size_t queueBytes = std::size_t{16} << 20) {
  tap::DnstapWriterSettings s;
  s.collector = collector;
  s.collectorText = "collector";
  s.stream = {"relay-test", "Vellomir 1.03"};
  s.queueBytes = queueBytes;
  s.listener = {platform::IpAddress::Ipv4(0x7f000002), 53};
  return s;
}

// Whether a line of the log ends with `end`.
bool HasLine(RecordingLog& log, const std::string& end) {
  const std::vector<std::string> lines = log.Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
  });
}

// Sends one exchange's four messages, the query's name telling them apart.
void SendExchange(tap::DnstapWriter& writer, int n) {
  const auto now = relay::RelayClock::now();
  const std::vector<std::uint8_t> query =
      BuildQuery(static_cast<std::uint16_t>(n), "n" + std::to_string(n) + ".tap.test");
  const std::vector<std::uint8_t> answer = BuildAnswer(query);
  writer.ClientQuery(kClient, query, now);
  writer.ForwarderQuery(kUpstream, false, query, now);
  writer.ForwarderResponse(kUpstream, false, answer, now, now + 1ms);
  writer.ClientResponse(kClient, kAnswerEndpoint, answer, relay::AnswerSource::kUpstream, now,
                        now + 1ms);
}

class DnstapWriterOn : public testing::TestWithParam<Capture::Kind> {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  }
  testsupport::TempDir folder_;
};

TEST_P(DnstapWriterOn, EveryKindOfMessageArrivesWithItsFields) {
  Capture capture(GetParam(), folder_.Path(), "all");
  ASSERT_TRUE(capture.Ready()) << capture.Stderr();
  RecordingLog log;
  tap::DnstapWriter writer(SettingsFor(capture.Address()), log);
  const auto asked = relay::RelayClock::now();
  const std::vector<std::uint8_t> query = BuildQuery(0x1234, "kinds.tap.test");
  const std::vector<std::uint8_t> answer = BuildAnswer(query);
  writer.ClientQuery(kClient, query, asked);
  writer.ForwarderQuery(kUpstream, true, query, asked);
  writer.ForwarderResponse(kUpstream, true, answer, asked, asked + 2ms);
  writer.ClientResponse(kClient, kAnswerEndpoint, answer, relay::AnswerSource::kCacheHit, asked,
                        asked + 3ms);
  writer.ClientResponse(kClient, kAnswerEndpoint, {}, relay::AnswerSource::kTimedOut, asked,
                        asked + 1s);
  writer.Close();
  EXPECT_EQ(writer.DroppedMessages(), 0u);
  const std::vector<CapturedMessage> got = capture.Stop();
  ASSERT_EQ(got.size(), 5u) << capture.Stderr();

  for (const CapturedMessage& m : got) {
    EXPECT_EQ(m.identity, "relay-test");
    EXPECT_EQ(m.version, "Vellomir 1.03");
    ASSERT_TRUE(m.queryTimeSeconds);
  }
  EXPECT_EQ(got[0].type, kClientQuery);
  EXPECT_EQ(got[0].protocol, 1);
  EXPECT_EQ(got[0].queryAddress, "127.0.0.5");
  EXPECT_EQ(got[0].queryPort, 40001u);
  EXPECT_EQ(got[0].responseAddress, "127.0.0.2");
  EXPECT_EQ(got[0].responsePort, 53u);
  EXPECT_EQ(got[0].queryMessage, query);
  EXPECT_FALSE(got[0].hasResponseMessage);

  // The relay's own socket is not named: the upstream's family, port 0.
  EXPECT_EQ(got[1].type, kForwarderQuery);
  EXPECT_EQ(got[1].protocol, 2);
  EXPECT_EQ(got[1].queryAddress, "0.0.0.0");
  EXPECT_EQ(got[1].queryPort, 0u);
  EXPECT_EQ(got[1].responseAddress, "127.0.0.7");
  EXPECT_EQ(got[1].responsePort, 5353u);
  EXPECT_EQ(got[2].type, kForwarderResponse);
  EXPECT_EQ(got[2].responseMessage, answer);
  ASSERT_TRUE(got[2].responseTimeSeconds);

  EXPECT_EQ(got[3].type, kClientResponse);
  EXPECT_EQ(got[3].queryAddress, "127.0.0.5");
  EXPECT_EQ(got[3].responseMessage, answer);
  EXPECT_EQ(got[3].extra, "answer-endpoint=127.0.0.9:5300 source=cache-hit");
  EXPECT_EQ(got[4].extra, "answer-endpoint=127.0.0.9:5300 source=timeout");
  EXPECT_FALSE(got[4].hasResponseMessage);

  const std::vector<std::string> lines = capture.LdnsLines();
  ASSERT_EQ(lines.size(), 5u);
  const char* const kinds[] = {" CQ 127.0.0.5 UDP ", " FQ 127.0.0.7 TCP ", " FR 127.0.0.7 TCP ",
                               " CR 127.0.0.5 UDP ", " CR 127.0.0.5 UDP "};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(kinds[i]), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[0].find("\"kinds.tap.test.\" IN A"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Collectors, DnstapWriterOn,
                         testing::Values(Capture::Kind::kUnix, Capture::Kind::kTcp),
                         [](const auto& p) {
                           return std::string(p.param == Capture::Kind::kUnix ? "Unix" : "Tcp");
                         });

class DnstapWriterCollector : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  }
  testsupport::TempDir folder_;
};

TEST_F(DnstapWriterCollector, AwayCostsCountedDropsAndTheStreamResumesOnceItIsBack) {
  // The collector's address, with nobody there yet.
  tap::CollectorAddress address{
      tap::CollectorAddress::Kind::kUnix, folder_.Path() + "/later.sock", {}};
  RecordingLog log;
  // A small queue, which the messages sent while nobody listens overflow.
  tap::DnstapWriter writer(SettingsFor(address, 64 << 10), log);
  constexpr int kWhileAway = 1000;
  for (int n = 0; n < kWhileAway; ++n) SendExchange(writer, n);
  EXPECT_GT(writer.DroppedMessages(), 0u) << "a queue of 64 KiB took 4,000 messages";
  ASSERT_TRUE(WaitUntil([&] {
    return HasLine(log,
                   "collector not reached: no collector answers there, or it refused the stream");
  })) << "no line for the loss";

  Capture capture(Capture::Kind::kUnix, folder_.Path(), "later");
  ASSERT_TRUE(capture.Ready()) << capture.Stderr();
  // The next attempt comes within the backoff's first steps.
  ASSERT_TRUE(WaitUntil([&] { return HasLine(log, "collector reached"); }, 10s))
      << "the writer did not reach the collector again";
  constexpr int kOnceBack = 10;
  for (int n = kWhileAway; n < kWhileAway + kOnceBack; ++n) SendExchange(writer, n);
  writer.Close();
  const std::vector<CapturedMessage> got = capture.Stop();
  // The collector never went away once reached: every message arrived or was counted.
  EXPECT_EQ(got.size() + writer.DroppedMessages(), 4u * (kWhileAway + kOnceBack));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type, kClientResponse);
  EXPECT_EQ(log.Lines().size(), 2u) << "one line for the loss, one for the regaining";
}

TEST_F(DnstapWriterCollector, StoppedAndStartedDuringALoadIsLostAndReachedAgain) {
  auto first = std::make_unique<Capture>(Capture::Kind::kUnix, folder_.Path(), "first");
  ASSERT_TRUE(first->Ready()) << first->Stderr();
  RecordingLog log;
  tap::DnstapWriter writer(SettingsFor(first->Address()), log);
  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  // The load: paced, bounded in count and in time.
  std::thread load([&] {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!stop && exchanges < 200'000 && std::chrono::steady_clock::now() < giveUp) {
      SendExchange(writer, exchanges++);
      std::this_thread::sleep_for(100us);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return exchanges > 500; }));
  const std::vector<CapturedMessage> before = first->Stop();
  ASSERT_TRUE(WaitUntil([&] { return HasLine(log, "collector lost"); }, 5s))
      << "no line for the loss";
  Capture second(Capture::Kind::kUnix, folder_.Path(), "first");
  ASSERT_TRUE(second.Ready()) << second.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return HasLine(log, "collector reached"); }, 10s))
      << "not reached again";
  const int atRegaining = exchanges;
  ASSERT_TRUE(WaitUntil([&] { return exchanges > atRegaining + 500; }));
  stop = true;
  load.join();
  writer.Close();
  const std::vector<CapturedMessage> after = second.Stop();
  const std::size_t sent = 4u * static_cast<std::size_t>(exchanges.load());
  EXPECT_GT(before.size(), 0u);
  EXPECT_GT(after.size(), 0u) << "the stream did not resume";
  // What went into the socket of the collector that left is lost without a trace; the rest
  // arrived or was counted.
  EXPECT_GT(writer.DroppedMessages(), 0u);
  EXPECT_LE(before.size() + after.size() + writer.DroppedMessages(), sent);
  EXPECT_EQ(log.Lines().size(), 2u) << "one line for the loss, one for the regaining";
}

TEST_F(DnstapWriterCollector, OneThatNeverAnswersTheHandshakeHoldsUpNothing) {
  // A TCP listener that takes the connection and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  tap::CollectorAddress address;
  address.endpoint = {platform::IpAddress::Ipv4(0x7f000001), ntohs(at.sin_port)};
  RecordingLog log;
  {
    tap::DnstapWriter writer(SettingsFor(address, 64 << 10), log);
    for (int n = 0; n < 1000; ++n) SendExchange(writer, n);
    EXPECT_GT(writer.DroppedMessages(), 0u);
    writer.Close();  // returns, though the writer's thread waits on the collector
  }
  ::close(listener);
}

}  // namespace
}  // namespace taptest
