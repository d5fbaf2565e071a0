// The TCP retry of truncated answers with the handler in memory: a recorder for its network, an
// asker that keeps the questions it is given, and the clock the test's. Which question goes to
// TCP, where and under which ID, what every waiting client gets once the exchange ends (or does
// not), what is cached, and how the TCP counters add up, to the millisecond. The worker that
// really asks over TCP is tested on its own (TcpRetryWorkerTest.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "relay/forward/TcpAsker.h"
#include "relay/wire/CacheKey.h"
#include "support/LargeAnswers.h"
#include "support/RecordingAsker.h"

namespace relaytest {
namespace {

using relay::RelayClock;
using testsupport::RecordingOutput;
using Time = RelayClock::time_point;
using Sent = RecordingOutput::Upstream;

const Time kStart = Time{} + std::chrono::hours(1);
constexpr std::size_t kSocketsEach = 4;

using testsupport::AskedQuestion;
using testsupport::BuildTruncatedAnswer;
using testsupport::RecordingAsker;

/// The handler over `upstreams` upstreams in memory (each at an address of its own), its
/// answers recorded and its TCP questions going to a RecordingAsker unless told otherwise.
struct TcpRig {
  TcpRig(std::size_t upstreams, bool withAsker)
      : output(RecordingOutput::UpstreamsApart(upstreams, kSocketsEach),
               {platform::IpAddress::Ipv4(0x7f000001), 54}),
        handler(cache, log, output, {.tcpAsker = withAsker ? &asker : nullptr},
                relay::RandomNumbers({20, 26})) {}

  /// `query` arrives at `at` and is forwarded: the one datagram that went upstream.
  Sent Miss(const Bytes& query, Time at) {
    handler.QueryArrived(query, at);
    return OneSent();
  }
  Sent OneSent() {
    std::vector<Sent> sent = output.TakeUpstream();
    EXPECT_EQ(sent.size(), 1u) << "datagrams sent upstream";
    return sent.empty() ? Sent{} : sent[0];
  }
  /// `sent`'s upstream answers it over UDP with `answer` at `at`, from where it went.
  void AnswerOverUdp(const Sent& sent, const Bytes& answer, Time at) {
    handler.UpstreamRead(sent.socket, answer, output.UpstreamEndpoint(sent.upstream), at);
  }
  /// `sent`'s upstream answers it over UDP at `at` with the cut answer: TC set, no records.
  void AnswerCut(const Sent& sent, Time at) {
    AnswerOverUdp(sent, BuildTruncatedAnswer(sent.bytes), at);
  }
  /// The one question asked over TCP since the last look.
  AskedQuestion OneAsked() {
    EXPECT_EQ(asker.asked.size(), 1u) << "questions asked over TCP";
    AskedQuestion last = asker.asked.empty() ? AskedQuestion{} : asker.asked.back();
    asker.asked.clear();
    return last;
  }
  void EndTcp(std::uint64_t ticket, const Bytes& answer, Time at) {
    handler.TcpExchangeEnded(ticket, answer, at);
  }
  const relay::RelayCounters& Counters() const { return handler.Counters(); }

  RecordingOutput output;
  RecordingLog log;
  relay::AnswerCache cache;
  RecordingAsker asker;
  relay::DatagramHandler handler;
};

/// Every case's rigs are made here, and checked once the case is done: while TCP exchanges are
/// in flight the counters say so, once they are given up they add up, and every query taken
/// ended in exactly one datagram.
class TcpRetryInMemory : public ::testing::Test {
 protected:
  TcpRig& NewRig(std::size_t upstreams = 1, bool withAsker = true) {
    rigs_.push_back(std::make_unique<TcpRig>(upstreams, withAsker));
    return *rigs_.back();
  }

