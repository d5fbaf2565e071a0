// The executable with MetricsListen: after a known load the page shows what the counters line
// and the answer endpoint show, and passes promtool; hostile clients of the endpoint hold up no
// query; a setting that does not read, or a port that is taken, stops the run.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/ExecutableFixture.h"
#include "app/MetricsRun.h"
#include "platform/ProfileReader.h"
#include "platform/SystemTexts.h"
#include "platform/Tcp.h"
#include "support/Loopback.h"
#include "support/MetricsPage.h"
#include "support/TcpPeer.h"

namespace e2e {
namespace {

using testsupport::MetricsValues;
using testsupport::TcpPeer;

// Where the scrapes show the load has been counted in full: the histogram holds a wait for every
// datagram at the answer endpoint. The relay records a wait once its datagram is sent, so a
// scrape just after the last one arrived may come a moment early.
std::optional<std::string> ScrapeOnceCounted(MetricsRun& metrics, int datagrams) {
  std::optional<std::string> page;
  testsupport::WaitUntil([&] {
    page = metrics.Scrape();
    return page && MetricsValues(*page)["vellomir_answer_seconds_count"] == datagrams;
  });
  return page;
}

TEST(ExecutableMetricsTest, PageAfterAKnownLoadMatchesTheCountersLineAndTheAnswers) {
  MetricsRun metrics;
  ASSERT_TRUE(metrics.Start());
  const double launched =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const KnownLoad load{.misses = 5, .hits = 5, .timeouts = 2};
  ASSERT_TRUE(metrics.Send(load));
  EXPECT_FALSE(metrics.Run().Answers().Receive(200ms)) << "more datagrams than queries";

  const std::optional<std::string> counted = ScrapeOnceCounted(metrics, load.Queries());
  ASSERT_TRUE(counted) << "no scrape answered";
  const std::string line = metrics.CountersLine();
  ASSERT_NE(line, "") << "no counters line for SIGUSR1";
  const std::optional<std::string> page = metrics.Scrape();
  ASSERT_TRUE(page);
  const std::map<std::string, double> values = MetricsValues(*page);

  // Field by field as the line has them: the line's own first, the upstream's among them.
  const std::map<std::string, std::string> fields = testsupport::CountersLineFields(line);
  EXPECT_EQ(fields.at("queries"), std::to_string(load.Queries())) << line;
  EXPECT_EQ(fields.at("hits"), std::to_string(load.hits)) << line;
  EXPECT_EQ(fields.at("answered"), std::to_string(load.misses)) << line;
  EXPECT_EQ(fields.at("timeouts"), std::to_string(load.timeouts)) << line;
  for (const auto& [series, value] :
       testsupport::SeriesOfCountersLine(line, {metrics.UpstreamAddress()})) {
    const auto found = values.find(series);
    ASSERT_NE(found, values.end()) << series << " is not on the page:\n" << *page;
    EXPECT_DOUBLE_EQ(found->second, value) << series << " differs from the line " << line;
  }

  // A datagram at the answer endpoint for each query, and a wait counted for each datagram;
  // the time-outs waited their second, past the 0.5 s bucket.
  EXPECT_EQ(values.at("vellomir_answer_seconds_count"), load.Queries());
  EXPECT_EQ(values.at("vellomir_answer_seconds_bucket{le=\"+Inf\"}"), load.Queries());
  EXPECT_LE(values.at("vellomir_answer_seconds_bucket{le=\"0.5\"}"), load.misses + load.hits);
  EXPECT_GE(values.at("vellomir_answer_seconds_sum"), 0.5 * load.timeouts);
  EXPECT_EQ(values.at("vellomir_cache_entries"), load.misses);
  EXPECT_GT(values.at("vellomir_cache_bytes"), 0);
  EXPECT_EQ(values.at("vellomir_cache_max_entries"), 100);
  EXPECT_EQ(values.at("vellomir_waiting_clients"), 0);
  EXPECT_EQ(values.at("vellomir_send_queue_datagrams{queue=\"answer\"}"), 0);
  EXPECT_EQ(values.at("vellomir_send_queue_datagrams{queue=\"upstream1\"}"), 0);
  EXPECT_EQ(values.at("vellomir_build_info{version=\"1.03\"}"), 1);
  EXPECT_GT(values.at("process_start_time_seconds"), launched - 60);
  EXPECT_LE(values.at("process_start_time_seconds"), launched + 1);

  const std::string promtool = testsupport::PromtoolPath();
  if (!promtool.empty()) {
    const testsupport::PromtoolVerdict verdict = testsupport::CheckWithPromtool(promtool, *page);
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\nthe page:\n" << *page;
    EXPECT_EQ(verdict.output, "");
  }
  ASSERT_TRUE(metrics.Run().Program().Signal(SIGTERM));
  EXPECT_EQ(metrics.Run().Program().Wait(3s), "exit 0");
  EXPECT_FALSE(TcpPeer(metrics.MetricsPort()).Connected()) << "still listening after the stop";
}

// A hostile client at one address keeps as many connections open as the endpoint serves,
// opening a new one for each that is closed, for three seconds: half of them idle, half sending
// a byte of a head that never ends each turn. Meanwhile every query is answered as usual, within
// the relay's own deadline (an empty datagram would come at a second), and every scrape from
// another address is served; afterwards a scrape has counted every query.
TEST(ExecutableMetricsTest, HostileScrapersHoldUpNoQueryAndNoScrapeFromAnotherAddress) {
  MetricsRun metrics;
  ASSERT_TRUE(metrics.Start());
  const std::uint16_t port = metrics.MetricsPort();
  const platform::IpAddress hostile = testsupport::LoopbackNumber(2);
  constexpr std::size_t kHostileConnections = 64;
  std::vector<TcpPeer> flood;
  for (std::size_t i = 0; i < kHostileConnections; ++i) {
    flood.emplace_back(port, hostile);
    if (i % 2 == 1) flood.back().Send("GET /metrics HTTP/1.1\r\nX-Slow: ");
  }

  std::uint16_t id = 0x6100;
  int answered = 0;
  Clock::duration slowestScrape{};
  const Clock::time_point started = Clock::now();
  // Turns of a query and a scrape each 200 ms, for 3 s.
  while (Clock::now() - started < 3s) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (flood[i].Readable(0ms)) {
        flood[i] = TcpPeer(port, hostile);  // closed by the endpoint: opened again at once
      } else if (i % 2 == 1) {
        flood[i].Send("a");
      }
    }
    ++id;
    const Bytes query = BuildQuery(id, "while-held-" + std::to_string(id) + ".example");
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(metrics.Run().Query(query));
    const std::optional<Bytes> answer = metrics.Run().Answers().Receive(3s);
    ASSERT_TRUE(answer) << "query " << answered << " not answered while the endpoint was held"
                        << metrics.Run().Answers().StrangersNote();
    EXPECT_EQ(*answer, BuildAnswer(query))
        << "query " << answered << " timed out" << metrics.Run().Answers().StrangersNote();
    EXPECT_LT(Clock::now() - sent, 1s) << "query " << answered << " waited for the endpoint";
    ++answered;

