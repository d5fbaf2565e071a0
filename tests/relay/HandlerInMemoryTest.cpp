// The datagram handler in memory: it sends into a recorder and is given the time, so that every
// case runs without a socket, a thread or a sleep. What it must do on the network is checked
// on loopback too (HandlerLoopbackTest.cpp); here the cases that loopback cannot provoke at
// will: sends the network refuses, deadlines to the millisecond, and a table filled to its
// last place.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "support/HandlerRig.h"

namespace relaytest {
namespace {

using relay::SendRefusal;
using testsupport::ClientQuery;
using testsupport::ExpectAnswer;
using testsupport::ExpectNothing;
using testsupport::ExpectUpstream;
using testsupport::HandlerRig;
using testsupport::HandlerStep;
using testsupport::kRigStart;
using testsupport::TimePasses;
using testsupport::UpstreamReply;
using Time = relay::RelayClock::time_point;

/// A handler in memory with one query forwarded and its answer made up.
struct OneMiss : HandlerRig {
  explicit OneMiss(std::string_view name = "miss.example") : query(BuildQuery(0x1234, name)) {
    handler.QueryArrived(query, kRigStart);
    forwarded = Forwarded(&socket).value_or(Bytes{});
  }
  Bytes query;
  Bytes forwarded;
  std::size_t socket = 0;
};

TEST(HandlerInMemory, MissIsForwardedUnderTheRelaysIdAndItsAnswerCachedForTheNextQuery) {
  HandlerRig rig;
  const HandlerStep steps[] = {
      ClientQuery{.id = 0x1234, .name = "Ab.example"},
      ExpectUpstream{.name = "Ab.example"},
      ExpectNothing{},  // nothing reaches the answer endpoint before the answer
      UpstreamReply{},
      ExpectAnswer{.id = 0x1234},
      // The hit carries its own ID and its own spelling of the name, and goes nowhere else.
      ClientQuery{.id = 0x5678, .name = "ab.EXAMPLE"},
      ExpectAnswer{.id = 0x5678},
      ExpectNothing{},
  };
  rig.Run(steps);
  EXPECT_EQ(rig.handler.PendingCount(), 0u);
  EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>{"Ab.example", "Cache Hit ab.EXAMPLE"}));

  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.queries.Value(), 2u);
  EXPECT_EQ(c.forwarded.Value(), 1u);
  EXPECT_EQ(c.answered.Value(), 1u);
  EXPECT_EQ(c.hits.Value(), 1u);
  EXPECT_EQ(c.sendFailed.Value(), 0u);
}

// A forwarded query is the client's whole, only its ID the relay's own.
TEST(HandlerInMemory, MissIsForwardedWholeFromAPoolSocket) {
  OneMiss rig("Ab.example");
  ASSERT_EQ(rig.forwarded.size(), rig.query.size());
  EXPECT_EQ(WithoutId(rig.forwarded), WithoutId(rig.query));
  EXPECT_NE(IdOf(rig.forwarded), IdOf(rig.query));
  EXPECT_LT(rig.socket, rig.output.UpstreamSockets());
}

