// The relay on real loopback sockets reporting to a real collector (fstrm_capture) through the
// dnstap writer: a miss, a join, a hit and a time-out; a stale answer; a TCP refetch; and a
// failover each show the messages they are made of, in order, a client's response telling its
// source; a collector stopped and started during a load holds up no answer, its loss is
// counted and the stream resumes; and under a mixed load every query taken shows once as
// CLIENT_QUERY and once as CLIENT_RESPONSE, or is counted among the drops.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DnstapCapture.h"
#include "relay/RelayFixture.h"
#include "support/FakeTcpUpstream.h"
#include "support/TempDir.h"
#include "tap/DnstapWriter.h"

namespace taptest {
namespace {

using namespace std::chrono_literals;
using relaytest::RecordingLog;
using relaytest::RelayRig;
using testsupport::BuildAnswer;
using testsupport::BuildQuery;
using testsupport::FakeUpstream;
using testsupport::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

// A collector and the writer that streams to it; the relay it taps is the test's, stopped
// before Finish.
class TappedRelay {
 public:
  TappedRelay(Capture::Kind kind, const std::string& folder) : capture_(kind, folder, "relay") {
    if (!capture_.Ready()) return;
    tap::DnstapWriterSettings s;
    s.collector = capture_.Address();
    s.collectorText = capture_.SettingText();
    s.stream = {"relay-test", "Vellomir 1.03"};
    s.listener = {platform::IpAddress::Ipv4(0x7f000001), 0};
    writer_ = std::make_unique<tap::DnstapWriter>(std::move(s), log_);
  }
  bool Ready() const { return writer_ != nullptr; }
  std::string Why() const { return capture_.Stderr(); }
  tap::DnstapWriter& Writer() { return *writer_; }
  /// Closes the stream and returns what the collector took.
  std::vector<CapturedMessage> Finish() {
    writer_->Close();
    return capture_.Stop();
  }
  std::vector<std::string> LdnsLines() const { return capture_.LdnsLines(); }

 private:
  Capture capture_;
  RecordingLog log_;
  std::unique_ptr<tap::DnstapWriter> writer_;
};

class DnstapRelay : public testing::TestWithParam<Capture::Kind> {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  }
  testsupport::TempDir folder_;
};

TEST_P(DnstapRelay, MissJoinHitAndTimeOutShowTheirMessages) {
  TappedRelay tapped(GetParam(), folder_.Path());
  ASSERT_TRUE(tapped.Ready()) << tapped.Why();
  std::uint16_t clientPort = 0;
  {
    RelayRig::Options options;
    options.tap = &tapped.Writer();
    // Slow enough that the second query of the name joins the first; silent for "s" names.
    options.delay = 200ms;
    options.responder = [](const Bytes& q) -> std::optional<Bytes> {
      if (q.size() > 13 && q[13] == 's') return std::nullopt;
      return BuildAnswer(q);
    };
    RelayRig rig(options);
    clientPort = rig.client.LocalEndpoint().port;
    rig.Send(BuildQuery(1, "m.tap.test"));
    rig.Send(BuildQuery(2, "m.tap.test"));
    ASSERT_TRUE(rig.answers.Receive());
    ASSERT_TRUE(rig.answers.Receive());
    ASSERT_TRUE(rig.Ask(BuildQuery(3, "m.tap.test")));
    const auto empty = rig.Ask(BuildQuery(4, "s.tap.test"));
    ASSERT_TRUE(empty && empty->empty()) << "no empty datagram for the time-out";
    ASSERT_EQ(rig.handler.Counters().joined.Value(), 1u) << "the second query did not join";
  }
  const std::vector<CapturedMessage> got = tapped.Finish();
  EXPECT_EQ(Summaries(got),
            (std::vector<std::string>{"CQ", "FQ udp", "CQ", "FR udp", "CR upstream", "CR upstream",
                                      "CQ", "CR cache-hit", "CQ", "FQ udp", "CR timeout"}));
  for (const CapturedMessage& m : got) {
    if (m.type != 5 && m.type != 6) continue;
    EXPECT_EQ(m.queryAddress, "127.0.0.1");
    EXPECT_EQ(m.queryPort, clientPort) << "a client's message names another client";
  }
  ASSERT_FALSE(got.empty());
  EXPECT_FALSE(got.back().hasResponseMessage) << "the time-out's datagram is empty";
  EXPECT_EQ(tapped.LdnsLines().size(), got.size()) << "dnstap-ldns read another stream";
}

INSTANTIATE_TEST_SUITE_P(Collectors, DnstapRelay,
                         testing::Values(Capture::Kind::kUnix, Capture::Kind::kTcp),
                         [](const auto& p) {
                           return std::string(p.param == Capture::Kind::kUnix ? "Unix" : "Tcp");
                         });

class DnstapRelayOnUnix : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  }
  testsupport::TempDir folder_;
};

