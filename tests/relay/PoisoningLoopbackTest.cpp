// No query one client sends may change what another is served, and no forger off the path may
// slip an answer in: the relay on loopback against an upstream that answers as a resolver does.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RelayFixture.h"

namespace relaytest {
namespace {

using testsupport::BuildOneLabelQuery;
using testsupport::WithFlags;
using testsupport::WithOpt;
using testsupport::WithRcode;

constexpr std::uint8_t kFormErr = 1, kServFail = 2, kNotImp = 4, kRefused = 5, kNxDomain = 3;

// A resolver's answers: REFUSED without recursion desired, NOTIMP for opcodes other than QUERY,
// NXDOMAIN for a single label holding dots, otherwise an answer that echoes the whole query
// (so queries of another shape get other bytes).
std::optional<Bytes> ResolverLike(const Bytes& query) {
  Bytes a = BuildAnswer(query);
  if (((query[2] >> 3) & 0x0F) != 0) return WithRcode(a, kNotImp);
  if ((query[2] & 0x01) == 0) return WithRcode(a, kRefused);
  if (query.size() > 13 && query[12] > 3) return WithRcode(a, kNxDomain);
  return a;
}

// What the upstream itself answers to `query` once the relay has put the client's ID back.
Bytes OwnAnswer(const Bytes& query) { return *ResolverLike(query); }

TEST(RelayPoisoning, NoQueryChangesWhatAnOrdinaryQueryIsServed) {
  const Bytes ordinary = BuildQuery(0x2222, "www.example.org");
  const struct {
    const char* label;
    Bytes first;
    Bytes second;
  } cases[] = {
      {"RD clear", WithFlags(BuildQuery(0x1111, "www.example.org"), 0x00, 0x00), ordinary},
      {"opcode 5", WithFlags(BuildQuery(0x1111, "www.example.org"), 0x29, 0x00), ordinary},
      {"one label holding the dots", BuildOneLabelQuery(0x1111, "www.example.org"), ordinary},
      {"DO set, then clear", WithOpt(BuildQuery(0x1111, "www.example.org"), true),
       WithOpt(ordinary, false)},
      {"no OPT, then OPT", BuildQuery(0x1111, "www.example.org"), WithOpt(ordinary, false)},
      {"A, then AAAA", BuildQuery(0x1111, "www.example.org"),
       BuildQuery(0x2222, "www.example.org", kTypeAAAA)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RelayRig rig({.responder = ResolverLike});
    const auto first = rig.Ask(c.first);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, OwnAnswer(c.first));
    const auto second = rig.Ask(c.second);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, OwnAnswer(c.second));
    EXPECT_EQ(rig.fake.QueryCount(), 2u);
  }
}

TEST(RelayPoisoning, FailedAndTruncatedAnswersAreRelayedButNeverCached) {
  const struct {
    const char* label;
    std::uint8_t rcode;
    bool truncated;
  } cases[] = {
      {"SERVFAIL", kServFail, false},
      {"REFUSED", kRefused, false},
      {"FORMERR", kFormErr, false},
      {"TC set", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RelayRig rig({.responder = [&](const Bytes& q) -> std::optional<Bytes> {
      Bytes a = WithRcode(BuildAnswer(q), c.rcode);
      if (c.truncated) a[2] |= 0x02;
      return a;
    }});
    const Bytes query = BuildQuery(0x3333, "fail.example");
    for (int round = 0; round < 2; ++round) {
      const auto relayed = rig.Ask(query);
      ASSERT_TRUE(relayed);
      Bytes expected = WithRcode(BuildAnswer(query), c.rcode);
      if (c.truncated) expected[2] |= 0x02;
      EXPECT_EQ(*relayed, expected);
    }
    EXPECT_EQ(rig.fake.QueryCount(), 2u) << "the second query must go upstream again";
    ASSERT_TRUE(rig.log.WaitForLines(2));
    EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>(2, "fail.example")));
  }
}

TEST(RelayPoisoning, AnswerArrivingAtTheListenerIsDroppedUnseen) {
  RelayRig rig;
  const Bytes query = BuildQuery(0x4444, "listener.example");
  rig.Send(BuildAnswer(query));
  EXPECT_FALSE(rig.answers.Receive(200ms));
  EXPECT_EQ(rig.fake.QueryCount(), 0u);
  EXPECT_EQ(rig.log.Size(), 0u);
  // The relay goes on as before.
  const auto answer = rig.Ask(query);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, BuildAnswer(query));
  EXPECT_EQ(rig.log.Lines(), std::vector<std::string>{"listener.example"});
}

TEST(RelayPoisoning, ForgedAnswersOffTheRouteAreDropped) {
  RelayRig rig({.responder = FakeUpstream::Silent});
  const Bytes query = BuildQuery(0x5555, "forged.example");
  rig.Send(query);
  ASSERT_TRUE(rig.fake.WaitForQueries(1));
  const FakeUpstream::Query forwarded = rig.fake.Queries()[0];
  ASSERT_TRUE(rig.PoolSocketOf(forwarded.source));
  const platform::Endpoint otherSocket = rig.OtherPoolSocketThan(forwarded.source);
  platform::UdpSocket otherPort = BoundToLoopback();

  // The client's own ID on the right socket; the relay's ID on another pool socket or from
  // another port: none of them is the answer.
  rig.fake.SendFrom(forwarded.source, BuildAnswer(query, 60));
  rig.fake.SendFrom(otherSocket, BuildAnswer(forwarded.bytes, 61));
  otherPort.SendTo(forwarded.source, BuildAnswer(forwarded.bytes, 62));
  EXPECT_FALSE(rig.answers.Receive(200ms));

  rig.fake.SendFrom(forwarded.source, BuildAnswer(forwarded.bytes, 63));
  const auto relayed = rig.answers.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, WithId(BuildAnswer(forwarded.bytes, 63), 0x5555));
}

TEST(RelayPoisoning, ForwardedQueriesSpreadOverPortsAndCarryTheRelaysOwnIds) {
  constexpr int kQueries = 10000;
  constexpr int kBatchSize = 200;
  RelayRig rig({.upstreamSockets = relay::kUpstreamPoolSize});
  std::set<std::uint16_t> ports;
  std::set<std::uint16_t> ids;
  int ownIds = 0;
  for (int sent = 0; sent < kQueries;) {
    const int batchStart = sent;
    for (int i = 0; i < kBatchSize; ++i, ++sent) {
      std::string name = "spread";
      name += std::to_string(sent);
      name += ".example";
      rig.Send(BuildQuery(static_cast<std::uint16_t>(sent), name));
    }
    for (int i = 0; i < kBatchSize; ++i) ASSERT_TRUE(rig.answers.Receive()) << batchStart + i;
  }
  const auto queries = rig.fake.Queries();
  ASSERT_EQ(queries.size(), static_cast<std::size_t>(kQueries));
  for (std::size_t i = 0; i < queries.size(); ++i) {
    ports.insert(queries[i].source.port);
    ids.insert(IdOf(queries[i].bytes));
  }
  // The upstream sees the queries in the order they were sent, each with the relay's own ID.
  for (int i = 0; i < kQueries; ++i)
    ownIds += IdOf(queries[static_cast<std::size_t>(i)].bytes) == i;
  EXPECT_GT(ports.size(), 900u);
  EXPECT_GT(ids.size(), 9000u);
  EXPECT_LE(ownIds, 3);
  RecordProperty("distinct_ports", static_cast<int>(ports.size()));
  RecordProperty("distinct_ids", static_cast<int>(ids.size()));
}

}  // namespace
}  // namespace relaytest