// Only the answer on the query's socket, from where it went, under the relay's ID and with the
// query's question completes it; each of the others is counted and changes nothing.
TEST(HandlerInMemory, DatagramsOffTheRouteCompleteNothing) {
  struct Case {
    const char* label;
    bool otherSocket;
    bool otherSource;
    bool clientsId;
    const char* name;
  };
  const Case cases[] = {
      {"another pool socket", true, false, false, "miss.example"},
      {"another source", false, true, false, "miss.example"},
      {"the client's own ID", false, false, true, "miss.example"},
      {"another question", false, false, false, "other.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OneMiss rig;
    ASSERT_NE(IdOf(rig.forwarded), IdOf(rig.query));
    const std::uint16_t id = c.clientsId ? IdOf(rig.query) : IdOf(rig.forwarded);
    const Bytes stray = BuildAnswer(WithId(BuildQuery(0, c.name), id));
    platform::Endpoint from = rig.UpstreamEndpoint();
    if (c.otherSource) ++from.port;
    const std::size_t socket = c.otherSocket ? (rig.socket + 1) % 16 : rig.socket;
    rig.handler.UpstreamRead(socket, stray, from, kRigStart);
    EXPECT_FALSE(rig.answers.Receive());
    EXPECT_EQ(rig.handler.PendingCount(), 1u);
    EXPECT_EQ(rig.handler.Counters().unmatched.Value(), 1u);

    rig.handler.UpstreamRead(rig.socket, BuildAnswer(rig.forwarded), rig.UpstreamEndpoint(),
                             kRigStart);
    EXPECT_EQ(rig.answers.Receive(), BuildAnswer(rig.query));
  }
}

// An echo of the query with QR clear is no answer, whatever it repeats: it completes nothing.
TEST(HandlerInMemory, EchoWithQrClearCompletesNothing) {
  OneMiss rig;
  rig.handler.UpstreamRead(rig.socket, rig.forwarded, rig.UpstreamEndpoint(), kRigStart);
  EXPECT_FALSE(rig.answers.Receive());
  EXPECT_EQ(rig.handler.PendingCount(), 1u);
  EXPECT_EQ(rig.handler.Counters().unmatched.Value(), 1u);
}

// Answers that repeat the question but are not whole or say no question are relayed as they
// came, and never kept: the next query for the name goes upstream again.
TEST(HandlerInMemory, AnswersWithoutOneQuestionOrWithRecordsCutAreRelayedButNotCached) {
  const struct {
    const char* label;
    std::size_t countAt;  // the header count to change
    std::uint8_t count;
  } cases[] = {
      {"QDCOUNT 0", 5, 0},
      {"QDCOUNT 2", 5, 2},
      {"ANCOUNT 5 with one record", 7, 5},
      {"ARCOUNT 1 with none", 11, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OneMiss rig;
    Bytes answer = BuildAnswer(rig.forwarded);
    answer.at(c.countAt) = c.count;
    rig.handler.UpstreamRead(rig.socket, answer, rig.UpstreamEndpoint(), kRigStart);
    EXPECT_EQ(rig.answers.Receive(), WithId(answer, IdOf(rig.query)));
    rig.handler.QueryArrived(rig.query, kRigStart);
    EXPECT_TRUE(rig.Forwarded()) << "not answered from the cache";
  }
}

TEST(HandlerInMemory, ClientsOfOneQuestionShareOneForwardAndEachGetsItsOwnIdAndSpelling) {
  OneMiss rig;
  std::map<std::uint16_t, Bytes> queries{{IdOf(rig.query), rig.query}};
  for (std::uint16_t id = 1; id <= 4; ++id) {
    queries[id] = BuildQuery(id, id % 2 ? "MISS.example" : "miss.EXAMPLE");
    rig.handler.QueryArrived(queries[id], kRigStart);
  }
  EXPECT_FALSE(rig.Forwarded());
  EXPECT_EQ(rig.handler.Counters().joined.Value(), 4u);

  rig.handler.UpstreamRead(rig.socket, BuildAnswer(rig.forwarded), rig.UpstreamEndpoint(),
                           kRigStart);
  for (int i = 0; i < 5; ++i) {
    const auto answer = rig.answers.Receive();
    ASSERT_TRUE(answer) << i;
    const auto query = queries.find(IdOf(*answer));
    ASSERT_NE(query, queries.end()) << "each client gets its own ID once";
    EXPECT_EQ(*answer, BuildAnswer(query->second));
    queries.erase(query);
  }
  EXPECT_FALSE(rig.answers.Receive());
}

// An upstream sets AD in its answer only for a query that had AD or DO set (RFC 6840 §5.7): the
// answer kept for a query with AD is no answer for one without, which must not be told that its
// data was validated.
TEST(HandlerInMemory, AnswerKeptForAQueryWithAdIsNotServedToOneWithout) {
  using testsupport::WithFlags;
  ASSERT_NE(BuildAnswer(WithFlags(BuildQuery(1, "signed.example"), 0x01, 0x20))[3] & 0x20, 0)
      << "the made-up answer says its data was validated";
  HandlerRig rig;
  const HandlerStep steps[] = {
      ClientQuery{.id = 1, .name = "signed.example", .flags = 0x0120},
      ExpectUpstream{.name = "signed.example"},
      UpstreamReply{},
      ExpectAnswer{.id = 1},
      // The answer with AD is not for a query without AD or DO: that one is asked on its own.
      ClientQuery{.id = 2, .name = "signed.example"},
      ExpectUpstream{.name = "signed.example"},
      ExpectNothing{},
  };
  rig.Run(steps);
  EXPECT_EQ(rig.handler.Counters().hits.Value(), 0u);

  // A second query with AD still takes the kept answer, AD and all.
  const HandlerStep again[] = {
      ClientQuery{.id = 3, .name = "signed.example", .flags = 0x0120},
      ExpectAnswer{.id = 3},
  };
  rig.Run(again);
  EXPECT_EQ(rig.handler.Counters().hits.Value(), 1u);
}

TEST(HandlerInMemory, DeadlineFallsExactlyOneAnswerTimeOutAfterTheQuery) {
  HandlerRig rig;
  const HandlerStep asked[] = {
      ClientQuery{.id = 0x1234, .name = "miss.example"},
      ExpectUpstream{.name = "miss.example"},
  };
  rig.Run(asked);
  Time deadline;
  ASSERT_TRUE(rig.handler.NextDeadline(deadline));
  EXPECT_EQ(deadline, kRigStart + relay::kAnswerTimeout);

  const HandlerStep steps[] = {
      TimePasses{relay::kAnswerTimeout - std::chrono::milliseconds(1)},
      ExpectNothing{},
      TimePasses{std::chrono::milliseconds(1)},
      ExpectAnswer{.empty = true},
      // Too late: the answer completes nothing, is not relayed and not cached.
      UpstreamReply{},
      ExpectNothing{},
      ClientQuery{.id = 0x1234, .name = "miss.example"},
      ExpectUpstream{.name = "miss.example"},
  };
  rig.Run(steps);
  EXPECT_EQ(rig.handler.Counters().timedOut.Value(), 1u);
  EXPECT_EQ(rig.handler.Counters().unmatched.Value(), 1u);
}

TEST(HandlerInMemory, StopAnswersEveryClientStillWaitingWithAnEmptyDatagram) {
  HandlerRig rig;
  for (std::uint16_t id = 0; id < 5; ++id)
    rig.handler.QueryArrived(BuildQuery(id, "n" + std::to_string(id) + ".example"), kRigStart);
  rig.handler.CompleteAll();
  EXPECT_EQ(rig.output.TakeAnswers(), std::vector<Bytes>(5, Bytes{}));
  EXPECT_EQ(rig.handler.PendingCount(), 0u);
}

// A send the network refuses is counted and ends the handling of that datagram only; nothing is
// left waiting for it, and the next send goes out as before.
TEST(HandlerInMemory, RefusedUpstreamSendIsCountedAndLeavesNothingPending) {
  for (const SendRefusal why :
       {SendRefusal::kUnresolved, SendRefusal::kSystem, SendRefusal::kInactive}) {
    SCOPED_TRACE(static_cast<int>(why));
    HandlerRig rig;
    rig.output.RefuseUpstream(why);
    rig.handler.QueryArrived(BuildQuery(1, "refused.example"), kRigStart);
    EXPECT_EQ(rig.handler.PendingCount(), 0u);
    EXPECT_FALSE(rig.answers.Receive());
    EXPECT_EQ(rig.log.Lines(), std::vector<std::string>{"refused.example"});
    const relay::RelayCounters& c = rig.handler.Counters();
    EXPECT_EQ(c.sendFailed.Value(), 1u);
    EXPECT_EQ(c.forwarded.Value(), 0u);

    rig.output.RefuseUpstream(SendRefusal::kNone);
    rig.handler.QueryArrived(BuildQuery(2, "refused.example"), kRigStart);
    EXPECT_TRUE(rig.Forwarded()) << "the same question goes upstream once the send is taken";
    EXPECT_EQ(c.forwarded.Value(), 1u);
  }
}

TEST(HandlerInMemory, RefusedAnswerIsCountedInsteadOfWhatItWouldHaveBeen) {
  OneMiss rig;
  rig.handler.UpstreamRead(rig.socket, BuildAnswer(rig.forwarded), rig.UpstreamEndpoint(),
                           kRigStart);
  ASSERT_TRUE(rig.answers.Receive());
  rig.handler.QueryArrived(BuildQuery(2, "silent.example"), kRigStart);
  ASSERT_TRUE(rig.Forwarded());

  rig.output.RefuseAnswers(SendRefusal::kSystem);
  // A hit that cannot be sent is neither a hit nor logged as one.
  rig.handler.QueryArrived(BuildQuery(3, "miss.example"), kRigStart);
  // A time-out that cannot be sent is not counted as one, and still frees its place.
  rig.handler.CompleteDue(kRigStart + relay::kAnswerTimeout);
  EXPECT_EQ(rig.handler.PendingCount(), 0u);

  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.hits.Value(), 0u);
  EXPECT_EQ(c.timedOut.Value(), 0u);
  EXPECT_EQ(c.sendFailed.Value(), 2u);
  EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>{"miss.example", "silent.example"}));
  EXPECT_FALSE(rig.answers.Receive());
}