TEST_F(DnstapRelayOnUnix, AStaleAnswerStandsInForAFailingUpstream) {
  TappedRelay tapped(Capture::Kind::kUnix, folder_.Path());
  ASSERT_TRUE(tapped.Ready()) << tapped.Why();
  {
    std::atomic<bool> failing{false};
    RelayRig::Options options;
    options.tap = &tapped.Writer();
    options.lifetimes.serveStaleSeconds = 60;
    options.responder = [&failing](const Bytes& q) -> std::optional<Bytes> {
      if (failing) return FakeUpstream::ServerFailure(q);
      return testsupport::WithAnswerTtl(BuildAnswer(q), 1);
    };
    RelayRig rig(options);
    ASSERT_TRUE(rig.Ask(BuildQuery(1, "stale.tap.test")));
    std::this_thread::sleep_for(1100ms);  // past the answer's lifetime of one second
    failing = true;
    ASSERT_TRUE(rig.Ask(BuildQuery(2, "stale.tap.test")));
    ASSERT_EQ(rig.handler.Counters().staleServed.Value(), 1u);
  }
  EXPECT_EQ(Summaries(tapped.Finish()),
            (std::vector<std::string>{"CQ", "FQ udp", "FR udp", "CR upstream", "CQ", "FQ udp",
                                      "FR udp", "CR stale"}));
}

TEST_F(DnstapRelayOnUnix, ATruncatedAnswerIsFetchedAgainOverTcp) {
  TappedRelay tapped(Capture::Kind::kUnix, folder_.Path());
  ASSERT_TRUE(tapped.Ready()) << tapped.Why();
  std::vector<CapturedMessage> got;
  {
    testsupport::FakeTcpUpstream upstream;
    RelayRig::Options options;
    options.tap = &tapped.Writer();
    options.upstreamPort = upstream.Port();
    options.retryTruncatedOverTcp = true;
    RelayRig rig(options);
    const auto answer = rig.Ask(BuildQuery(1, "large.tap.test", testsupport::kTypeTxt));
    ASSERT_TRUE(answer);
    ASSERT_FALSE(testsupport::IsTruncated(*answer)) << "the cut answer was relayed";
  }
  got = tapped.Finish();
  EXPECT_EQ(Summaries(got), (std::vector<std::string>{"CQ", "FQ udp", "FR udp", "FQ tcp", "FR tcp",
                                                      "CR upstream"}));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(testsupport::IsTruncated(got[2].responseMessage));
  EXPECT_EQ(got[4].responseMessage.size(), got[5].responseMessage.size());
  EXPECT_EQ(got[3].responsePort, got[1].responsePort) << "asked over TCP elsewhere";
}

TEST_F(DnstapRelayOnUnix, AFailureOfTheFirstUpstreamGoesOnToTheSecond) {
  TappedRelay tapped(Capture::Kind::kUnix, folder_.Path());
  ASSERT_TRUE(tapped.Ready()) << tapped.Why();
  std::uint16_t firstPort = 0;
  std::uint16_t secondPort = 0;
  {
    RelayRig::Options options;
    options.tap = &tapped.Writer();
    options.responder = FakeUpstream::ServerFailure;
    options.moreUpstreams = {{FakeUpstream::Answer, 0ms}};
    RelayRig rig(options);
    firstPort = rig.fake.Port();
    secondPort = rig.moreFakes.at(0)->Port();
    ASSERT_TRUE(rig.Ask(BuildQuery(1, "failover.tap.test")));
  }
  const std::vector<CapturedMessage> got = tapped.Finish();
  EXPECT_EQ(Summaries(got), (std::vector<std::string>{"CQ", "FQ udp", "FR udp", "FQ udp", "FR udp",
                                                      "CR upstream"}));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].responsePort, firstPort);
  EXPECT_EQ(got[2].responsePort, firstPort);
  EXPECT_EQ(got[3].responsePort, secondPort);
  EXPECT_EQ(got[4].responsePort, secondPort);
}

// Whether a line of `log` ends with `end`.
bool LogLineEndsWith(RecordingLog& log, const std::string& end) {
  const std::vector<std::string> lines = log.Lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.ends_with(end); });
}

