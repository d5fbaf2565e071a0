// The executable with an upstream that answers over UDP cut short (TC set, no record) and over
// TCP, on the same port, with the whole answer of 3,000 bytes: the answer endpoint gets the
// whole answer in the client's ID, a hit serves it from the cache, and the counters line and the
// metrics page count the exchange. With RetryTruncatedOverTCP=FALSE, or an upstream that refuses
// the connection, the cut answer is relayed as it came.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/ExecutableFixture.h"
#include "support/FakeTcpUpstream.h"
#include "support/LargeAnswers.h"
#include "support/MetricsPage.h"
#include "support/TcpPeer.h"

namespace e2e {
namespace {

using testsupport::CountersLineFields;
using testsupport::FakeTcpUpstream;
using testsupport::TcpBehaviour;

// The whole answer's size: far more than a UDP answer without EDNS may carry.
constexpr std::size_t kWholeSize = 3000;

FakeTcpUpstream::Options UpstreamThat(TcpBehaviour behaviour) {
  FakeTcpUpstream::Options options;
  options.behaviour = behaviour;
  options.tcpAnswer = [](const Bytes& query) {
    return testsupport::BuildLargeAnswer(query, kWholeSize);
  };
  return options;
}

// `answer` with the TTL of each of its records zeroed, to compare one a hit served, aged by the
// cache, with the one the upstream gave. Every record's owner is a two-byte pointer.
Bytes WithoutTtls(Bytes answer) {
  const std::size_t records = std::size_t{answer.at(6)} << 8 | answer.at(7);
  std::size_t at = testsupport::QuestionEndOf(answer);
  for (std::size_t r = 0; r < records && at + 12 <= answer.size(); ++r) {
    std::fill(answer.begin() + static_cast<std::ptrdiff_t>(at + 6),
              answer.begin() + static_cast<std::ptrdiff_t>(at + 10), 0);
    at += 12 + (std::size_t{answer[at + 10]} << 8 | answer[at + 11]);
  }
  return answer;
}

// A run whose one upstream is `upstream`, with `settings` ahead of the run's own.
void UseUpstream(ServiceRun& run, FakeTcpUpstream& upstream,
                 std::vector<std::string> settings = {}) {
  run.ForwardTo({&upstream.Udp()});
  run.Override(std::move(settings));
}

TEST(ExecutableTcpRetryTest, CutAnswerIsFetchedWholeOverTcpRelayedInTheClientsIdAndCached) {
  FakeTcpUpstream upstream(UpstreamThat(TcpBehaviour::kFullAnswer));
  const std::uint16_t metricsPort = testsupport::FreeTcpPort();
  ServiceRun run;
  UseUpstream(run, upstream, {"MetricsListen=127.0.0.1:" + std::to_string(metricsPort)});
  ASSERT_TRUE(run.Start());

  const Bytes query = BuildQuery(0x2401, "large.example");
  ASSERT_TRUE(run.Query(query));
  const std::optional<Bytes> answer = run.Answers().Receive(3s);
  ASSERT_TRUE(answer) << "nothing reached the answer endpoint";
  const std::vector<Bytes> udp = upstream.Udp().QueryBytes();
  const std::vector<Bytes> tcp = upstream.TcpQueries();
  ASSERT_EQ(udp.size(), 1u);
  ASSERT_EQ(tcp.size(), 1u) << "no query came whole over TCP";
  EXPECT_EQ(WithoutId(udp[0]), WithoutId(query));
  EXPECT_EQ(WithoutId(tcp[0]), WithoutId(udp[0])) << "the TCP query is not the one forwarded";
  EXPECT_EQ(answer->size(), kWholeSize);
  EXPECT_EQ(*answer, WithId(testsupport::BuildLargeAnswer(tcp[0], kWholeSize), 0x2401))
      << "not the whole answer in the client's ID";

  // A hit: the whole answer from the cache, bigger than a UDP answer without EDNS may be.
  ASSERT_TRUE(run.Query(WithId(query, 0x2402)));
  const std::optional<Bytes> hit = run.Answers().Receive(3s);
  ASSERT_TRUE(hit) << "the hit reached no answer endpoint";
  EXPECT_EQ(WithoutTtls(*hit), WithoutTtls(WithId(*answer, 0x2402)));
  EXPECT_EQ(upstream.Udp().QueryCount(), 1u) << "the hit went upstream";
  EXPECT_EQ(upstream.Connections(), 1u) << "the hit went upstream over TCP";

  const std::string line = run.AskForCountersLine();
  EXPECT_TRUE(
      line.ends_with(" tcp-retries=1 tcp-answered=1 tcp-failed=0 evicted=0 dnstap-dropped=0"))
      << line;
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
  TcpBehaviour tcp;
  std::vector<std::string> settings;
  const char* counters;  // how the counters line ends
  friend void PrintTo(const CutRelayedCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableCutAnswerTest : public testing::TestWithParam<CutRelayedCase> {};

TEST_P(ExecutableCutAnswerTest, IsRelayedAsItCameInTheClientsId) {
  const CutRelayedCase& c = GetParam();
  FakeTcpUpstream upstream(UpstreamThat(c.tcp));
  ServiceRun run;
  UseUpstream(run, upstream, c.settings);
  ASSERT_TRUE(run.Start());

  const Bytes query = BuildQuery(0x2411, "large.example");
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(run.Query(query));
  const std::optional<Bytes> answer = run.Answers().Receive(3s);
  const Clock::duration took = Clock::now() - sent;
  ASSERT_TRUE(answer) << "nothing reached the answer endpoint";
  const std::vector<Bytes> udp = upstream.Udp().QueryBytes();
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(*answer, WithId(testsupport::BuildTruncatedAnswer(udp[0]), 0x2411));
  EXPECT_LT(took, 1000ms) << "relayed only at the client's deadline";

  const std::string line = run.AskForCountersLine();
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
    testing::Values(
        CutRelayedCase{"RetryOff",
                       TcpBehaviour::kFullAnswer,
                       {"RetryTruncatedOverTCP=FALSE"},
                       " tcp-retries=0 tcp-answered=0 tcp-failed=0 evicted=0 dnstap-dropped=0"},
        CutRelayedCase{"ConnectRefused",
                       TcpBehaviour::kNoListener,
                       {},
                       " tcp-retries=1 tcp-answered=0 tcp-failed=1 evicted=0 dnstap-dropped=0"}),
    [](const testing::TestParamInfo<CutRelayedCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace e2e
