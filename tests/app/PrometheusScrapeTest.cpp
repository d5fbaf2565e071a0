// A real Prometheus server scrapes the executable's metrics endpoint: after a known load, its
// query API returns vellomir_queries_total with the count of the queries sent. The server
// listens on 127.0.0.1 alone, stores into a temporary folder and names its target by address,
// so that it asks no resolver; it is stopped by its process ID at the end, and killed on a
// failure (Process).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "app/ExecutableFixture.h"
#include "app/MetricsRun.h"
#include "support/MetricsPage.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

namespace e2e {
namespace {

// The scrape configuration: every second, the relay's endpoint by its address.
std::string ScrapeConfiguration(std::uint16_t metricsPort) {
  return "global:\n"
         "  scrape_interval: 1s\n"
         "  scrape_timeout: 1s\n"
         "scrape_configs:\n"
         "  - job_name: vellomir\n"
         "    static_configs:\n"
         "      - targets: ['127.0.0.1:" +
         std::to_string(metricsPort) + "']\n";
}

// The value of the one sample an instant query returned, none when it returned no sample.
std::optional<std::string> OneValue(const std::string& answer) {
  static const std::regex kValue(R"re("value":\[[0-9.]+,"([^"]*)"\])re");
  std::smatch match;
  if (!std::regex_search(answer, match, kValue)) return std::nullopt;
  return match[1].str();
}

TEST(PrometheusScrapeTest, QueryApiReturnsTheQueriesCounted) {
  const std::string prometheus = testsupport::ProgramOnPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";

  MetricsRun metrics;
  ASSERT_TRUE(metrics.Start());
  const KnownLoad load{.misses = 4, .hits = 3, .timeouts = 0};
  ASSERT_TRUE(metrics.Send(load));

  const testsupport::TempDir folder;
  testsupport::WriteFile(folder / "prometheus.yml", ScrapeConfiguration(metrics.MetricsPort()));
  const std::uint16_t webPort = testsupport::FreeTcpPort();
  const std::string web = "127.0.0.1:" + std::to_string(webPort);
  Process server(
      {"--config.file=" + (folder / "prometheus.yml"), "--storage.tsdb.path=" + (folder / "data"),
       "--web.listen-address=" + web, "--web.external-url=http://" + web + "/"},
      {{"HOME", folder.Path()}}, folder / "prometheus", prometheus);
  ASSERT_TRUE(server.Started());

  // Its first scrapes come within a second or two of its start; bounded at 30 s.
  const std::string query = "/api/v1/query?query=vellomir_queries_total";
  std::string answer;
  std::optional<std::string> value;
  testsupport::WaitUntil(
      [&] {
        answer = testsupport::HttpGet(webPort, query, std::chrono::seconds(2)).value_or("");
        value = OneValue(answer);
        return (value && *value == std::to_string(load.Queries())) || !server.Running();
      },
      std::chrono::seconds(30));
  EXPECT_EQ(value, std::to_string(load.Queries()))
      << "the last answer: " << answer << "\nprometheus wrote: " << server.Stderr();
  EXPECT_NE(answer.find("\"job\":\"vellomir\""), std::string::npos) << answer;

  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(std::chrono::seconds(10)), "exit 0") << server.Stderr();
  ASSERT_TRUE(metrics.Run().Program().Signal(SIGTERM));
  EXPECT_EQ(metrics.Run().Program().Wait(std::chrono::seconds(3)), "exit 0");
}

}  // namespace
}  // namespace e2e
