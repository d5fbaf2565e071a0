// The metrics page over counters set by hand: the counters line's figures under their metric
// names, the latency histogram, the upstreams' labels, the gauges, and the real promtool's
// verdict on the whole page.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/MetricsText.h"
#include "support/MetricsPage.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testsupport::MetricsSamples;
using testsupport::MetricsValues;

// Counters where every figure differs from every other, so that a field shown under another's
// name shows.
struct DistinctCounters {
  relay::RelayCounters counters;
  MetricsSnapshot snapshot;

  explicit DistinctCounters(std::vector<std::string> addresses) {
    relay::RelayCount* own[] = {
        &counters.queries,        &counters.hits,       &counters.forwarded,
        &counters.joined,         &counters.answered,   &counters.timedOut,
        &counters.tableFull,      &counters.oversized,  &counters.answerFlagged,
        &counters.unmatched,      &counters.sendFailed, &counters.receiveFailed,
        &counters.handlingFailed, &counters.wakeFailed, &counters.expired,
        &counters.staleServed,    &counters.notAllowed, &counters.rateLimited,
        &counters.clientFull,     &counters.evicted};
    std::uint64_t next = 1;
    for (relay::RelayCount* count : own) count->Add(next++);
    counters.upstreamCount = addresses.size();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      relay::UpstreamCounters& upstream = counters.upstreams[i];
      upstream.queries.Add(1000 + 10 * i);
      upstream.answers.Add(1001 + 10 * i);
      upstream.timeouts.Add(1002 + 10 * i);
      upstream.failures.Add(1003 + 10 * i);
      upstream.up = i % 2 == 0;
      upstream.srttMicroseconds = 1500 + 250 * i;
      upstream.queuedDatagrams = 40 + i;
    }
    counters.waitingClients = 31;
    counters.answerQueuedDatagrams = 32;
    snapshot.counters = &counters;
    snapshot.sendDropped = 101;
    snapshot.sendRetried = 102;
    snapshot.cache = {.count = 7, .bytes = 7000, .maxEntries = 100, .maxBytes = 1 << 20};
    snapshot.upstreamAddresses = std::move(addresses);
    snapshot.version = "1.03";
    snapshot.startTimeSeconds = 1700000000.25;
  }

  std::string Line() const {
    return "Service1: " +
           relay::FormatCounters(counters, snapshot.sendDropped, snapshot.sendRetried);
  }
};

// How often each series is written on the page.
std::map<std::string, int> SeriesCounts(const std::string& page) {
  std::map<std::string, int> counts;
  for (const auto& sample : MetricsSamples(page)) ++counts[sample.first];
  return counts;
}

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
const std::string kReplacement = "\xef\xbf\xbd";

