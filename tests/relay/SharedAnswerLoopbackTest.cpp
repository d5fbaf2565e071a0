// Two queries share an answer, from the cache or by joining one exchange, only when the upstream
// would answer them alike: the relay on loopback against an upstream that answers the queries a
// client can craft as unbound does. Every ordinary query that follows a crafted one, during its
// flight and after it, must get the upstream's own answer to it.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "ResolverLikeUnbound.h"

namespace relaytest {
namespace {

using testsupport::WithFlags;

// An EDNS record for a query: payload size, version, DO, and a COOKIE option when given.
struct Edns {
  std::uint16_t payload = 1232;
  std::uint8_t version = 0;
  bool dnssecOk = false;
  Bytes cookie = {};
  bool rootOwned = true;
};

// Appends `bytes` one by one (GCC 12 at -O3 misjudges an initializer-list insert into a short
// vector as an overflow).
void Append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) out.push_back(b);
}

Bytes OptRecord(const Edns& e) {
  Bytes r;
  if (e.rootOwned) {
    Append(r, {0});
  } else {
    Append(r, {1, 'x', 0});
  }
  Append(r, {0, 41, static_cast<std::uint8_t>(e.payload >> 8), static_cast<std::uint8_t>(e.payload),
             0, e.version, static_cast<std::uint8_t>(e.dnssecOk ? 0x80 : 0), 0});
  const std::size_t options = e.cookie.empty() ? 0 : 4 + e.cookie.size();
  Append(r, {static_cast<std::uint8_t>(options >> 8), static_cast<std::uint8_t>(options)});
  if (!e.cookie.empty()) {
    Append(r, {0, 10, 0, static_cast<std::uint8_t>(e.cookie.size())});
    for (const std::uint8_t b : e.cookie) r.push_back(b);
  }
  return r;
}

// `query` with `record` appended and counted in section `countAt` (6 answer, 8 authority, 10
// additional).
Bytes WithRecord(Bytes query, const Bytes& record, std::size_t countAt) {
  for (const std::uint8_t b : record) query.push_back(b);
  query.at(countAt + 1) = static_cast<std::uint8_t>(query.at(countAt + 1) + 1);
  return query;
}

Bytes WithEdns(Bytes query, const Edns& e) {
  return WithRecord(std::move(query), OptRecord(e), 10);
}

const Bytes kAddressRecord = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 66};

Bytes Query(std::uint16_t id, const char* name) { return BuildQuery(id, name); }

// The upstream's own answer to `query`, under the query's own ID.
Bytes OwnAnswer(const Bytes& query, bool withCookie = true) {
  return ResolverLikeUnbound::Answer(query, withCookie).value();  // throws where it has none
}

struct SharingCase {
  const char* label;
  Bytes first;     // sent first, held upstream for a moment
  Bytes ordinary;  // sent while the first is in flight, and again after its answer
};

std::vector<SharingCase> Cases() {
  const Bytes ednsZero = WithEdns(Query(0x2222, "www.example.org"), {});
  const Bytes plain = Query(0x2222, "www.example.org");
  return {
      {"EDNS version 1", WithEdns(Query(0x1111, "www.example.org"), {.version = 1}), ednsZero},
      {"EDNS version 255 with DO",
       WithEdns(Query(0x1111, "www.example.org"), {.version = 255, .dnssecOk = true}), ednsZero},
      {"EDNS version 1, NXDOMAIN name", WithEdns(Query(0x1111, "nx.example.org"), {.version = 1}),
       WithEdns(Query(0x2222, "nx.example.org"), {})},
      {"an address in the answer section",
       WithRecord(Query(0x1111, "www.example.org"), kAddressRecord, 6), plain},
      {"a record in the authority section",
       WithRecord(Query(0x1111, "www.example.org"), kAddressRecord, 8), plain},
      {"an OPT record in the answer section",
       WithRecord(Query(0x1111, "www.example.org"), OptRecord({}), 6), ednsZero},
      {"an OPT record not owned by the root",
       WithEdns(Query(0x1111, "www.example.org"), {.rootOwned = false}), ednsZero},
      {"an additional record that is not OPT",
       WithRecord(Query(0x1111, "www.example.org"), kAddressRecord, 10), plain},
      {"TC set", WithFlags(Query(0x1111, "www.example.org"), 0x03, 0x00), plain},
      {"a 4,096 buffer before one without EDNS",
       WithEdns(Query(0x1111, "big.example.org"), {.payload = 4096}),
       Query(0x2222, "big.example.org")},
      {"no EDNS before a 4,096 buffer", Query(0x1111, "big.example.org"),
       WithEdns(Query(0x2222, "big.example.org"), {.payload = 4096})},
      {"a 1,232 buffer before 600 of the same class",
       WithEdns(Query(0x1111, "mid.example.org"), {.payload = 1232}),
       WithEdns(Query(0x2222, "mid.example.org"), {.payload = 600})},
      {"another letter case", Query(0x1111, "WWW.Example.ORG"), Query(0x2222, "www.example.org")},
  };
}