  void TearDown() override {
    for (const auto& rig : rigs_) {
      const relay::RelayCounters& c = rig->Counters();
      EXPECT_EQ(c.tcpRetries.Value(),
                c.tcpAnswered.Value() + c.tcpFailed.Value() + rig->handler.TcpRetriesInFlight());
      // As at a stop: the clients left get their datagrams, and what was under way is given up.
      rig->handler.CompleteAll();
      rig->handler.AbandonTcpRetries();
      EXPECT_EQ(rig->handler.TcpRetriesInFlight(), 0u);
      EXPECT_EQ(c.tcpRetries.Value(), c.tcpAnswered.Value() + c.tcpFailed.Value())
          << "tcp-retries = tcp-answered + tcp-failed once none is in flight";
      EXPECT_EQ(c.queries.Value(), c.hits.Value() + c.answered.Value() + c.timedOut.Value() +
                                       c.tableFull.Value() + c.staleServed.Value() +
                                       c.clientFull.Value() + c.evicted.Value())
          << "every query taken ends in exactly one datagram";
      EXPECT_EQ(c.sendFailed.Value(), 0u);
    }
  }

 private:
  std::vector<std::unique_ptr<TcpRig>> rigs_;
};

TEST_F(TcpRetryInMemory, TruncatedAnswerIsAskedForOverTcpAndItsWholeAnswerGoesToEveryClient) {
  // The largest answer one datagram carries is relayed as any other.
  for (const std::size_t size : {std::size_t{4000}, relay::kLargestRelayedAnswer}) {
    SCOPED_TRACE(size);
    TcpRig& rig = NewRig();
    const Bytes asker = BuildQuery(0x1111, "Big.example");
    const Bytes joiner = BuildQuery(0x2222, "bIG.EXAMPLE");
    const Sent sent = rig.Miss(asker, kStart);
    rig.handler.QueryArrived(joiner, kStart + 10ms);
    rig.AnswerCut(sent, kStart + 20ms);

    EXPECT_TRUE(rig.output.TakeAnswers().empty()) << "nothing is relayed before the TCP end";
    const AskedQuestion asked = rig.OneAsked();
    EXPECT_NE(asked.ticket, 0u);
    EXPECT_EQ(asked.upstream, rig.output.UpstreamEndpoint(0)) << "where the UDP query went";
    EXPECT_EQ(WithoutId(asked.query), WithoutId(sent.bytes)) << "the query as forwarded";
    EXPECT_NE(IdOf(asked.query), IdOf(sent.bytes)) << "under an ID of its own";
    EXPECT_NE(IdOf(asked.query), IdOf(asker));
    std::string question;
    relay::BuildQuestionKey(sent.bytes, question);
    EXPECT_EQ(asked.question, question);
    EXPECT_EQ(asked.deadline, kStart + relay::kAnswerTimeout) << "the first client's deadline";
    EXPECT_EQ(rig.Counters().tcpRetries.Value(), 1u);
    EXPECT_EQ(rig.handler.TcpRetriesInFlight(), 1u);
    EXPECT_EQ(rig.handler.PendingCount(), 2u);
    Time next;
    ASSERT_TRUE(rig.handler.NextDeadline(next));
    EXPECT_EQ(next, kStart + relay::kAnswerTimeout);

    rig.EndTcp(asked.ticket, BuildAnswer(asked.query, size), kStart + 50ms);
    // Each client in its own ID and its own spelling of the name.
    EXPECT_EQ(rig.output.TakeAnswers(),
              (std::vector<Bytes>{BuildAnswer(asker, size), BuildAnswer(joiner, size)}));
    EXPECT_EQ(rig.handler.PendingCount(), 0u);
    EXPECT_EQ(rig.handler.TcpRetriesInFlight(), 0u);
    EXPECT_EQ(rig.Counters().tcpAnswered.Value(), 1u);
    EXPECT_EQ(rig.Counters().tcpFailed.Value(), 0u);
    EXPECT_EQ(rig.Counters().answered.Value(), 2u);

    // Kept, and served to a client whose buffer (512 bytes, no EDNS) it exceeds.
    const Bytes later = BuildQuery(0x3333, "big.Example");
    rig.handler.QueryArrived(later, kStart + 60ms);
    EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildAnswer(later, size)}));
    EXPECT_TRUE(rig.output.TakeUpstream().empty());
    EXPECT_EQ(rig.Counters().hits.Value(), 1u);
  }
}