// `text` `count` times over.
std::string Repeated(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

struct UpstreamsCase {
  const char* name;
  std::vector<std::string> addresses;
  std::vector<std::string> labels;  // the address labels as the page escapes them
  friend void PrintTo(const UpstreamsCase& c, std::ostream* os) { *os << c.name; }
};

class MetricsTextTest : public testing::TestWithParam<UpstreamsCase> {};

// Every field of the counters line, the upstreams' among them, is on the page once under its
// metric name with the line's value; nothing is there twice.
TEST_P(MetricsTextTest, ShowsEveryFieldOfTheCountersLineOnceWithItsValue) {
  const UpstreamsCase& c = GetParam();
  const DistinctCounters figures(c.addresses);
  const std::string page = FormatMetrics(figures.snapshot);
  const std::map<std::string, double> expected =
      testsupport::SeriesOfCountersLine(figures.Line(), c.labels);
  ASSERT_EQ(expected.size(),
            relay::CounterFields(figures.counters, 0, 0).size() + 6 * c.addresses.size())
      << figures.Line();

  const std::map<std::string, double> values = MetricsValues(page);
  for (const auto& [series, value] : expected) {
    const auto found = values.find(series);
    ASSERT_NE(found, values.end()) << series << " is not on the page:\n" << page;
    EXPECT_DOUBLE_EQ(found->second, value) << series;
  }
  for (const auto& [series, count] : SeriesCounts(page))
    EXPECT_EQ(count, 1) << series << " is written " << count << " times";
}

// Each family has its HELP and TYPE once, before its samples, counters typed counter.
TEST_P(MetricsTextTest, EveryFamilyHasOneHelpAndTypeBeforeItsSamples) {
  const DistinctCounters figures(GetParam().addresses);
  const std::string page = FormatMetrics(figures.snapshot);
  std::map<std::string, std::string> typeOf;
  std::map<std::string, int> helps;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string hash, kind, name, rest;
    if (line.starts_with("# HELP ")) {
      words >> hash >> kind >> name >> rest;
      EXPECT_FALSE(rest.empty()) << name << " has an empty HELP";
      ++helps[name];
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      words >> hash >> kind >> name >> rest;
      EXPECT_TRUE(typeOf.emplace(name, rest).second) << name << " is typed twice";
      EXPECT_EQ(helps[name], 1) << name << ": TYPE without one HELP before it";
      continue;
    }
    std::string family = line.substr(0, line.find_first_of("{ "));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (family.ends_with(suffix) && !typeOf.contains(family))
        family.resize(family.size() - std::string_view(suffix).size());
    }
    ASSERT_TRUE(typeOf.contains(family)) << line << ": a sample before its TYPE";
    if (family.ends_with("_total")) {
      EXPECT_EQ(typeOf[family], "counter") << family;
    }
  }
  EXPECT_EQ(typeOf["vellomir_answer_seconds"], "histogram");
  EXPECT_EQ(typeOf["vellomir_cache_entries"], "gauge");
  EXPECT_EQ(typeOf["vellomir_build_info"], "gauge");
}

// The real promtool takes the page without a complaint, its lint included.
TEST_P(MetricsTextTest, PassesPromtool) {
  const std::string promtool = testsupport::PromtoolPath();
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  DistinctCounters figures(GetParam().addresses);
  figures.counters.answerLatency.Record(300us);
  figures.counters.answerLatency.Record(2s);
  const std::string page = FormatMetrics(figures.snapshot);
  const testsupport::PromtoolVerdict verdict = testsupport::CheckWithPromtool(promtool, page);
  EXPECT_EQ(verdict.status, 0) << verdict.output << "\nthe page:\n" << page;
  EXPECT_EQ(verdict.output, "") << "the page:\n" << page;
}

INSTANTIATE_TEST_SUITE_P(
    Upstreams, MetricsTextTest,
    testing::Values(UpstreamsCase{"None", {}, {}},
                    UpstreamsCase{"One", {"127.0.0.1:53"}, {"127.0.0.1:53"}},
                    // An address is written as the banner writes it; a quote, a backslash or a line
                    // feed in it must not end the label.
                    UpstreamsCase{"ThreeOneWithQuoteAndBackslash",
                                  {"127.0.0.1:5301", "[::1]:5302", "odd\"name\\here\nx:53"},
                                  {"127.0.0.1:5301", "[::1]:5302", "odd\\\"name\\\\here\\nx:53"}},
                    // The page is UTF-8 whatever the bytes of a host name: a name from a settings
                    // file in Latin-1, or bytes that are no UTF-8 (an overlong form, a surrogate,
                    // past U+10FFFF, a character cut short), have each byte that is no part of a
                    // character written U+FFFD; characters of UTF-8 stay as they are.
                    UpstreamsCase{
                        "HostNamesNotInUtf8",
                        {"m\xfcnchen.example:53", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80.example:53",
                         "\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82:53"},
                        {"m" + kReplacement + "nchen.example:53",
                         "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80.example:53",
                         Repeated(kReplacement, 2) + "|" + Repeated(kReplacement, 3) + "|" +
                             Repeated(kReplacement, 4) + "|" + Repeated(kReplacement, 2) + ":53"}}),
    [](const testing::TestParamInfo<UpstreamsCase>& param) {
      return std::string(param.param.name);
    });

