// What the access rules and the TCP retry cost a query in the datagram handler, in memory: hits
// and misses with no rules, and with a few networks in AllowFrom and both per-client limits on
// (set high enough to let every query through, so that only their bookkeeping is measured); with
// and without an asker for truncated answers (none comes, so only keeping each query for one
// is measured); and a truncated answer fetched whole over TCP.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "relay/admission/ClientRules.h"
#include "relay/cache/AnswerCache.h"
#include "relay/forward/DatagramHandler.h"
#include "relay/forward/DatagramOutput.h"
#include "relay/forward/TcpAsker.h"

namespace {

class QuietLog : public relay::LogSink {
 public:
  void WriteLog(std::string_view) override {}
};

// Takes every datagram and keeps the last one sent upstream, to answer it.
class DiscardingOutput : public relay::DatagramOutput {
 public:
  std::size_t UpstreamSockets() const override { return 1024; }
  relay::SendResult SendUpstream(std::size_t socket, std::span<const std::uint8_t> bytes) override {
    lastSocket = socket;
    lastQuery.assign(bytes.begin(), bytes.end());
    return {relay::SendRefusal::kNone, kUpstream};
  }
  relay::SendResult SendAnswer(std::span<const std::uint8_t>) override {
    return {relay::SendRefusal::kNone, {}};
  }
  static constexpr platform::Endpoint kUpstream{platform::IpAddress::Ipv4(0x7f000001), 53};
  std::size_t lastSocket = 0;
  std::vector<std::uint8_t> lastQuery;
};

std::vector<std::uint8_t> Query(std::uint32_t n) {
  std::vector<std::uint8_t> q{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::string label = "name" + std::to_string(n);
  q.push_back(static_cast<std::uint8_t>(label.size()));
  q.insert(q.end(), label.begin(), label.end());
  q.insert(q.end(), {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1});
  return q;
}

// The query made an answer: QR and RA set, one A record after the question.
std::vector<std::uint8_t> AnswerTo(const std::vector<std::uint8_t>& query) {
  std::vector<std::uint8_t> answer = query;
  answer[2] = 0x81;
  answer[3] = 0x80;
  answer[7] = 1;
  answer.insert(answer.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2, 1});
  return answer;
}

relay::ClientRules RulesOf(bool on) {
  relay::ClientRules rules;
  if (!on) return rules;
  std::string bad;
  rules.allowFrom = *relay::AllowList::Read(
      "192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32, 127.0.0.0/8", bad);
  rules.maxPendingPerClient = 65536;
  rules.maxQueriesPerSecondPerClient = 100000000;
  return rules;
}

const platform::Endpoint kClient{platform::IpAddress::Ipv4(0x7f000002), 40000};

// Takes every question and keeps the last, to end it at once.
class RecordingAsker : public relay::TcpAsker {
 public:
  bool Ask(const relay::TcpQuestion& question) override {
    ticket = question.ticket;
    query.assign(question.query.begin(), question.query.end());
    return true;
  }
  std::uint64_t ticket = 0;
  std::vector<std::uint8_t> query;
};

// The handler's settings with the rules and the TCP retry that the benchmark's arguments name.
relay::HandlerSettings SettingsOf(const benchmark::State& state, relay::TcpAsker& asker) {
  return {.clientRules = RulesOf(state.range(0) != 0),
          .tcpAsker = state.range(1) != 0 ? &asker : nullptr};
}

void BM_HandlerHits(benchmark::State& state) {
  relay::AnswerCache cache;
  cache.Lock().SetMaxEntries(1000);
  QuietLog log;
  DiscardingOutput output;
  RecordingAsker asker;
  relay::DatagramHandler handler(cache, log, output, SettingsOf(state, asker));
  std::vector<std::vector<std::uint8_t>> queries;
  auto now = relay::RelayClock::now();
  for (std::uint32_t i = 0; i < 1000; ++i) {
    queries.push_back(Query(i));
    handler.QueryArrived(queries.back(), kClient, now);
    handler.UpstreamRead(output.lastSocket, AnswerTo(output.lastQuery), DiscardingOutput::kUpstream,
                         now);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    handler.QueryArrived(queries[i], kClient, now);
    i = (i + 1) % queries.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerHits)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"rules", "tcp"});

void BM_HandlerMisses(benchmark::State& state) {
  relay::AnswerCache cache;
  cache.Lock().SetMaxEntries(0);  // nothing kept: every query goes upstream
  QuietLog log;
  DiscardingOutput output;
  RecordingAsker asker;
  relay::DatagramHandler handler(cache, log, output, SettingsOf(state, asker));
  std::vector<std::vector<std::uint8_t>> queries;
  for (std::uint32_t i = 0; i < 1000; ++i) queries.push_back(Query(i));
  const auto now = relay::RelayClock::now();
  std::size_t i = 0;
  for (auto _ : state) {
    handler.QueryArrived(queries[i], kClient, now);
    handler.UpstreamRead(output.lastSocket, AnswerTo(output.lastQuery), DiscardingOutput::kUpstream,
                         now);
    i = (i + 1) % queries.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerMisses)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"rules", "tcp"});

// A miss whose answer comes back truncated and is fetched whole over TCP at once: the handler's
// share of a TCP retry (the connection's is the TCP thread's).
void BM_HandlerTruncatedFetched(benchmark::State& state) {
  relay::AnswerCache cache;
  cache.Lock().SetMaxEntries(0);
  QuietLog log;
  DiscardingOutput output;
  RecordingAsker asker;
  relay::DatagramHandler handler(cache, log, output, {.tcpAsker = &asker});
  std::vector<std::vector<std::uint8_t>> queries;
  for (std::uint32_t i = 0; i < 1000; ++i) queries.push_back(Query(i));
  const auto now = relay::RelayClock::now();
  std::vector<std::uint8_t> truncated;
  std::size_t i = 0;
  for (auto _ : state) {
    handler.QueryArrived(queries[i], kClient, now);
    truncated.assign(output.lastQuery.begin(), output.lastQuery.end());
    truncated[2] = 0x83;  // QR, TC, RD
    truncated[3] = 0x80;
    handler.UpstreamRead(output.lastSocket, truncated, DiscardingOutput::kUpstream, now);
    handler.TcpExchangeEnded(asker.ticket, AnswerTo(asker.query), now);
    i = (i + 1) % queries.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerTruncatedFetched);

}  // namespace