// A TCP end that brings nothing to relay: every client gets the truncated answer at once, and
// nothing is kept.
TEST_F(TcpRetryInMemory, TcpEndWithoutAUsableAnswerRelaysTheTruncatedOneAtOnce) {
  struct Case {
    const char* label;
    Bytes (*answer)(const Bytes& tcpQuery);
  };
  const Case cases[] = {
      {"no answer", [](const Bytes&) { return Bytes{}; }},
      {"an answer over 65,507 bytes",
       [](const Bytes& q) { return BuildAnswer(q, relay::kLargestRelayedAnswer + 1); }},
      {"an answer to another question",
       [](const Bytes& q) { return BuildAnswer(WithId(BuildQuery(0, "other.example"), IdOf(q))); }},
      {"the query itself, QR clear", [](const Bytes& q) { return q; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TcpRig& rig = NewRig();
    const Bytes asker = BuildQuery(0x1111, "cut.example");
    const Bytes joiner = BuildQuery(0x2222, "CUT.example");
    const Sent sent = rig.Miss(asker, kStart);
    rig.handler.QueryArrived(joiner, kStart + 10ms);
    rig.AnswerCut(sent, kStart + 20ms);
    const AskedQuestion asked = rig.OneAsked();

    rig.EndTcp(asked.ticket, c.answer(asked.query), kStart + 30ms);
    EXPECT_EQ(rig.output.TakeAnswers(),
              (std::vector<Bytes>{BuildTruncatedAnswer(asker), BuildTruncatedAnswer(joiner)}));
    EXPECT_EQ(rig.handler.PendingCount(), 0u);
    EXPECT_EQ(rig.Counters().tcpFailed.Value(), 1u);
    EXPECT_EQ(rig.Counters().tcpAnswered.Value(), 0u);
    EXPECT_EQ(rig.Counters().answered.Value(), 2u);

    rig.handler.QueryArrived(BuildQuery(0x3333, "cut.example"), kStart + 40ms);
    EXPECT_EQ(rig.output.TakeUpstream().size(), 1u) << "the truncated answer was not kept";
  }
}

TEST_F(TcpRetryInMemory, TcpExchangeNotEndedByTheDeadlineLeavesTheTruncatedAnswerThen) {
  TcpRig& rig = NewRig();
  const Bytes asker = BuildQuery(0x1111, "slow.example");
  const Sent sent = rig.Miss(asker, kStart);
  rig.AnswerCut(sent, kStart + 20ms);
  const AskedQuestion asked = rig.OneAsked();

  rig.handler.CompleteDue(kStart + 999ms);
  EXPECT_TRUE(rig.output.TakeAnswers().empty());
  rig.handler.CompleteDue(kStart + 1000ms);
  EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildTruncatedAnswer(asker)}))
      << "the truncated answer, not an empty datagram";
  EXPECT_EQ(rig.Counters().answered.Value(), 1u);
  EXPECT_EQ(rig.Counters().timedOut.Value(), 0u);
  EXPECT_EQ(rig.handler.TcpRetriesInFlight(), 1u) << "its end is still to come";

  // Another query takes the record meanwhile; the late end must leave it alone.
  const Bytes next = BuildQuery(0x4444, "next.example");
  const Sent nextSent = rig.Miss(next, kStart + 1001ms);
  rig.EndTcp(asked.ticket, BuildAnswer(asked.query, 4000), kStart + 1002ms);
  EXPECT_TRUE(rig.output.TakeAnswers().empty());
  EXPECT_EQ(rig.handler.PendingCount(), 1u);
  EXPECT_EQ(rig.handler.TcpRetriesInFlight(), 0u);
  EXPECT_EQ(rig.Counters().tcpFailed.Value(), 1u);
  EXPECT_EQ(rig.Counters().tcpAnswered.Value(), 0u);

  rig.AnswerOverUdp(nextSent, BuildAnswer(nextSent.bytes), kStart + 1003ms);
  EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildAnswer(next)}));
  rig.handler.QueryArrived(BuildQuery(0x5555, "slow.example"), kStart + 1004ms);
  EXPECT_EQ(rig.output.TakeUpstream().size(), 1u) << "the late answer was not kept";
}