TEST_F(DnstapRelayOnUnix, ACollectorStoppedAndStartedDuringALoadHoldsUpNoAnswer) {
  auto first = std::make_unique<Capture>(Capture::Kind::kUnix, folder_.Path(), "load");
  ASSERT_TRUE(first->Ready()) << first->Stderr();
  RecordingLog log;
  tap::DnstapWriterSettings settings;
  settings.collector = first->Address();
  settings.collectorText = "load";
  settings.stream = {"relay-test", "Vellomir 1.03"};
  tap::DnstapWriter writer(std::move(settings), log);
  std::unique_ptr<Capture> second;
  std::vector<CapturedMessage> before;
  {
    RelayRig::Options options;
    options.tap = &writer;
    RelayRig rig(options);
    std::uint16_t id = 0;
    // One batch of hits and misses, every answer waited for: the relay never waits for the
    // collector, wherever it is.
    const auto batch = [&] {
      for (int k = 0; k < 50; ++k, ++id) {
        rig.Send(
            BuildQuery(id, id % 2 ? "hit.load.test" : "m" + std::to_string(id) + ".load.test"));
      }
      for (int k = 0; k < 50; ++k) {
        if (!rig.answers.Receive()) return false;
      }
      return true;
    };
    for (int b = 0; b < 20; ++b) ASSERT_TRUE(batch()) << "an answer was held up";
    before = first->Stop();
    // Bounded: the loss shows at the first writes after the collector left.
    for (int b = 0; b < 200 && !LogLineEndsWith(log, "load lost"); ++b) {
      ASSERT_TRUE(batch()) << "an answer was held up while the collector was away";
    }
    ASSERT_TRUE(LogLineEndsWith(log, "load lost")) << "the loss was not noticed";
    second = std::make_unique<Capture>(Capture::Kind::kUnix, folder_.Path(), "load");
    ASSERT_TRUE(second->Ready()) << second->Stderr();
    ASSERT_TRUE(WaitUntil([&] { return LogLineEndsWith(log, "load reached"); }, 10s))
        << "the collector was not reached again";
    for (int b = 0; b < 20; ++b) ASSERT_TRUE(batch()) << "an answer was held up";
  }
  writer.Close();
  const std::vector<CapturedMessage> after = second->Stop();
  EXPECT_GT(CountOfType(before, 5), 0u);
  EXPECT_GT(CountOfType(after, 5), 0u) << "the stream did not resume";
  EXPECT_GT(writer.DroppedMessages(), 0u) << "what the collector that left missed was not counted";
}

// The transaction ID of a DNS message.
std::uint16_t IdOf(const Bytes& message) {
  return static_cast<std::uint16_t>(message.at(0) << 8 | message.at(1));
}

TEST_F(DnstapRelayOnUnix, EveryQueryOfAMixedLoadShowsOnceAsQueryAndOnceAsResponse) {
  TappedRelay tapped(Capture::Kind::kUnix, folder_.Path());
  ASSERT_TRUE(tapped.Ready()) << tapped.Why();
  constexpr int kQueries = 20'000;
  constexpr int kBatch = 100;
  std::uint64_t taken = 0;
  int silent = 0;
  {
    RelayRig::Options options;
    options.tap = &tapped.Writer();
    options.maxEntries = 1000;
    options.responder = [](const Bytes& q) -> std::optional<Bytes> {
      if (q.size() > 13 && q[13] == 's') return std::nullopt;
      return BuildAnswer(q);
    };
    RelayRig rig(options);
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    // Batches of hits of a few names, misses of names of their own and now and then a query
    // the upstream leaves unanswered; each batch's answers owed at once are waited for.
    for (int i = 0; i < kQueries && std::chrono::steady_clock::now() < giveUp; i += kBatch) {
      int owed = 0;
      for (int k = i; k < i + kBatch; ++k) {
        const auto id = static_cast<std::uint16_t>(k);
        if (k % 97 == 0) {
          rig.Send(BuildQuery(id, "s" + std::to_string(k) + ".load.test"));
          ++silent;
          continue;
        }
        const std::string name = k % 3 == 0 ? "m" + std::to_string(k) + ".load.test"
                                            : "h" + std::to_string(k % 20) + ".load.test";
        rig.Send(BuildQuery(id, name));
        ++owed;
      }
      for (int a = 0; a < owed; ++a)
        ASSERT_TRUE(rig.answers.Receive()) << "answer " << a << " of " << i;
    }
    const relay::RelayCounters& c = rig.handler.Counters();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return c.hits.Value() + c.answered.Value() + c.timedOut.Value() == c.queries.Value();
        },
        5s));
    taken = c.queries.Value();
  }
  const std::vector<CapturedMessage> got = tapped.Finish();
  const std::uint64_t dropped = tapped.Writer().DroppedMessages();
  std::map<std::uint16_t, int> queries;
  std::map<std::uint16_t, int> responses;
  std::uint64_t emptyResponses = 0;
  for (const CapturedMessage& m : got) {
    if (m.type == 5) ++queries[IdOf(m.queryMessage)];
    if (m.type == 6 && m.hasResponseMessage) ++responses[IdOf(m.responseMessage)];
    if (m.type == 6 && !m.hasResponseMessage) ++emptyResponses;
  }
  for (const auto& [id, count] : queries) EXPECT_EQ(count, 1) << "query " << id << " shown twice";
  for (const auto& [id, count] : responses) {
    EXPECT_EQ(count, 1) << "query " << id << " answered twice";
    EXPECT_EQ(queries.count(id), 1u) << "an answer to query " << id << ", which was not shown";
  }
  const std::uint64_t shownQueries = queries.size();
  const std::uint64_t shownResponses = responses.size() + emptyResponses;
  EXPECT_LE(shownQueries, taken);
  EXPECT_LE(shownResponses, taken);
  // What is missing was dropped, and counted so.
  EXPECT_LE((taken - shownQueries) + (taken - shownResponses), dropped)
      << taken << " taken, " << shownQueries << " shown as queries, " << shownResponses
      << " as responses, " << dropped << " dropped";
  // The queries the upstream left unanswered are the empty responses, but for drops.
  if (dropped == 0) {
    EXPECT_EQ(emptyResponses, static_cast<std::uint64_t>(silent));
  }
}

}  // namespace
}  // namespace taptest
