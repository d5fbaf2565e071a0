// How long an answer may be cached, read from its records: the record walk of the wire module
// (ReadRecordTimes) and the lifetime its times give under the operator's rules (LifetimeOf), on
// answers built byte by byte; then the TTLs a hit is served with (AgeTtls, SetTtls). Each
// message lives in a block of exactly its size, so that the sanitizer build sees any read
// beyond its end.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "relay/cache/AnswerLifetime.h"
#include "relay/wire/Wire.h"
#include "support/DnsMessages.h"

namespace relay {
namespace {

using testsupport::Bytes;
using testsupport::kTypeA;

constexpr std::uint16_t kTypeNs = 2;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeMx = 15;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint8_t kNoError = 0;
constexpr std::uint8_t kNxDomain = 3;
// The question "example.com" A IN lies from 12 to 29, so the first record starts at 29.
constexpr std::uint8_t kFirstRecord = 29;

// Byte by byte: GCC 12 at -O3 misreads an initializer-list insert here as an overflow.
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v);
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A name in wire form, labels split at "."; "" is the root.
Bytes Name(const std::string& name) {
  Bytes out;
  std::size_t from = 0;
  while (from < name.size()) {
    const std::size_t dot = std::min(name.find('.', from), name.size());
    out.push_back(static_cast<std::uint8_t>(dot - from));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(from),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    from = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A compression pointer to `offset`.
Bytes To(std::uint16_t offset) {
  return {static_cast<std::uint8_t>(0xC0 | offset >> 8), static_cast<std::uint8_t>(offset)};
}

// A record of class IN: owner, type, TTL, its data's length and its data.
Bytes Rr(const Bytes& owner, std::uint16_t type, std::uint32_t ttl, const Bytes& data) {
  Bytes r = owner;
  Put16(r, type);
  Put16(r, 1);
  Put32(r, ttl);
  Put16(r, static_cast<std::uint32_t>(data.size()));
  return r + data;
}
// An address record owned by the question's name.
Bytes A(std::uint32_t ttl, const Bytes& owner = To(12)) {
  return Rr(owner, kTypeA, ttl, {192, 0, 2, 1});
}
// The SOA data: two names (both compressed to the question's name) and the five numbers.
Bytes SoaData(std::uint32_t minimum) {
  Bytes d = Bytes{2, 'n', 's'} + To(12) + Bytes{4, 'h', 'o', 's', 't'} + To(12);
  for (std::uint32_t n : {2026121701u, 7200u, 3600u, 1209600u}) Put32(d, n);
  Put32(d, minimum);
  return d;
}
Bytes Soa(std::uint32_t ttl, std::uint32_t minimum) {
  return Rr(To(12), kTypeSoa, ttl, SoaData(minimum));
}
// An OPT record: payload size 1,232, its TTL field (extended RCODE, version, flags) as given.
Bytes Opt(std::uint32_t ttlField) {
  Bytes r = {0};
  Put16(r, kTypeOpt);
  Put16(r, 1232);
  Put32(r, ttlField);
  Put16(r, 0);
  return r;
}

// An answer to "example.com" A IN (or to `name`): the header with QR, RD and RA, `rcode` and
// the counts of the sections, the question, then each section's records in order.
struct Answer {
  std::uint8_t rcode = kNoError;
  std::vector<Bytes> answer = {}, authority = {}, additional = {};
  std::string name = "example.com";

  Bytes Build() const {
    Bytes m = {0x12, 0x34, 0x81, static_cast<std::uint8_t>(0x80 | rcode)};
    for (std::size_t count : {std::size_t{1}, answer.size(), authority.size(), additional.size()})
      Put16(m, static_cast<std::uint32_t>(count));
    m = m + Name(name);
    Put16(m, kTypeA);
    Put16(m, 1);
    for (const auto* section : {&answer, &authority, &additional})
      for (const Bytes& record : *section) m = m + record;
    return m;
  }
};

// `message` with the four counts of its header replaced.
Bytes WithCounts(Bytes message, std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
                 std::uint16_t ar) {
  std::size_t at = 4;
  for (std::uint16_t count : {qd, an, ns, ar}) {
    message.at(at++) = static_cast<std::uint8_t>(count >> 8);
    message.at(at++) = static_cast<std::uint8_t>(count);
  }
  return message;
}

// `message` cut to its first `size` bytes.
Bytes Cut(Bytes message, std::size_t size) {
  message.resize(size);
  return message;
}

// A name of 255 bytes on the wire, the longest there is.
const std::string kLongestName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(61, 'd');

LifetimeRules Rules(std::uint32_t maxTtl, std::uint32_t maxNegativeTtl) {
  LifetimeRules rules;
  rules.maxTtl = maxTtl;
  rules.maxNegativeTtl = maxNegativeTtl;
  return rules;
}

struct LifetimeCase {
  const char* what;
  Bytes answer;
  std::uint32_t lifetime;
  LifetimeRules rules = {};
};

TEST(AnswerLifetime, EachAnswerLivesAsItsRecordsAndTheRulesSay) {
  LifetimeRules off;
  off.expireByTtl = false;
  const std::vector<LifetimeCase> cases = {
      {"smallest TTL in the answer section", Answer{.answer = {A(50), A(300)}}.Build(), 50},
      {"smallest TTL in the authority section",
       Answer{.answer = {A(300)}, .authority = {Rr(To(12), kTypeNs, 120, Name("ns.example"))}}
           .Build(),
       120},
      {"smallest TTL in the additional section",
       Answer{.answer = {A(300)}, .authority = {A(200)}, .additional = {A(70)}}.Build(), 70},
      {"an OPT record's TTL field (DO set) is no TTL",
       Answer{.answer = {A(40000)}, .additional = {Opt(kOptDnssecOk)}}.Build(), 40000},
      {"an OPT record whose TTL field reads small is no TTL either",
       Answer{.answer = {A(300)}, .additional = {Opt(1)}}.Build(), 300},
      {"TTL 0 is not cached", Answer{.answer = {A(300), A(0)}}.Build(), 0},
      {"a TTL with its top bit set reads as 0", Answer{.answer = {A(300), A(0x80000010)}}.Build(),
       0},
      {"the largest TTL without the top bit, capped", Answer{.answer = {A(0x7FFFFFFF)}}.Build(),
       86400},
      {"NXDOMAIN: SOA MINIMUM below the SOA's TTL",
       Answer{.rcode = kNxDomain, .authority = {Soa(900, 300)}}.Build(), 300},
      {"NXDOMAIN: SOA TTL below its MINIMUM",
       Answer{.rcode = kNxDomain, .authority = {Soa(60, 300)}}.Build(), 60},
      {"NXDOMAIN: SOA MINIMUM with its top bit set",
       Answer{.rcode = kNxDomain, .authority = {Soa(900, 0x80000300)}}.Build(), 0},
      {"NXDOMAIN: the smallest of two SOAs and another record",
       Answer{
           .rcode = kNxDomain, .authority = {Soa(900, 500), Soa(800, 400)}, .additional = {A(450)}}
           .Build(),
       400},
      {"NODATA (NOERROR, no answer record) with SOA",
       Answer{.authority = {Soa(3000, 1200)}}.Build(), 1200},
      {"NODATA with an OPT record and SOA",
       Answer{.authority = {Soa(3000, 1200)}, .additional = {Opt(kOptDnssecOk)}}.Build(), 1200},
      {"NXDOMAIN without SOA is not cached", Answer{.rcode = kNxDomain}.Build(), 0},
      {"NODATA without SOA is not cached",
       Answer{.authority = {Rr(To(12), kTypeNs, 900, Name("ns.example"))}}.Build(), 0},
      {"NXDOMAIN with its SOA in the additional section is not cached",
       Answer{.rcode = kNxDomain, .additional = {Soa(900, 300)}}.Build(), 0},
      {"NXDOMAIN whose answer section has a record still is negative",
       Answer{.rcode = kNxDomain,
              .answer = {Rr(To(12), kTypeCname, 5000, Name("alias.example"))},
              .authority = {Soa(4000, 2000)}}
           .Build(),
       2000},
      {"a positive answer with an SOA lives by its TTLs, not the MINIMUM",
       Answer{.answer = {A(500)}, .authority = {Soa(900, 30)}}.Build(), 500},
      {"MaxTTL caps", Answer{.answer = {A(100000)}}.Build(), 86400},
      {"MaxTTL set lower caps", Answer{.answer = {A(300)}}.Build(), 50, Rules(50, 3600)},
      {"MaxTTL does not cap a negative answer",
       Answer{.rcode = kNxDomain, .authority = {Soa(900, 300)}}.Build(), 300, Rules(50, 3600)},
      {"MaxNegativeTTL caps", Answer{.rcode = kNxDomain, .authority = {Soa(86400, 86400)}}.Build(),
       3600},
      {"MaxNegativeTTL set lower caps", Answer{.authority = {Soa(900, 300)}}.Build(), 10,
       Rules(86400, 10)},
      {"MaxNegativeTTL does not cap a positive answer", Answer{.answer = {A(300)}}.Build(), 300,
       Rules(86400, 10)},
      {"ExpireByTTL off: a positive answer lives for ever", Answer{.answer = {A(60)}}.Build(),
       kForever, off},
      {"ExpireByTTL off: TTL 0 too", Answer{.answer = {A(0)}}.Build(), kForever, off},
      {"ExpireByTTL off: NXDOMAIN without SOA too", Answer{.rcode = kNxDomain}.Build(), kForever,
       off},
      {"a pointer back to a suffix of the question",
       Answer{.answer = {A(77, Bytes{3, 'w', 'w', 'w'} + To(12))}}.Build(), 77},
      {"a pointer to a pointer further back",
       Answer{.answer = {A(300, Bytes{3, 'w', 'w', 'w'} + To(20)), A(88, To(kFirstRecord))}}
           .Build(),
       88},
      {"a pointer into the question's name, to its last label",
       Answer{.answer = {A(99, To(20))}}.Build(), 99},
      {"owners of 255 bytes once their pointers are followed",
       Answer{.answer = {A(66)}, .name = kLongestName}.Build(), 66},
      {"bytes after the last counted record are ignored",
       Answer{.answer = {A(300)}}.Build() + Bytes{0xC0, 0xFF, 0x01}, 300},
      {"names in record data, compressed",
       Answer{.answer = {Rr(To(12), kTypeCname, 3000, Bytes{3, 'w', 'w', 'w'} + To(12)),
                         Rr(To(kFirstRecord + 12), kTypeMx, 44, Bytes{0, 10} + To(12))}}
           .Build(),
       44},
      {"the data of a type that holds no names is not read",
       Answer{.answer = {Rr(To(12), kTypeTxt, 44, {0xC0, 0xFF, 0x7F})}}.Build(), 44},
      {"no question", WithCounts(Cut(Answer{}.Build(), 12), 0, 1, 0, 0) + A(55, Name("a")), 55},
  };
  for (const LifetimeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RecordTimes times = ReadRecordTimes(c.answer);
    EXPECT_TRUE(times.walked);
    EXPECT_EQ(LifetimeOf(times, c.rules), c.lifetime);
  }
}

// The walk reports what the lifetime is made of, so each part is checked on its own once.
TEST(AnswerLifetime, TheWalkReportsRcodeNegativeAndTheSoa) {
  const RecordTimes nxdomain =
      ReadRecordTimes(Answer{.rcode = kNxDomain, .authority = {Soa(900, 300)}}.Build());
  EXPECT_EQ(nxdomain.rcode, kRcodeNameError);
  EXPECT_TRUE(nxdomain.negative);
  EXPECT_TRUE(nxdomain.hasSoa);
  EXPECT_EQ(nxdomain.soaMinimum, 300u);
  EXPECT_EQ(nxdomain.smallestTtl, 900u);

  // The OPT record's extended RCODE makes a header's NXDOMAIN another code, no negative one.
  const RecordTimes extended = ReadRecordTimes(Answer{
      .rcode = kNxDomain,
      .authority = {Soa(900, 300)},
      .additional = {Opt(0x01000000)}}.Build());
  EXPECT_EQ(extended.rcode, 0x13u);
  EXPECT_FALSE(extended.negative);

  const RecordTimes positive = ReadRecordTimes(Answer{.answer = {A(300)}}.Build());
  EXPECT_FALSE(positive.negative);
  EXPECT_FALSE(positive.hasSoa);
  EXPECT_EQ(positive.soaMinimum, UINT32_MAX);

  const RecordTimes none = ReadRecordTimes(Answer{.additional = {Opt(0)}}.Build());
  EXPECT_TRUE(none.walked);
  EXPECT_TRUE(none.negative);
  EXPECT_EQ(none.smallestTtl, UINT32_MAX);
}

TEST(AnswerLifetime, AnAnswerIsFreshThenStaleThenGone) {
  using State = AnswerAge::State;
  struct AgeCase {
    const char* what;
    std::uint32_t lifetime, serveStale;
    std::int64_t sinceMs;
    State state;
    std::uint32_t elapsed, left;
  };
  const std::vector<AgeCase> cases = {
      {"just cached", 2, 0, 0, State::kFresh, 0, 2},
      {"within its first second", 2, 0, 999, State::kFresh, 0, 2},
      {"a whole second on", 2, 0, 1000, State::kFresh, 1, 1},
      {"its last millisecond", 2, 0, 1999, State::kFresh, 1, 1},
      {"its lifetime over, no serve-stale", 2, 0, 2000, State::kGone, 2, 0},
      {"its lifetime over, serve-stale", 2, 5, 2000, State::kStale, 2, 0},
      {"the last stale millisecond", 2, 5, 6999, State::kStale, 2, 0},
      {"past serve-stale", 2, 5, 7000, State::kGone, 2, 0},
      {"lifetime 0 is over at once", 0, 0, 0, State::kGone, 0, 0},
      {"a clock gone back counts as the time it was cached", 2, 0, -5000, State::kFresh, 0, 2},
      {"the longest lifetime that expires", kForever - 1, 0, std::int64_t{kForever} * 1000,
       State::kGone, kForever - 1, 0},
  };
  constexpr std::int64_t kCachedAt = 1'000'000;
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    LifetimeRules rules;
    rules.serveStaleSeconds = c.serveStale;
    const AnswerAge age = AgeAt(kCachedAt, c.lifetime, kCachedAt + c.sinceMs, rules);
    EXPECT_EQ(age.state, c.state);
    EXPECT_TRUE(age.aged);
    EXPECT_EQ(age.elapsed, c.elapsed);
    if (c.state == State::kFresh) {
      EXPECT_EQ(age.left, c.left);
    }
  }

  // An answer that lives for ever is fresh at any time, and served as it came.
  const AnswerAge forever = AgeAt(kCachedAt, kForever, kCachedAt + 1'000'000'000'000, {});
  EXPECT_EQ(forever.state, State::kFresh);
  EXPECT_FALSE(forever.aged);
}

struct MalformedCase {
  const char* what;
  Bytes message;
};

// Messages the walk refuses: each says "malformed" (walked false), lives 0, and has its TTLs
// neither aged nor set.
std::vector<MalformedCase> MalformedCases() {
  const Bytes good = Answer{.answer = {A(300)}, .authority = {Soa(900, 300)}}.Build();
  const Bytes labelTooLong =
      Answer{.answer = {A(300, Bytes{64} + Bytes(64, 'x') + Bytes{0})}}.Build();
  Bytes dataPastEnd = Answer{.answer = {A(300)}}.Build();
  dataPastEnd.at(dataPastEnd.size() - 5) = 5;  // the data's length says 5 where 4 bytes follow
  return {
      {"a pointer to itself", Answer{.answer = {A(300, To(kFirstRecord))}}.Build()},
      {"a pointer to the start of its own labels",
       Answer{.answer = {A(300, Bytes{1, 'a'} + To(kFirstRecord))}}.Build()},
      {"a pointer into its own labels",
       Answer{.answer = {A(300, Bytes{1, 'a', 1, 'b'} + To(kFirstRecord + 2))}}.Build()},
      {"a pointer forward to a later name",
       Answer{.answer = {A(300, To(kFirstRecord + 16)), A(300, Name("later"))}}.Build()},
      {"a pointer into the header", Answer{.answer = {A(300, To(2))}}.Build()},
      {"a pointer to offset 0", Answer{.answer = {A(300, To(0))}}.Build()},
      {"a pointer in the question, to the header",
       Cut(Answer{}.Build(), 12) + To(4) + Bytes{0, 1, 0, 1}},
      // Aging rewrites a TTL field, so a name read through it would change with it: the walk
      // itself would read the aged message otherwise, or not at all.
      {"an owner read through an earlier record's TTL field",
       Answer{.answer = {A(300), A(200, To(kFirstRecord + 7))}}.Build()},
      {"an owner that ends on the first byte of an earlier TTL field",
       Answer{.answer = {A(300), A(200, Bytes{1, 'a'} + To(kFirstRecord + 6))}}.Build()},
      {"an SOA name read through its own TTL field",
       Answer{
           .rcode = kNxDomain,
           .authority = {Rr(To(12), kTypeSoa, 900, To(kFirstRecord + 6) + To(12) + Bytes(20, 0))}}
           .Build()},
      // Offset 28 holds the question class's 1: a label over the pointer's first byte, then
      // one of 28 bytes over the record's own fields, up to the zero byte ending its data.
      {"an owner read through its own record's fields, TTL and all",
       Answer{.answer = {Rr(To(28), kTypeTxt, 300, Bytes(18, 'x') + Bytes{0})}}.Build()},
      {"a CNAME's target read through a TTL field",
       Answer{.answer = {A(300), Rr(To(12), kTypeCname, 200, To(kFirstRecord + 6))}}.Build()},
      {"a CNAME whose data goes on after its name",
       Answer{.answer = {Rr(To(12), kTypeCname, 200, Name("a") + Bytes{0})}}.Build()},
      {"a CNAME whose name runs past its data",
       Answer{.answer = {Rr(To(12), kTypeCname, 200, {1, 'a'}), A(300, Bytes{0})}}.Build()},
      {"an MX with its preference alone",
       Answer{.answer = {Rr(To(12), kTypeMx, 200, {0, 10})}}.Build()},
      {"an SOA in the answer section whose data is short",
       Answer{.answer = {Rr(To(12), kTypeSoa, 900, Cut(SoaData(300), 30))}}.Build()},
      {"a pointer past the end", Answer{.answer = {A(300, To(0x3FFF))}}.Build()},
      {"a pointer whose second byte is cut",
       WithCounts(Answer{}.Build(), 1, 1, 0, 0) + Bytes{0xC0}},
      {"a name of 257 bytes once its pointers are followed",
       Answer{.answer = {A(300, Bytes{1, 'a'} + To(12))}, .name = kLongestName}.Build()},
      {"a label of 64 bytes", labelTooLong},
      {"a length byte of the reserved kind 0x80",
       Answer{.answer = {A(300, Bytes{0x80, 0x0C})}}.Build()},
      {"a record running past the end", Cut(good, good.size() - 1)},
      {"a record's data length past the end", dataPastEnd},
      {"a record's fixed fields cut", Cut(Answer{.answer = {A(300)}}.Build(), kFirstRecord + 7)},
      {"a name running past the end",
       WithCounts(Answer{}.Build(), 1, 1, 0, 0) + Bytes{5, 'e', 'x', 'a'}},
      {"the question cut", Cut(Answer{}.Build(), 20)},
      {"fewer records than the counts say", WithCounts(good, 1, 1, 1, 1)},
      {"fewer questions than the count says", WithCounts(Answer{}.Build(), 2, 0, 0, 0)},
      {"an SOA whose data is one byte short",
       Answer{.rcode = kNxDomain,
              .authority = {Rr(To(12), kTypeSoa, 900, Cut(SoaData(300), SoaData(300).size() - 1))}}
           .Build()},
      {"an SOA whose data is one byte long",
       Answer{.rcode = kNxDomain, .authority = {Rr(To(12), kTypeSoa, 900, SoaData(300) + Bytes{0})}}
           .Build()},
      {"an SOA whose second name runs past its data",
       Answer{.rcode = kNxDomain,
              .authority = {Rr(To(12), kTypeSoa, 900, Name("ns") + Bytes{4, 'h', 'o'})},
              .additional = {A(300)}}
           .Build()},
      {"an SOA with a looping name",
       Answer{
           .rcode = kNxDomain,
           .authority = {Rr(To(12), kTypeSoa, 900, To(kFirstRecord + 12) + To(12) + Bytes(20, 0))}}
           .Build()},
      {"shorter than a header", Bytes{0x12, 0x34, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
}

TEST(AnswerLifetime, MalformedAnswersAreNotWalkedAndLiveZero) {
  for (const MalformedCase& c : MalformedCases()) {
    SCOPED_TRACE(c.what);
    const RecordTimes times = ReadRecordTimes(c.message);
    EXPECT_FALSE(times.walked);
    EXPECT_EQ(LifetimeOf(times, {}), 0u);

    Bytes aged = c.message;
    EXPECT_FALSE(AgeTtls(aged, 10, 100));
    EXPECT_EQ(aged, c.message);
    Bytes set = c.message;
    EXPECT_FALSE(SetTtls(set, kStaleTtl));
    EXPECT_EQ(set, c.message);
  }
}

// An answer with a record in each section, an OPT record among them, built with the TTLs given
// in order: answer, authority SOA (MINIMUM 300), additional, and the OPT record's TTL field.
Bytes ThreeSections(std::uint32_t answer, std::uint32_t authority, std::uint32_t additional,
                    std::uint32_t opt = kOptDnssecOk | 0x00FF0000) {
  return Answer{.answer = {A(answer)},
                .authority = {Soa(authority, 300)},
                .additional = {A(additional, Name("ns.example")), Opt(opt)}}
      .Build();
}

TEST(AnswerTtls, AgedInEverySectionWithOptUntouched) {
  struct AgeCase {
    const char* what;
    std::uint32_t elapsed, ceiling;
    Bytes expected;
  };
  const Bytes cached = ThreeSections(300, 200, 100);
  const std::vector<AgeCase> cases = {
      {"nothing elapsed, no ceiling", 0, UINT32_MAX, cached},
      {"each less the seconds elapsed", 40, UINT32_MAX, ThreeSections(260, 160, 60)},
      {"never below 0", 150, UINT32_MAX, ThreeSections(150, 50, 0)},
      {"all past their end", 400, UINT32_MAX, ThreeSections(0, 0, 0)},
      {"never above the ceiling", 10, 120, ThreeSections(120, 120, 90)},
      {"a ceiling of 0", 0, 0, ThreeSections(0, 0, 0)},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes served = cached;
    EXPECT_TRUE(AgeTtls(served, c.elapsed, c.ceiling));
    EXPECT_EQ(served, c.expected);
  }

  // A TTL with its top bit set is served as the 0 it reads as, and an OPT record's TTL field is
  // kept whatever bits it has.
  Bytes topBit = ThreeSections(0x80000100, 200, 100, 0xFFFFFFFF);
  EXPECT_TRUE(AgeTtls(topBit, 1, UINT32_MAX));
  EXPECT_EQ(topBit, ThreeSections(0, 199, 99, 0xFFFFFFFF));
}

TEST(AnswerTtls, SetInEverySectionWithOptUntouched) {
  Bytes served = ThreeSections(300, 200, 0x80000000);
  EXPECT_TRUE(SetTtls(served, kStaleTtl));
  EXPECT_EQ(served, ThreeSections(kStaleTtl, kStaleTtl, kStaleTtl));
}

TEST(AnswerTtls, AnAnswerThatFailsLateIsNotChangedEarly) {
  // The first records walk; the last does not. None of their TTLs may change.
  const Bytes good = ThreeSections(300, 200, 100);
  for (const Bytes& broken : {Cut(good, good.size() - 1), WithCounts(good, 1, 1, 1, 3)}) {
    Bytes aged = broken;
    EXPECT_FALSE(AgeTtls(aged, 10, UINT32_MAX));
    EXPECT_EQ(aged, broken);
    Bytes set = broken;
    EXPECT_FALSE(SetTtls(set, 5));
    EXPECT_EQ(set, broken);
  }
}

}  // namespace
}  // namespace relay