// A client that joined later outlives the asker's deadline: the asker gets the truncated answer
// then, and the joiner whatever the TCP end brings.
TEST_F(TcpRetryInMemory, ClientThatJoinedLaterTakesTheTcpEndAfterTheAskersDeadline) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "a whole answer" : "no answer");
    TcpRig& rig = NewRig();
    const Bytes asker = BuildQuery(0x1111, "late.example");
    const Bytes joiner = BuildQuery(0x2222, "LATE.example");
    const Sent sent = rig.Miss(asker, kStart);
    rig.handler.QueryArrived(joiner, kStart + 500ms);
    rig.AnswerCut(sent, kStart + 600ms);
    const AskedQuestion asked = rig.OneAsked();
    EXPECT_EQ(asked.deadline, kStart + relay::kAnswerTimeout);

    rig.handler.CompleteDue(kStart + 1000ms);
    EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildTruncatedAnswer(asker)}));
    rig.EndTcp(asked.ticket, whole ? BuildAnswer(asked.query, 3000) : Bytes{}, kStart + 1001ms);
    EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{whole ? BuildAnswer(joiner, 3000)
                                                                  : BuildTruncatedAnswer(joiner)}));
    EXPECT_EQ(rig.handler.PendingCount(), 0u);
    EXPECT_EQ(rig.Counters().answered.Value(), 2u);
  }
}

TEST_F(TcpRetryInMemory, TruncatedAnswerIsRelayedAtOnceWhenNoTcpExchangeIsAsked) {
  struct Case {
    const char* label;
    bool withAsker;
    bool refuse;
    std::chrono::milliseconds answeredAfter;
    std::size_t querySize;  // 0: as built
  };
  const Case cases[] = {
      {"without an asker", false, false, 20ms, 0},
      {"the asker refuses", true, true, 20ms, 0},
      {"the answer came at the deadline", true, false, 1000ms, 0},
      {"a query too long to be kept", true, false, 20ms, relay::PendingQueries::kKeptTextBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TcpRig& rig = NewRig(1, c.withAsker);
    rig.asker.refuse = c.refuse;
    const Bytes query =
        BuildQuery(0x1111, "tc.example", testsupport::kTypeA, testsupport::kClassIn, c.querySize);
    const Sent sent = rig.Miss(query, kStart);
    rig.AnswerCut(sent, kStart + c.answeredAfter);
    EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildTruncatedAnswer(query)}));
    EXPECT_TRUE(rig.asker.asked.empty());
    EXPECT_EQ(rig.Counters().tcpRetries.Value(), 0u);
    EXPECT_EQ(rig.handler.TcpRetriesInFlight(), 0u);
    EXPECT_EQ(rig.handler.PendingCount(), 0u);
  }
}