    const Clock::time_point asked = Clock::now();
    EXPECT_TRUE(metrics.Scrape()) << "a scrape from 127.0.0.1 was kept out by 127.0.0.2";
    slowestScrape = std::max(slowestScrape, Clock::now() - asked);
    std::this_thread::sleep_for(200ms);
  }
  RecordProperty("slowest_scrape_us", static_cast<int>(slowestScrape / 1us));
  EXPECT_GE(answered, 5) << "fewer turns than three seconds hold";

  flood.clear();
  const std::optional<std::string> page = metrics.Scrape();
  ASSERT_TRUE(page) << "no scrape served after the hostile client";
  EXPECT_EQ(MetricsValues(*page)["vellomir_queries_total"], answered);
}

struct ListenCase {
  const char* name;
  std::string value;
  std::string named = value;  // what the message names
  friend void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableMetricsListenTest : public testing::TestWithParam<ListenCase> {};

// Settings of a run whose DNS port lies below the system's range for port 0, so that no other
// socket takes it while the run goes on.
struct StoppedRun {
  Machine machine;
  testsupport::FakeUpstream upstream;
  testsupport::AnswerEndpoint answers;
  std::uint16_t port = testsupport::BoundBelowEphemeralPorts().LocalEndpoint().port;

  explicit StoppedRun(const std::string& metricsListen) {
    machine.PlantRootPath();
    machine.WriteSettings({"LogFile=relay.log", "ListenIP=127.0.0.1",
                           "ListenPort=" + std::to_string(port), "ForwardDNSQueryToHost=127.0.0.1",
                           "ForwardDNSQueryToPort=" + std::to_string(upstream.Port()),
                           "SendDNSResponseToHost=127.0.0.1",
                           "SendDNSResponseToPort=" + std::to_string(answers.Port()),
                           "MetricsListen=" + metricsListen});
  }
};

// The run stops before it is ready, exit status 1, the setting named on standard error; the DNS
// port is left free. A name is refused as a name, never looked up.
TEST_P(ExecutableMetricsListenTest, MalformedSettingStopsTheRun) {
  const ListenCase& c = GetParam();
  StoppedRun stopped(c.value);
  const Machine::Run run = stopped.machine.RunToEnd({}, 5s);
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.notified, std::vector<std::string>{});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Service1: " +
                         platform::texts::ServiceFailed(
                             "execute", "MetricsListen: \"" + c.named +
                                            "\" ist keine Adresse mit Port (ADRESSE:PORT, eine "
                                            "IPv6-Adresse in Klammern).") +
                         "\n");
  EXPECT_FALSE(UdpPortBound(stopped.port)) << "the DNS port is still bound";
}