// The handler is driven directly, without its listener thread, so that no datagram of the
// sixty-five thousand can be lost on the way in. (A suite of the relay's name: the special runs
// select it by that name.)
TEST(RelayPendingFull, QueryBeyondTheTableIsAnsweredAsATimeOutAtOnce) {
  HandlerRig rig;
  relay::DatagramHandler& handler = rig.handler;

  const Time now = kRigStart;
  for (std::size_t i = 0; i < relay::PendingQueries::kCapacity; ++i) {
    handler.QueryArrived(
        BuildQuery(static_cast<std::uint16_t>(i), "n" + std::to_string(i) + ".test"), now);
  }
  ASSERT_EQ(handler.PendingCount(), relay::PendingQueries::kCapacity);

  handler.QueryArrived(BuildQuery(7, "one-too-many.test"), now);
  const auto relayed = rig.answers.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_TRUE(relayed->empty());
  EXPECT_EQ(handler.PendingCount(), relay::PendingQueries::kCapacity);
  EXPECT_EQ(rig.log.Lines().back(), "one-too-many.test");

  // Once the deadlines pass, the table takes queries again.
  handler.CompleteDue(now + relay::kAnswerTimeout);
  EXPECT_EQ(handler.PendingCount(), 0u);
  handler.QueryArrived(BuildQuery(8, "room-again.test"), now + relay::kAnswerTimeout);
  EXPECT_EQ(handler.PendingCount(), 1u);
}

}  // namespace
}  // namespace relaytest