// The answers that reach the answer endpoint, `count` of them, by their IDs.
std::map<std::uint16_t, Bytes> Collect(RelayRig& rig, std::size_t count) {
  std::map<std::uint16_t, Bytes> byId;
  for (std::size_t i = 0; i < count; ++i) {
    const auto answer = rig.answers.Receive();
    if (!answer) break;
    byId[IdOf(*answer)] = *answer;
  }
  return byId;
}

TEST(SharedAnswers, CraftedQueriesShareNothingWithOrdinaryOnes) {
  for (const SharingCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    RelayRig rig({.responder = [](const Bytes& q) { return ResolverLikeUnbound::Answer(q); },
                  .delay = 300ms});
    // The ordinary query arrives while the crafted one is in flight: it must not join it.
    rig.Send(c.first);
    ASSERT_TRUE(rig.fake.WaitForQueries(1));
    rig.Send(c.ordinary);
    std::map<std::uint16_t, Bytes> answers = Collect(rig, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0x1111], OwnAnswer(c.first));
    EXPECT_EQ(answers[0x2222], OwnAnswer(c.ordinary)) << "during the crafted query's flight";

    // And after both answers are in: from the cache or from upstream, its own answer again.
    const Bytes again = WithId(c.ordinary, 0x3333);
    const auto answer = rig.Ask(again);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, OwnAnswer(again)) << "after the crafted query's answer";
  }
}

TEST(SharedAnswers, JoinedAndCachedAnswersCarryEachAskersCaseAndNoOtherClientsCookie) {
  RelayRig rig(
      {.responder = [](const Bytes& q) { return ResolverLikeUnbound::Answer(q); }, .delay = 300ms});
  const Bytes first =
      WithEdns(Query(0x1111, "Case.Example.org"), {.cookie = {1, 2, 3, 4, 5, 6, 7, 8}});
  const Bytes joined =
      WithEdns(Query(0x2222, "cASE.example.ORG"), {.cookie = {9, 9, 9, 9, 9, 9, 9, 9}});
  const Bytes later =
      WithEdns(Query(0x3333, "case.example.org"), {.cookie = {7, 7, 7, 7, 7, 7, 7, 7}});
  rig.Send(first);
  ASSERT_TRUE(rig.fake.WaitForQueries(1));
  rig.Send(joined);
  std::map<std::uint16_t, Bytes> answers = Collect(rig, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(rig.fake.QueryCount(), 1u) << "the second query joins the first";
  EXPECT_EQ(answers[0x1111], OwnAnswer(first)) << "the asker gets the upstream's cookie";
  EXPECT_EQ(answers[0x2222], OwnAnswer(joined, false)) << "in its own case, without a cookie";

  const auto hit = rig.Ask(later);
  ASSERT_TRUE(hit);
  EXPECT_EQ(rig.fake.QueryCount(), 1u) << "answered from the cache";
  EXPECT_EQ(*hit, OwnAnswer(later, false));
}

}  // namespace
}  // namespace relaytest