INSTANTIATE_TEST_SUITE_P(
    Values, ExecutableMetricsListenTest,
    testing::Values(
        ListenCase{"Name", "metrics.example:9153"}, ListenCase{"NoPort", "127.0.0.1"},
        ListenCase{"BareIpv6", "::1:9153"}, ListenCase{"PortZero", "127.0.0.1:0"},
        ListenCase{"PortPastRange", "127.0.0.1:65536"},
        ListenCase{"LeadingZero", "127.0.0.01:9153"},
        // Cut at the reader's limit, it would read as 127.0.0.1:9153.
        ListenCase{"PastTheReadersLimit",
                   "127.0.0.1:9153" + std::string(platform::kProfileValueLimit, ' ') + "1",
                   "127.0.0.1:9153" + std::string(platform::kProfileValueLimit - 14, ' ') + "..."}),
    [](const testing::TestParamInfo<ListenCase>& param) { return std::string(param.param.name); });

// Another socket listens on the port: the run stops as on a DNS port in use, before it is ready.
TEST(ExecutableMetricsListenTest, PortInUseStopsTheRun) {
  platform::TcpSocket held = platform::TcpSocket::Listen({testsupport::kLoopback, 0}, 1);
  const std::uint16_t taken = held.LocalEndpoint().port;
  StoppedRun stopped("127.0.0.1:" + std::to_string(taken));
  const Machine::Run run = stopped.machine.RunToEnd({}, 5s);
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.notified, std::vector<std::string>{});
  EXPECT_EQ(run.err, "Service1: " +
                         platform::texts::ServiceFailed("execute", platform::texts::kAddressInUse) +
                         "\n");
  EXPECT_FALSE(UdpPortBound(stopped.port)) << "the DNS port is still bound";
}

}  // namespace
}  // namespace e2e
