#include "app/MetricsRun.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

#include "support/DnsMessages.h"
#include "support/TcpPeer.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The name a query asks for, from its question (after the 12-byte header).
std::string NameOf(const Bytes& query) {
  std::string name;
  for (std::size_t at = 12; at < query.size() && query[at] != 0; at += 1 + query[at]) {
    if (!name.empty()) name += '.';
    name.append(
        query.begin() + static_cast<std::ptrdiff_t>(at) + 1,
        query.begin() + static_cast<std::ptrdiff_t>(std::min(query.size(), at + 1 + query[at])));
  }
  return name;
}

}  // namespace

MetricsRun::MetricsRun()
    : upstream_([](const Bytes& query) -> std::optional<Bytes> {
        if (NameOf(query).starts_with("silent-")) return std::nullopt;
        return testsupport::BuildAnswer(query);
      }),
      metricsPort_(testsupport::FreeTcpPort()) {
  run_.ForwardTo({&upstream_});
  run_.Override({"MetricsListen=127.0.0.1:" + std::to_string(metricsPort_)});
}

std::string MetricsRun::UpstreamAddress() const {
  return "127.0.0.1:" + std::to_string(upstream_.Port());
}

testing::AssertionResult MetricsRun::Send(const KnownLoad& load) {
  std::vector<Bytes> misses;
  for (int i = 0; i < load.misses; ++i) {
    const std::uint16_t id = ++nextId_;
    misses.push_back(testsupport::BuildQuery(id, "miss-" + std::to_string(id) + ".example"));
    if (!run_.Query(misses.back()))
      return testing::AssertionFailure() << "miss " << i << " not sent";
    const std::optional<Bytes> answer = run_.Answers().Receive(3s);
    if (!answer || answer->empty())
      return testing::AssertionFailure()
             << "miss " << i << " not answered within 3 s" << run_.Answers().StrangersNote();
  }
  for (int i = 0; i < load.hits; ++i) {
    const Bytes& miss = misses.at(static_cast<std::size_t>(i) % misses.size());
    if (!run_.Query(testsupport::WithId(miss, ++nextId_)))
      return testing::AssertionFailure() << "hit " << i << " not sent";
    if (!run_.Answers().Receive(3s))
      return testing::AssertionFailure()
             << "hit " << i << " not answered" << run_.Answers().StrangersNote();
  }
  for (int i = 0; i < load.timeouts; ++i) {
    const std::uint16_t id = ++nextId_;
    if (!run_.Query(testsupport::BuildQuery(id, "silent-" + std::to_string(id) + ".example")))
      return testing::AssertionFailure() << "time-out " << i << " not sent";
  }
  for (int i = 0; i < load.timeouts; ++i) {
    const std::optional<Bytes> empty = run_.Answers().Receive(5s);
    if (!empty)
      return testing::AssertionFailure()
             << "no datagram for time-out " << i << " within 5 s" << run_.Answers().StrangersNote();
    if (!empty->empty())
      return testing::AssertionFailure()
             << "time-out " << i << " got an answer, not an empty datagram";
  }
  return testing::AssertionSuccess();
}

std::optional<std::string> MetricsRun::Scrape() {
  const std::optional<std::string> got = testsupport::HttpGet(metricsPort_, "/metrics");
  if (!got) return std::nullopt;
  testsupport::HttpReply reply = testsupport::ParseHttpReply(*got);
  if (reply.statusLine != "HTTP/1.1 200 OK") return std::nullopt;
  return std::move(reply.body);
}

std::string MetricsRun::CountersLine() {
  const auto lines = [&] {
    const std::string journal = run_.Program().Stderr();
    return std::count(journal.begin(), journal.end(), '\n');
  };
  const auto before = lines();
  if (!run_.Program().Signal(SIGUSR1)) return "";
  if (!testsupport::WaitUntil([&] { return lines() > before; })) return "";
  std::string line;
  std::istringstream journal(run_.Program().Stderr());
  for (std::string next; std::getline(journal, next);) {
    if (next.find("queries=") != std::string::npos) line = next;
  }
  return line;
}

}  // namespace e2e