// The upstreams' send queues follow the answer queue, each labelled with its place.
TEST(MetricsTextGaugesTest, ShowTheCacheTheWaitingClientsTheQueuesAndTheBuild) {
  DistinctCounters figures({"127.0.0.1:5301", "127.0.0.1:5302", "127.0.0.1:5303"});
  const std::map<std::string, double> values = MetricsValues(FormatMetrics(figures.snapshot));
  const std::map<std::string, double> expected = {
      {"vellomir_cache_entries", 7},
      {"vellomir_cache_bytes", 7000},
      {"vellomir_cache_max_entries", 100},
      {"vellomir_cache_max_bytes", 1 << 20},
      {"vellomir_waiting_clients", 31},
      {"vellomir_send_queue_datagrams{queue=\"answer\"}", 32},
      {"vellomir_send_queue_datagrams{queue=\"upstream1\"}", 40},
      {"vellomir_send_queue_datagrams{queue=\"upstream2\"}", 41},
      {"vellomir_send_queue_datagrams{queue=\"upstream3\"}", 42},
      {"vellomir_build_info{version=\"1.03\"}", 1},
      {"process_start_time_seconds", 1700000000.25},
  };
  for (const auto& [series, value] : expected) {
    const auto found = values.find(series);
    ASSERT_NE(found, values.end()) << series << " is not on the page";
    EXPECT_DOUBLE_EQ(found->second, value) << series;
  }
  // A negative limit, as the settings may hold, is no limit below zero on the page.
  figures.snapshot.cache.maxEntries = -1;
  figures.snapshot.cache.maxBytes = -5;
  const std::map<std::string, double> unlimited = MetricsValues(FormatMetrics(figures.snapshot));
  EXPECT_EQ(unlimited.at("vellomir_cache_max_entries"), 0);
  EXPECT_EQ(unlimited.at("vellomir_cache_max_bytes"), 0);
}

// Waits on both sides of bucket bounds: each bucket counts every wait up to its bound, the
// bound itself included, +Inf counts all, and _count equals +Inf.
TEST(MetricsTextLatencyTest, BucketsAreCumulativeAndCountEqualsInf) {
  DistinctCounters figures({});
  relay::AnswerLatency& latency = figures.counters.answerLatency;
  const std::chrono::nanoseconds waits[] = {0ns, -5ns,     100us, 100001ns,  1ms,
                                            7ms, 999999us, 1s,    1000001us, 3s};
  for (const std::chrono::nanoseconds wait : waits) latency.Record(wait);
  const std::string page = FormatMetrics(figures.snapshot);

  std::vector<std::pair<std::string, std::string>> histogram;
  for (const auto& sample : MetricsSamples(page)) {
    if (sample.first.starts_with("vellomir_answer_seconds")) histogram.push_back(sample);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"vellomir_answer_seconds_bucket{le=\"0.0001\"}", "3"},
      {"vellomir_answer_seconds_bucket{le=\"0.00025\"}", "4"},
      {"vellomir_answer_seconds_bucket{le=\"0.0005\"}", "4"},
      {"vellomir_answer_seconds_bucket{le=\"0.001\"}", "5"},
      {"vellomir_answer_seconds_bucket{le=\"0.0025\"}", "5"},
      {"vellomir_answer_seconds_bucket{le=\"0.005\"}", "5"},
      {"vellomir_answer_seconds_bucket{le=\"0.01\"}", "6"},
      {"vellomir_answer_seconds_bucket{le=\"0.025\"}", "6"},
      {"vellomir_answer_seconds_bucket{le=\"0.05\"}", "6"},
      {"vellomir_answer_seconds_bucket{le=\"0.1\"}", "6"},
      {"vellomir_answer_seconds_bucket{le=\"0.25\"}", "6"},
      {"vellomir_answer_seconds_bucket{le=\"0.5\"}", "6"},
      {"vellomir_answer_seconds_bucket{le=\"1\"}", "8"},
      {"vellomir_answer_seconds_bucket{le=\"+Inf\"}", "10"},
      {"vellomir_answer_seconds_sum", "6.008200001"},
      {"vellomir_answer_seconds_count", "10"},
  };
  EXPECT_EQ(histogram, expected) << page;
}

}  // namespace
}  // namespace shell