TEST_F(TcpRetryInMemory, PastSixtyFourExchangesUnderWayTheTruncatedAnswerIsRelayedAtOnce) {
  TcpRig& rig = NewRig();
  for (std::size_t i = 0; i < relay::kMaxTcpRetries; ++i) {
    const Sent sent = rig.Miss(
        BuildQuery(static_cast<std::uint16_t>(i), "q" + std::to_string(i) + ".example"), kStart);
    rig.AnswerCut(sent, kStart + 1ms);
  }
  EXPECT_TRUE(rig.output.TakeAnswers().empty());
  ASSERT_EQ(rig.asker.asked.size(), relay::kMaxTcpRetries);
  EXPECT_EQ(rig.handler.TcpRetriesInFlight(), relay::kMaxTcpRetries);
  const std::vector<AskedQuestion> underWay = rig.asker.asked;
  rig.asker.asked.clear();

  const Bytes past = BuildQuery(0x7777, "past.example");
  const Sent sent = rig.Miss(past, kStart + 2ms);
  rig.AnswerCut(sent, kStart + 3ms);
  EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildTruncatedAnswer(past)}));
  EXPECT_TRUE(rig.asker.asked.empty());
  EXPECT_EQ(rig.Counters().tcpRetries.Value(), relay::kMaxTcpRetries);

  // One ends, and its place is free for the next.
  rig.EndTcp(underWay[0].ticket, BuildAnswer(underWay[0].query), kStart + 4ms);
  EXPECT_EQ(rig.output.TakeAnswers().size(), 1u);
  const Sent again = rig.Miss(BuildQuery(0x8888, "again.example"), kStart + 5ms);
  rig.AnswerCut(again, kStart + 6ms);
  EXPECT_TRUE(rig.output.TakeAnswers().empty());
  EXPECT_EQ(rig.OneAsked().upstream, rig.output.UpstreamEndpoint(0));
  EXPECT_EQ(rig.handler.TcpRetriesInFlight(), relay::kMaxTcpRetries);
}

// With two upstreams, the query goes to the second at the first's retry time (400 ms): the TCP
// question goes to whichever answered truncated, and meanwhile only a whole answer by the other
// completes the query sooner.
TEST_F(TcpRetryInMemory, WithTwoUpstreamsOnlyAWholeUdpAnswerCompletesAQueryWaitingForTcp) {
  enum class Meanwhile { kWhole, kServerFailure, kTruncated };
  struct Case {
    const char* label;
    bool retryTruncated;  // the retry's answer is the truncated one, not the first route's
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {"the first truncated, then the retry whole", false, Meanwhile::kWhole},
      {"the retry truncated, then the first whole", true, Meanwhile::kWhole},
      {"the first truncated, then the retry SERVFAIL", false, Meanwhile::kServerFailure},
      {"the first truncated, then the retry truncated", false, Meanwhile::kTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TcpRig& rig = NewRig(2);
    const Bytes query = BuildQuery(0x1111, "two.example");
    const Sent first = rig.Miss(query, kStart);
    EXPECT_EQ(first.upstream, 0u);
    rig.handler.CompleteDue(kStart + 400ms);
    const Sent retry = rig.OneSent();
    EXPECT_EQ(retry.upstream, 1u);

    const Sent& cut = c.retryTruncated ? retry : first;
    const Sent& other = c.retryTruncated ? first : retry;
    rig.AnswerCut(cut, kStart + 450ms);
    EXPECT_TRUE(rig.output.TakeAnswers().empty());
    const AskedQuestion asked = rig.OneAsked();
    EXPECT_EQ(asked.upstream, rig.output.UpstreamEndpoint(cut.upstream));

    const Bytes meanwhile =
        c.meanwhile == Meanwhile::kWhole ? BuildAnswer(other.bytes)
        : c.meanwhile == Meanwhile::kServerFailure
            ? testsupport::BuildFailure(other.bytes, testsupport::kRcodeServerFailure)
            : BuildTruncatedAnswer(other.bytes);
    rig.AnswerOverUdp(other, meanwhile, kStart + 460ms);
    EXPECT_TRUE(rig.asker.asked.empty()) << "one TCP exchange for a query";
    if (c.meanwhile == Meanwhile::kWhole) {
      EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildAnswer(query)}));
      rig.EndTcp(asked.ticket, BuildAnswer(asked.query, 4000), kStart + 470ms);
      EXPECT_TRUE(rig.output.TakeAnswers().empty()) << "the query was answered already";
      EXPECT_EQ(rig.Counters().tcpFailed.Value(), 1u);
      // The UDP answer is the one kept.
      const Bytes later = BuildQuery(0x2222, "two.example");
      rig.handler.QueryArrived(later, kStart + 480ms);
      EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildAnswer(later)}));
    } else {
      EXPECT_TRUE(rig.output.TakeAnswers().empty()) << "it still waits for the TCP end";
      EXPECT_EQ(rig.handler.PendingCount(), 1u);
      rig.EndTcp(asked.ticket, BuildAnswer(asked.query, 4000), kStart + 470ms);
      EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildAnswer(query, 4000)}));
      EXPECT_EQ(rig.Counters().tcpAnswered.Value(), 1u);
    }
    EXPECT_EQ(rig.handler.PendingCount(), 0u);
    EXPECT_EQ(rig.Counters().answered.Value(), 1u);
  }
}

