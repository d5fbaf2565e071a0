// Which queries share a cache key, which are no plain queries at all, which answers may be
// kept, and the keyed hash behind the indexes.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/base/KeyedHash.h"
#include "relay/wire/CacheKey.h"
#include "support/DnsMessages.h"

namespace relay {
namespace {

using testsupport::BuildOneLabelQuery;
using testsupport::BuildQuery;
using testsupport::Bytes;
using testsupport::kTypeA;
using testsupport::kTypeAAAA;
using testsupport::WithFlags;
using testsupport::WithOpt;

std::optional<std::string> KeyOf(const Bytes& query) {
  std::string key;
  if (!BuildCacheKey(query, key)) {
    EXPECT_TRUE(key.empty());
    return std::nullopt;
  }
  return key;
}

const Bytes kOrdinary = BuildQuery(1, "www.example.org");

TEST(CacheKey, QueriesShareAKeyOnlyWhenAnUpstreamWouldAnswerThemAlike) {
  struct Case {
    const char* label;
    Bytes other;
    bool shared;
  };
  const Case cases[] = {
      {"another transaction ID", BuildQuery(0xBEEF, "www.example.org"), true},
      {"other letter case", BuildQuery(2, "WWW.Example.ORG"), true},
      {"AAAA rather than A", BuildQuery(1, "www.example.org", kTypeAAAA), false},
      {"another class", BuildQuery(1, "www.example.org", kTypeA, 3), false},
      {"one label holding the dots", BuildOneLabelQuery(1, "www.example.org"), false},
      {"another name", BuildQuery(1, "www.example.net"), false},
      {"byte 228 is not 196", BuildQuery(1, "\xe4.example.org"), false},
      {"RD clear", WithFlags(kOrdinary, 0x00, 0x00), false},
      {"CD set", WithFlags(kOrdinary, 0x01, 0x10), false},
      {"AD set", WithFlags(kOrdinary, 0x01, 0x20), false},
      {"RA and Z set (no query bits)", WithFlags(kOrdinary, 0x01, 0xC0), true},
      {"an OPT record", WithOpt(kOrdinary, false), false},
      {"trailing bytes after the question", BuildQuery(1, "www.example.org", kTypeA, 1, 60), true},
  };
  const auto ordinary = KeyOf(kOrdinary);
  ASSERT_TRUE(ordinary);
  for (const Case& c : cases) {
    const auto other = KeyOf(c.other);
    ASSERT_TRUE(other) << c.label;
    EXPECT_EQ(*other == *ordinary, c.shared) << c.label;
  }
  EXPECT_NE(*KeyOf(WithOpt(kOrdinary, true)), *KeyOf(WithOpt(kOrdinary, false)));
  EXPECT_EQ(*KeyOf(BuildQuery(1, "\xe4.example.org")), *KeyOf(BuildQuery(9, "\xe4.EXAMPLE.org")));
}

TEST(CacheKey, NoPlainQueryHasAKey) {
  Bytes twoQuestions = kOrdinary;
  twoQuestions[5] = 2;
  Bytes noQuestion = kOrdinary;
  noQuestion[5] = 0;
  Bytes cutName = kOrdinary;
  cutName.resize(20);
  Bytes noTypeAndClass = kOrdinary;
  noTypeAndClass.resize(kOrdinary.size() - 4);
  Bytes longLabel = BuildOneLabelQuery(1, std::string(64, 'a'));
  Bytes optCut = WithOpt(kOrdinary, true);
  optCut.pop_back();
  Bytes twoOpts = WithOpt(WithOpt(kOrdinary, false), false);
  Bytes strayAnswerCount = kOrdinary;
  strayAnswerCount[7] = 1;  // an answer record promised, none there
  const struct {
    const char* label;
    Bytes query;
  } cases[] = {
      {"QR set", WithFlags(kOrdinary, 0x81, 0x00)},
      {"opcode 5 (UPDATE)", WithFlags(kOrdinary, 0x29, 0x00)},
      {"opcode 2 (STATUS)", WithFlags(kOrdinary, 0x11, 0x00)},
      {"two questions", twoQuestions},
      {"no question", noQuestion},
      {"name cut by the end", cutName},
      {"no type and class", noTypeAndClass},
      {"a label of 64 bytes", longLabel},
      {"OPT record cut short", optCut},
      {"two OPT records", twoOpts},
      {"a record count beyond the datagram", strayAnswerCount},
      {"header only", Bytes(12, 0)},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) EXPECT_FALSE(KeyOf(c.query)) << c.label;
  EXPECT_TRUE(KeyOf(BuildOneLabelQuery(1, std::string(63, 'a'))));
}

TEST(CacheKey, QuestionKeyComparesAnAnswerWithItsQuery) {
  std::string query, answer, other;
  BuildQuestionKey(BuildQuery(1, "mixed.Example"), query);
  Bytes reply = BuildQuery(2, "MIXED.example");
  reply[2] = 0x81;
  reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
  BuildQuestionKey(reply, answer);
  EXPECT_EQ(query, answer);
  BuildQuestionKey(BuildOneLabelQuery(1, "mixed.example"), other);
  EXPECT_NE(query, other);
  // A plain query's cache key holds that same question after its shape.
  EXPECT_EQ(KeyOf(WithOpt(BuildQuery(1, "mixed.Example"), true))->substr(kCacheKeyShapeBytes),
            query);
  // Short and cut datagrams still get a form, never read beyond their end.
  for (std::size_t size = 0; size < 20; ++size) {
    Bytes cut = BuildQuery(1, "mixed.example");
    cut.resize(size);
    BuildQuestionKey(cut, other);
    EXPECT_NE(query, other) << size;
  }
}

TEST(CacheKey, AKeyAfterItsPrefixIsTheQuestionAnAnswerRepeats) {
  // The layout the answer cache relies on: the key's rest read back from the answer's bytes.
  for (const Bytes& query : {BuildQuery(1, "Mixed.Example.org"), WithOpt(kOrdinary, true),
                             BuildQuery(1, "", kTypeAAAA), BuildOneLabelQuery(1, "a.b")}) {
    const auto key = KeyOf(query);
    ASSERT_TRUE(key);
    Bytes answer = WithFlags(query, 0x81, 0x80);
    answer.insert(answer.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
    ASSERT_GE(answer.size(), CacheKeyLayout::kRestInMessageAt + key->size());
    EXPECT_EQ(key->substr(0, CacheKeyLayout::kPrefixBytes).back(), 'Q');
    std::string rest;
    for (std::size_t i = 0; i < key->size() - CacheKeyLayout::kPrefixBytes; ++i)
      rest.push_back(CacheKeyLayout::KeyByte(answer[CacheKeyLayout::kRestInMessageAt + i]));
    EXPECT_EQ(key->substr(CacheKeyLayout::kPrefixBytes), rest);
  }
}

TEST(CacheKey, OnlyWholeNoErrorAndNameErrorAnswersAreKept) {
  const Bytes base = WithFlags(kOrdinary, 0x81, 0x80);
  const struct {
    const char* label;
    Bytes answer;
    bool cacheable;
  } cases[] = {
      {"NOERROR", base, true},
      {"NXDOMAIN", WithFlags(base, 0x81, 0x83), true},
      {"FORMERR", WithFlags(base, 0x81, 0x81), false},
      {"SERVFAIL", WithFlags(base, 0x81, 0x82), false},
      {"NOTIMP", WithFlags(base, 0x81, 0x84), false},
      {"REFUSED", WithFlags(base, 0x81, 0x85), false},
      {"TC set", WithFlags(base, 0x83, 0x80), false},
      {"QR clear", WithFlags(base, 0x01, 0x80), false},
      {"shorter than a header", Bytes(base.begin(), base.begin() + 11), false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCacheableAnswer(c.answer), c.cacheable) << c.label;
  EXPECT_TRUE(HasAnswerFlag(base));
  EXPECT_FALSE(HasAnswerFlag(kOrdinary));
  EXPECT_FALSE(HasAnswerFlag(Bytes{0x80, 0x80}));
}

TEST(KeyedHash, SipHashGivesTheReferenceValues) {
  // The reference key 00 01 .. 0f and messages 00 01 .. (n-1).
  const HashKey key{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};
  Bytes message;
  EXPECT_EQ(SipHash24(key, message), 0x726fdb47dd0e0e31ULL);
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ(SipHash24(key, message), 0xa129ca6149be45e5ULL);
}

TEST(KeyedHash, KeysAndNumbersDifferFromRunToRun) {
  const HashKey a = RandomHashKey();
  const HashKey b = RandomHashKey();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  EXPECT_NE(SipHash13(a, std::string_view("www.example.org")),
            SipHash13(b, std::string_view("www.example.org")));
  RandomNumbers first, second;
  EXPECT_NE(first.Next(), second.Next());
  RandomNumbers numbers(HashKey{1, 2});
  for (int i = 0; i < 1000; ++i) EXPECT_LT(numbers.Below(1024), 1024u);
}

}  // namespace
}  // namespace relay