TEST_F(TcpRetryInMemory, ExchangesGivenUpCountAsFailedAndTheirEndsCompleteNothing) {
  TcpRig& rig = NewRig();
  for (std::uint16_t i = 0; i < 3; ++i) {
    const Sent sent = rig.Miss(BuildQuery(i, "given" + std::to_string(i) + ".up"), kStart);
    rig.AnswerCut(sent, kStart + 1ms);
  }
  const std::vector<AskedQuestion> asked = rig.asker.asked;
  ASSERT_EQ(asked.size(), 3u);
  // As the relay stops: its clients get their datagrams, then the exchanges are given up.
  rig.handler.CompleteAll();
  EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>(3, Bytes{})));
  rig.handler.AbandonTcpRetries();
  EXPECT_EQ(rig.handler.TcpRetriesInFlight(), 0u);
  EXPECT_EQ(rig.Counters().tcpFailed.Value(), 3u);

  for (const AskedQuestion& question : asked)
    rig.EndTcp(question.ticket, BuildAnswer(question.query), kStart + 2ms);
  EXPECT_TRUE(rig.output.TakeAnswers().empty());
  EXPECT_EQ(rig.Counters().tcpFailed.Value(), 3u);
  EXPECT_EQ(rig.Counters().tcpAnswered.Value(), 0u);
}

// Ends under tickets that were never given, or given and ended already, change nothing.
TEST_F(TcpRetryInMemory, EndsOfTicketsNotUnderWayChangeNothing) {
  TcpRig& rig = NewRig();
  const Bytes query = BuildQuery(0x1111, "ticket.example");
  const Sent sent = rig.Miss(query, kStart);
  rig.AnswerCut(sent, kStart + 1ms);
  const AskedQuestion asked = rig.OneAsked();
  const Bytes whole = BuildAnswer(asked.query, 2000);

  for (const std::uint64_t stray :
       {std::uint64_t{0}, asked.ticket + 1, asked.ticket - 1, ~std::uint64_t{0}}) {
    SCOPED_TRACE(stray);
    rig.EndTcp(stray, whole, kStart + 2ms);
    rig.EndTcp(stray, {}, kStart + 2ms);
  }
  EXPECT_TRUE(rig.output.TakeAnswers().empty());
  EXPECT_EQ(rig.handler.TcpRetriesInFlight(), 1u);
  EXPECT_EQ(rig.Counters().tcpAnswered.Value() + rig.Counters().tcpFailed.Value(), 0u);

  rig.EndTcp(asked.ticket, whole, kStart + 3ms);
  EXPECT_EQ(rig.output.TakeAnswers(), (std::vector<Bytes>{BuildAnswer(query, 2000)}));
  for (const Bytes& again : {whole, Bytes{}}) {
    rig.EndTcp(asked.ticket, again, kStart + 4ms);
    EXPECT_TRUE(rig.output.TakeAnswers().empty());
  }
  EXPECT_EQ(rig.Counters().tcpAnswered.Value(), 1u);
  EXPECT_EQ(rig.Counters().tcpFailed.Value(), 0u);
  EXPECT_EQ(rig.handler.TcpRetriesInFlight(), 0u);
}

}  // namespace
}  // namespace relaytest
