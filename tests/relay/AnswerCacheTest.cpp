#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay/cache/AnswerCache.h"
#include "relay/wire/CacheKey.h"
#include "relay/wire/Question.h"
#include "support/DnsMessages.h"

namespace relay {
namespace {

using namespace std::string_literals;

constexpr QuestionKind kA{true, 1, 1};
constexpr QuestionKind kAAAA{true, 28, 1};
constexpr QuestionKind kAChaos{true, 1, 3};
constexpr QuestionKind kPresentZero{true, 0, 0};

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The cache key of an ordinary query for `name` (labels split at ".") of `kind`.
std::string Key(std::string_view name, QuestionKind kind) {
  std::string key;
  const bool plain = BuildCacheKey(testsupport::BuildQuery(7, name, kind.type, kind.klass), key);
  EXPECT_TRUE(plain) << "not a plain query: " << name;
  return key;
}

std::string Text(CachedAnswer& entry) {
  const auto data = entry.Data();
  return {data.begin(), data.end()};
}

// "<prefix><number><suffix>"; built by appending, which GCC 12 does not misreport under
// -Wrestrict the way it does a string literal plus std::to_string.
std::string Numbered(std::string_view prefix, int number, std::string_view suffix = {}) {
  std::string name(prefix);
  name += std::to_string(number);
  name += suffix;
  return name;
}

void Add(AnswerCache::Locked& cache, std::string_view name, QuestionKind kind,
         std::string_view answer) {
  const auto bytes = Bytes(answer);
  cache.Add(Key(name, kind), bytes);
}

// ---- Lookups after a series of additions -----------------------------------------------

struct Added {
  std::string name;
  QuestionKind kind;
  std::string answer;
};

struct LookupCase {
  const char* label;
  std::int32_t limit;
  std::vector<Added> adds;
  std::string query;
  QuestionKind kind;
  std::optional<std::string> expected;  // none: a miss
  std::size_t count;
};

class CacheLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(CacheLookup, FindsNewestMatchOrMisses) {
  const LookupCase& c = GetParam();
  AnswerCache cache;
  auto locked = cache.Lock();
  locked.SetMaxEntries(c.limit);
  for (const Added& a : c.adds) Add(locked, a.name, a.kind, a.answer);

  CachedAnswer* found = locked.Find(Key(c.query, c.kind));
  if (c.expected) {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Text(*found), *c.expected);
    EXPECT_EQ(found->Size(), static_cast<std::int32_t>(c.expected->size()));
  } else {
    EXPECT_EQ(found, nullptr);
  }
  EXPECT_EQ(locked.Count(), c.count);
}

// Names longer than eight bytes go through the word-at-a-time folding and the tail; short
// ones through the tail only. The bytes next to 'a'..'z' ('`', '{') and the letters with the
// high bit set must stay as they are.
const LookupCase kLookupCases[] = {
    {"LowerFoundByUpper", 10, {{"ab.cde", kA, "x"}}, "AB.CDE", kA, "x", 1},
    {"UpperFoundByLower", 10, {{"AB.CDE", kA, "x"}}, "ab.cde", kA, "x", 1},
    {"MixedCaseLongName", 10, {{"WwW.ExAmPlE.CoM.zZ", kA, "x"}}, "www.EXAMPLE.com.ZZ", kA, "x", 1},
    {"Byte228NotFoldedTo196", 10, {{"\xe4.de", kA, "x"}}, "\xc4.de", kA, std::nullopt, 1},
    {"Byte228FoundBy228", 10, {{"\xe4.de", kA, "x"}}, "\xe4.DE", kA, "x", 1},
    {"HighBitLetterNotFolded",
     10,
     {{"\xe1\xe1\xe1\xe1\xe1\xe1\xe1\xe1\xe1", kA, "x"}},
     "\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xc1",
     kA,
     std::nullopt,
     1},
    {"BacktickNotFoldedToAt", 10, {{"````````.`", kA, "x"}}, "@@@@@@@@.@", kA, std::nullopt, 1},
    {"BraceNotFoldedToBracket", 10, {{"{{{{{{{{.{", kA, "x"}}, "[[[[[[[[.[", kA, std::nullopt, 1},
    {"AtNotFoundByBacktick", 10, {{"@@@@@@@@.@", kA, "x"}}, "````````.`", kA, std::nullopt, 1},
    {"BracketNotFoundByBrace", 10, {{"[[[[[[[[.[", kA, "x"}}, "{{{{{{{{.{", kA, std::nullopt, 1},
    {"HighBitCapitalNotFoundByHighBitSmall",
     10,
     {{"\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xc1", kA, "x"}},
     "\xe1\xe1\xe1\xe1\xe1\xe1\xe1\xe1\xe1",
     kA,
     std::nullopt,
     1},
    {"TypeIsPartOfKey", 10, {{"ab.cde", kA, "x"}}, "ab.cde", kAAAA, std::nullopt, 1},
    {"ClassIsPartOfKey", 10, {{"ab.cde", kA, "x"}}, "ab.cde", kAChaos, std::nullopt, 1},
    {"TypeZeroIsAType", 10, {{"ab.cde", kPresentZero, "x"}}, "AB.cde", kPresentZero, "x", 1},
    {"KindsKeptApart",
     10,
     {{"ab.cde", kA, "four"}, {"ab.cde", kAAAA, "six"}},
     "ab.cde",
     kA,
     "four",
     2},
    {"ShorterNameMisses", 10, {{"ab.cde", kA, "x"}}, "ab.cd", kA, std::nullopt, 1},
    {"TrailingZeroByteMisses", 10, {{"ab", kA, "x"}}, "ab\0"s, kA, std::nullopt, 1},
    {"EmbeddedZeroBytesFound",
     10,
     {{"a\0b\0c.example\0d"s, kA, "x"}},
     "A\0B\0C.EXAMPLE\0D"s,
     kA,
     "x",
     1},
    {"EmbeddedZeroBytesCompared", 10, {{"a\0b"s, kA, "x"}}, "a\0c"s, kA, std::nullopt, 1},
    {"EmptyNameFound", 10, {{"", kA, "x"}}, "", kA, "x", 1},
    {"EmptyAnswerStoredAndFound", 10, {{"ab.cde", kA, ""}}, "ab.cde", kA, "", 1},
    {"LimitDropsOldest",
     3,
     {{"a", kA, "1"}, {"b", kA, "2"}, {"c", kA, "3"}, {"d", kA, "4"}},
     "a",
     kA,
     std::nullopt,
     3},
    {"LimitKeepsSecond",
     3,
     {{"a", kA, "1"}, {"b", kA, "2"}, {"c", kA, "3"}, {"d", kA, "4"}},
     "b",
     kA,
     "2",
     3},
    {"LimitKeepsNewest",
     3,
     {{"a", kA, "1"}, {"b", kA, "2"}, {"c", kA, "3"}, {"d", kA, "4"}},
     "d",
     kA,
     "4",
     3},
    {"LimitZeroKeepsNothing", 0, {{"a", kA, "1"}}, "a", kA, std::nullopt, 0},
    {"NegativeLimitKeepsNothing", -5, {{"a", kA, "1"}, {"b", kA, "2"}}, "b", kA, std::nullopt, 0},
    {"DuplicateNewestWins",
     10,
     {{"x.org", kA, "old"}, {"x.org", kA, "new"}},
     "x.org",
     kA,
     "new",
     1},
    {"DuplicateInOtherCaseNewestWins",
     10,
     {{"x.org", kA, "old"}, {"X.ORG", kA, "new"}},
     "x.Org",
     kA,
     "new",
     1},
    {"TrimmedDuplicateLeavesNewer",
     2,
     {{"x", kA, "old"}, {"y", kA, "y"}, {"x", kA, "new"}},
     "x",
     kA,
     "new",
     2},
};

INSTANTIATE_TEST_SUITE_P(Rules, CacheLookup, testing::ValuesIn(kLookupCases),
                         [](const auto& param) { return std::string(param.param.label); });

// ---- Single rules on one cache ----------------------------------------------------------

class AnswerCacheTest : public testing::Test {
 protected:
  AnswerCache cache_;
};

TEST_F(AnswerCacheTest, StartsEmptyWithLimitTen) {
  auto locked = cache_.Lock();
  EXPECT_EQ(locked.MaxEntries(), 10);
  EXPECT_EQ(locked.Count(), 0u);
  for (int i = 0; i < 11; ++i) Add(locked, Numbered("n", i), kA, "x");
  EXPECT_EQ(locked.Count(), 10u);
  EXPECT_EQ(locked.Find(Key("n0", kA)), nullptr);
  EXPECT_NE(locked.Find(Key("n1", kA)), nullptr);
}

TEST_F(AnswerCacheTest, RemoveOldestOnEmptyDoesNothing) {
  auto locked = cache_.Lock();
  locked.RemoveOldest();
  EXPECT_EQ(locked.Count(), 0u);
  Add(locked, "a", kA, "1");
  locked.RemoveOldest();
  locked.RemoveOldest();
  EXPECT_EQ(locked.Count(), 0u);
  EXPECT_EQ(locked.Find(Key("a", kA)), nullptr);
  Add(locked, "b", kA, "2");
  ASSERT_NE(locked.Find(Key("b", kA)), nullptr);
  EXPECT_EQ(locked.Count(), 1u);
}

TEST_F(AnswerCacheTest, RemoveOldestGoesByInsertionOrder) {
  auto locked = cache_.Lock();
  Add(locked, "a", kA, "1");
  Add(locked, "b", kA, "2");
  Add(locked, "c", kA, "3");
  locked.RemoveOldest();
  EXPECT_EQ(locked.Find(Key("a", kA)), nullptr);
  EXPECT_NE(locked.Find(Key("b", kA)), nullptr);
  EXPECT_NE(locked.Find(Key("c", kA)), nullptr);
  EXPECT_EQ(locked.Count(), 2u);
}

TEST_F(AnswerCacheTest, NewerDuplicateOutlivesOlder) {
  auto locked = cache_.Lock();
  Add(locked, "x", kA, "old");
  Add(locked, "y", kA, "y");
  Add(locked, "X", kA, "new");
  locked.RemoveOldest();
  CachedAnswer* found = locked.Find(Key("x", kA));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Text(*found), "new");
  locked.RemoveOldest();
  locked.RemoveOldest();
  EXPECT_EQ(locked.Find(Key("x", kA)), nullptr);
  EXPECT_EQ(locked.Count(), 0u);
}

// A name asked again and again, each answer replacing the one before, keeps one place: it does
// not push the other names out until storage holds twice the limit.
TEST_F(AnswerCacheTest, ReplacedAnswerGivesUpItsPlaceAtOnce) {
  auto locked = cache_.Lock();
  locked.SetMaxEntries(3);
  Add(locked, "a", kA, "1");
  Add(locked, "b", kA, "2");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Add(locked, "short-lived", kA, std::to_string(i));
    EXPECT_EQ(locked.Count(), 3u);
    EXPECT_NE(locked.Find(Key("a", kA)), nullptr);
    EXPECT_NE(locked.Find(Key("b", kA)), nullptr);
    EXPECT_EQ(Text(*locked.Find(Key("short-lived", kA))), std::to_string(i));
  }
  // Six entries are stored now, three of them replaced; the seventh makes room from the oldest.
  Add(locked, "short-lived", kA, "4");
  EXPECT_EQ(locked.Find(Key("a", kA)), nullptr);
  EXPECT_NE(locked.Find(Key("b", kA)), nullptr);
  EXPECT_EQ(locked.Count(), 2u);
  // The replaced entries count against the byte budget until they leave: the memory they hold.
  const std::size_t each = AnswerCache::EntryBytes(Key("short-lived", kA).size(), 1);
  EXPECT_EQ(locked.Bytes(), 5 * each + AnswerCache::EntryBytes(Key("b", kA).size(), 1));
  // Once nothing can be found, nothing is kept.
  locked.RemoveOldest();
  locked.RemoveOldest();
  EXPECT_EQ(locked.Count(), 0u);
  EXPECT_EQ(locked.Bytes(), 0u);
}

TEST_F(AnswerCacheTest, HitDoesNotRefreshPosition) {
  auto locked = cache_.Lock();
  locked.SetMaxEntries(3);
  Add(locked, "a", kA, "1");
  Add(locked, "b", kA, "2");
  Add(locked, "c", kA, "3");
  ASSERT_NE(locked.Find(Key("a", kA)), nullptr);
  Add(locked, "d", kA, "4");
  EXPECT_EQ(locked.Find(Key("a", kA)), nullptr);
  EXPECT_NE(locked.Find(Key("b", kA)), nullptr);
}

TEST_F(AnswerCacheTest, LoweredLimitTrimsAtNextAdd) {
  auto locked = cache_.Lock();
  for (int i = 0; i < 5; ++i) Add(locked, Numbered("n", i), kA, "x");
  locked.SetMaxEntries(2);
  EXPECT_EQ(locked.MaxEntries(), 2);
  EXPECT_EQ(locked.Count(), 5u);
  EXPECT_NE(locked.Find(Key("n0", kA)), nullptr);
  Add(locked, "n5", kA, "x");
  EXPECT_EQ(locked.Count(), 2u);
  EXPECT_EQ(locked.Find(Key("n3", kA)), nullptr);
  EXPECT_NE(locked.Find(Key("n4", kA)), nullptr);
  EXPECT_NE(locked.Find(Key("n5", kA)), nullptr);
}

TEST_F(AnswerCacheTest, EntryKeepsUpperCasedNameAndKind) {
  auto locked = cache_.Lock();
  Add(locked, "Ab\xe4.c-D\0e"s, kAAAA, "x");
  CachedAnswer* found = locked.Find(Key("ab\xe4.C-d\0E"s, kAAAA));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Key(), Key("AB\xe4.C-D\0E"s, kAAAA));
}

// An answer that repeats its query's question holds most of the key, and the entry keeps only
// the rest of it: whether the key is kept whole or read from the answer, it must compare as
// the whole key would, the type and class bytes that a to z spell included.
struct StoredKeyCase {
  const char* label;
  std::string queryName;  // the query that is cached
  std::uint16_t type;
  std::string answerName;  // the question the answer repeats
  std::uint16_t answerType;
  std::string lookupName;
  std::uint16_t lookupType;
  bool found;
};

class CacheStoredKey : public testing::TestWithParam<StoredKeyCase> {};

TEST_P(CacheStoredKey, ComparesAsTheWholeKey) {
  const StoredKeyCase& c = GetParam();
  AnswerCache cache;
  auto locked = cache.Lock();
  auto answer = testsupport::BuildQuery(0x1234, c.answerName, c.answerType);
  answer[2] |= 0x80;
  const std::string tail = "\xc0\x0c rest of the answer";
  answer.insert(answer.end(), tail.begin(), tail.end());
  const std::string key = Key(c.queryName, {true, c.type, 1});
  locked.Add(key, answer);

  CachedAnswer* found = locked.Find(Key(c.lookupName, {true, c.lookupType, 1}));
  ASSERT_EQ(found != nullptr, c.found);
  if (found == nullptr) return;
  EXPECT_EQ(found->Key(), key);
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), found->Data().begin(), found->Data().end()));
}

const StoredKeyCase kStoredKeyCases[] = {
    {"RepeatedQuestionInAnyCase", "www.Example.test", 1, "WWW.example.TEST", 1, "www.example.test",
     1, true},
    {"RepeatedQuestionOtherName", "www.example.test", 1, "www.example.test", 1, "www.example.tesu",
     1, false},
    {"RepeatedQuestionOtherType", "www.example.test", 1, "www.example.test", 1, "www.example.test",
     28, false},
    {"AnswerWithAnotherQuestion", "www.example.test", 1, "other.test", 1, "www.example.test", 1,
     true},
    {"AnswerWithAnotherQuestionNotUnderIt", "www.example.test", 1, "other.test", 1, "other.test", 1,
     false},
    // 0x6161 is "aa", 0x4141 "AA": a type is no name and is never folded.
    {"LowerLetterTypeFound", "x.test", 0x6161, "x.test", 0x6161, "X.TEST", 0x6161, true},
    {"LowerLetterTypeNotUpper", "x.test", 0x6161, "x.test", 0x6161, "x.test", 0x4141, false},
    {"UpperLetterTypeNotLower", "x.test", 0x4141, "x.test", 0x4141, "x.test", 0x6161, false},
    {"UpperLetterTypeRepeatedLower", "x.test", 0x4141, "x.test", 0x6161, "x.test", 0x4141, true},
    {"UpperLetterTypeRepeatedLowerNotLower", "x.test", 0x4141, "x.test", 0x6161, "x.test", 0x6161,
     false},
    {"RootName", "", 1, "", 1, "", 1, true},
};

INSTANTIATE_TEST_SUITE_P(Entries, CacheStoredKey, testing::ValuesIn(kStoredKeyCases),
                         [](const auto& param) { return std::string(param.param.label); });

// An answer shorter than its key's question cannot hold it, and keeps the key whole.
TEST_F(AnswerCacheTest, AnswerShorterThanItsQuestionKeepsTheKeyWhole) {
  auto locked = cache_.Lock();
  const auto query = testsupport::BuildQuery(1, "a-rather-long-name.example.test");
  const std::vector<std::uint8_t> answer(query.begin(), query.begin() + 20);
  locked.Add(Key("a-rather-long-name.example.test", kA), answer);
  CachedAnswer* found = locked.Find(Key("A-RATHER-LONG-NAME.example.test", kA));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Data().size(), answer.size());
}

TEST_F(AnswerCacheTest, TransactionIdPatchStaysInEntry) {
  auto locked = cache_.Lock();
  Add(locked, "ab.cde", kA, "\x12\x34rest");
  CachedAnswer* first = locked.Find(Key("ab.cde", kA));
  ASSERT_NE(first, nullptr);
  first->Data()[0] = 0xBE;
  first->Data()[1] = 0xEF;
  CachedAnswer* again = locked.Find(Key("AB.CDE", kA));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Text(*again), "\xbe\xefrest");
}

TEST_F(AnswerCacheTest, HoldsLargestAnswer) {
  std::vector<std::uint8_t> answer(65535);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i * 7);
  auto locked = cache_.Lock();
  locked.Add(Key("big.example", kA), answer);
  CachedAnswer* found = locked.Find(Key("big.example", kA));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Size(), 65535);
  ASSERT_EQ(found->Data().size(), answer.size());
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), found->Data().begin()));
}

// Answers from empty to the largest, many to a block and spilling over block ends, while old
// ones leave: each live one keeps its own bytes, and an answer or key too long to keep is not
// kept.
TEST_F(AnswerCacheTest, AnswersOfEverySizeKeepTheirBytesAcrossStorageBlocks) {
  constexpr int kAnswers = 400;
  constexpr int kLimit = 40;
  auto locked = cache_.Lock();
  locked.SetMaxEntries(kLimit);
  std::mt19937 rng(7);
  std::vector<std::size_t> sizes;
  auto content = [](int serial, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(serial * 31 + i);
    return bytes;
  };
  for (int serial = 0; serial < kAnswers; ++serial) {
    const std::size_t size = serial % 5 == 0 ? 65535 : rng() % 65536;
    sizes.push_back(size);
    locked.Add(Key(Numbered("s", serial, ".test"), kA), content(serial, size));
    for (int back = 0; back < std::min(serial + 1, kLimit); back += 7) {
      const int live = serial - back;
      CachedAnswer* found = locked.Find(Key(Numbered("s", live, ".test"), kA));
      ASSERT_NE(found, nullptr) << live << " after " << serial;
      const auto expected = content(live, sizes[live]);
      ASSERT_EQ(found->Data().size(), expected.size()) << live;
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), found->Data().begin())) << live;
    }
  }
  EXPECT_EQ(locked.Count(), static_cast<std::size_t>(kLimit));
  EXPECT_EQ(locked.Find(Key(Numbered("s", kAnswers - kLimit - 1, ".test"), kA)), nullptr);

  locked.Add(Key("long.test", kA), std::vector<std::uint8_t>(65536, 1));
  locked.Add(std::string(65536, 'k'), Bytes("x"));
  EXPECT_EQ(locked.Find(Key("long.test", kA)), nullptr);
  EXPECT_EQ(locked.Find(std::string(65536, 'k')), nullptr);
  EXPECT_EQ(locked.Count(), static_cast<std::size_t>(kLimit));
}

// Growing the index to a hundred thousand keys and shrinking it back while trimming to ten in
// a single Add: every rehash on the way must keep exactly the live keys.
TEST_F(AnswerCacheTest, IndexSurvivesGrowingAndShrinking) {
  constexpr int kKeys = 100'000;
  auto locked = cache_.Lock();
  locked.SetMaxEntries(kKeys);
  for (int i = 0; i < kKeys; ++i) Add(locked, Numbered("host", i, ".test"), kA, "x");
  for (int i = 0; i < kKeys; i += 997) {
    ASSERT_NE(locked.Find(Key(Numbered("HOST", i, ".TEST"), kA)), nullptr) << i;
  }
  locked.SetMaxEntries(10);
  Add(locked, "last.test", kA, "x");
  EXPECT_EQ(locked.Count(), 10u);
  for (int i = 0; i < kKeys; ++i) {
    const bool live = i >= kKeys - 9;
    EXPECT_EQ(locked.Find(Key(Numbered("host", i, ".test"), kA)) != nullptr, live) << i;
  }
  EXPECT_NE(locked.Find(Key("last.test", kA)), nullptr);
}

// ---- The byte budget beside the count limit -------------------------------------------------

// The answers are added as "b0.test", "b1.test", ...; a budget is given as the cost of entries
// of the sizes listed, plus some bytes, or as a raw value.
struct BudgetCase {
  const char* label;
  std::int32_t maxEntries;
  std::vector<std::size_t> budgetOfSizes;  // empty: rawBudget
  std::int64_t budgetPlus;
  std::int64_t rawBudget;
  std::vector<std::size_t> adds;  // answer sizes, in order
  std::vector<int> kept;          // the adds still cached afterwards
};

class CacheBudget : public testing::TestWithParam<BudgetCase> {};

std::string BudgetKey(std::size_t serial) {
  return Key(Numbered("b", static_cast<int>(serial), ".test"), kA);
}

// What answer `serial` of `answerSize` bytes costs the budget (serials 0 to 9 cost alike).
std::size_t Cost(std::size_t answerSize, std::size_t serial = 0) {
  return AnswerCache::EntryBytes(BudgetKey(serial).size(), answerSize);
}

TEST_P(CacheBudget, OldestLeaveUntilCountAndBytesHold) {
  const BudgetCase& c = GetParam();
  std::int64_t budget = c.rawBudget;
  if (!c.budgetOfSizes.empty()) {
    budget = c.budgetPlus;
    for (std::size_t size : c.budgetOfSizes) budget += static_cast<std::int64_t>(Cost(size));
  }
  AnswerCache cache;
  auto locked = cache.Lock();
  locked.SetMaxEntries(c.maxEntries);
  locked.SetMaxBytes(budget);
  EXPECT_EQ(locked.MaxBytes(), budget);
  for (std::size_t i = 0; i < c.adds.size(); ++i)
    locked.Add(BudgetKey(i), std::vector<std::uint8_t>(c.adds[i], static_cast<std::uint8_t>(i)));

  std::size_t keptBytes = 0;
  for (std::size_t i = 0; i < c.adds.size(); ++i) {
    const bool kept = std::find(c.kept.begin(), c.kept.end(), static_cast<int>(i)) != c.kept.end();
    CachedAnswer* found = locked.Find(BudgetKey(i));
    EXPECT_EQ(found != nullptr, kept) << "answer " << i << " of " << c.adds[i] << " bytes";
    if (found != nullptr) {
      EXPECT_EQ(found->Size(), static_cast<std::int32_t>(c.adds[i])) << i;
    }
    if (kept) keptBytes += Cost(c.adds[i], i);
  }
  EXPECT_EQ(locked.Count(), c.kept.size());
  EXPECT_EQ(locked.Bytes(), keptBytes);
  if (budget > 0) {
    EXPECT_LE(locked.Bytes(), static_cast<std::size_t>(budget));
  }
  // What leaves gives its bytes back.
  while (locked.Count() > 0) locked.RemoveOldest();
  EXPECT_EQ(locked.Bytes(), 0u);
}

const BudgetCase kBudgetCases[] = {
    {"CountLimitOnly", 3, {}, 0, 0, {1000, 1000, 1000, 1000, 1000}, {2, 3, 4}},
    {"BytesLimitOnly", 100, {1000, 1000, 1000}, 0, 0, {1000, 1000, 1000, 1000, 1000}, {2, 3, 4}},
    {"BytesOneShortKeepOneLess", 100, {1000, 1000, 1000}, -1, 0, {1000, 1000, 1000, 1000}, {2, 3}},
    {"BothWithTheCountTighter", 2, {1000, 1000, 1000}, 0, 0, {1000, 1000, 1000, 1000}, {2, 3}},
    {"BothWithTheBytesTighter",
     4,
     {1000, 1000, 1000},
     0,
     0,
     {1000, 1000, 1000, 1000, 1000},
     {2, 3, 4}},
    {"ZeroIsNoByteLimit",
     100,
     {},
     0,
     0,
     std::vector<std::size_t>(60, 65535),
     [] {
       std::vector<int> all(60);
       for (int i = 0; i < 60; ++i) all[i] = i;
       return all;
     }()},
    {"ABigAnswerPushesOutSeveralSmallOnes",
     100,
     {1000, 1000, 1000},
     0,
     0,
     {1000, 1000, 1000, 2000},
     {2, 3}},
    {"AnswerLargerThanTheBudgetIsNotKeptAndTakesNothing",
     100,
     {1000, 1000, 1000},
     0,
     0,
     {1000, 1000, 5000, 1000},
     {0, 1, 3}},
    {"AnswerOfTheWholeBudgetIsKeptAlone", 100, {5000}, 0, 0, {1000, 1000, 5000}, {2}},
    {"LargestAnswerOverABudgetOfOneByteLess", 100, {65535}, -1, 0, {65535, 10}, {1}},
    {"NegativeBudgetKeepsNone", 100, {}, 0, -1, {10, 10}, {}},
};

INSTANTIATE_TEST_SUITE_P(Limits, CacheBudget, testing::ValuesIn(kBudgetCases),
                         [](const auto& param) { return std::string(param.param.label); });

TEST_F(AnswerCacheTest, ByteBudgetIs64MiBUnlessChangedAndALoweredOneTrimsAtTheNextAdd) {
  auto locked = cache_.Lock();
  EXPECT_EQ(locked.MaxBytes(), std::int64_t{64} << 20);
  for (std::size_t i = 0; i < 5; ++i) locked.Add(BudgetKey(i), std::vector<std::uint8_t>(1000));
  EXPECT_EQ(locked.Bytes(), 5 * Cost(1000));
  locked.SetMaxBytes(static_cast<std::int64_t>(2 * Cost(1000)));
  EXPECT_EQ(locked.Count(), 5u);
  locked.Add(BudgetKey(5), std::vector<std::uint8_t>(1000));
  EXPECT_EQ(locked.Count(), 2u);
  EXPECT_NE(locked.Find(BudgetKey(4)), nullptr);
  EXPECT_NE(locked.Find(BudgetKey(5)), nullptr);
}

// ---- Long add/remove churn against a plain model -----------------------------------------

struct ChurnCase {
  const char* label;
  int pool;                       // names drawn at random from this many; 0: every name is new
  bool answersRepeatTheQuestion;  // as upstream answers do; else short answers of other bytes
};

class CacheChurn : public testing::TestWithParam<ChurnCase> {};

// Catches an index that loses keys, keeps dead ones or fills up with deleted slots under the
// steady first-in-first-out traffic the relay produces.
TEST_P(CacheChurn, FindsExactlyTheLiveKeys) {
  constexpr int kCycles = 200'000;
  constexpr std::size_t kLimit = 1000;
  const int pool = GetParam().pool;
  const int keys = pool > 0 ? pool : kCycles;
  auto name = [](int key) { return Numbered("n", key, ".churn.example"); };

  // An answer repeating the question in a case of its own, then the serial.
  auto answer = [&](int key, int serial) {
    if (!GetParam().answersRepeatTheQuestion) return std::to_string(serial);
    std::string cased = name(key);
    for (std::size_t i = 0; i < cased.size(); ++i) {
      if (((serial >> (i % 16)) & 1) != 0 && cased[i] >= 'a' && cased[i] <= 'z') cased[i] -= 32;
    }
    const auto bytes = testsupport::BuildQuery(static_cast<std::uint16_t>(serial), cased);
    return std::string(bytes.begin(), bytes.end()) + std::to_string(serial);
  };

  // The model: storage in order of arrival, each entry its key and serial; an entry can be
  // found while it is its key's newest. A replaced entry gives up its place in the count, and
  // storage holds at most twice the limit, replaced entries included.
  std::vector<int> newest(keys, -1);
  std::vector<std::string> lastAnswer(keys);
  std::deque<std::pair<int, int>> stored;
  std::size_t count = 0;
  auto dropOldest = [&] {
    const auto [key, serial] = stored.front();
    stored.pop_front();
    if (newest[key] != serial) return;
    newest[key] = -1;
    --count;
  };
  auto trim = [&] {
    while (!stored.empty() && (count == 0 || count > kLimit || stored.size() > 2 * kLimit))
      dropOldest();
  };
  std::mt19937 rng(12345);

  AnswerCache cache;
  auto locked = cache.Lock();
  locked.SetMaxEntries(static_cast<std::int32_t>(kLimit));
  for (int serial = 0; serial < kCycles; ++serial) {
    const int key = pool > 0 ? static_cast<int>(rng() % static_cast<unsigned>(pool)) : serial;
    lastAnswer[key] = answer(key, serial);
    locked.Add(Key(name(key), kA), Bytes(lastAnswer[key]));
    if (newest[key] < 0) ++count;
    newest[key] = serial;
    stored.emplace_back(key, serial);
    trim();
    if (serial % 7 == 0 && !stored.empty()) {
      locked.RemoveOldest();
      const std::size_t before = count;
      while (!stored.empty() && count == before) dropOldest();
      trim();
    }

    if (serial % 2000 != 1999) continue;
    ASSERT_EQ(locked.Count(), count);
    const int from = pool > 0 ? 0 : std::max(0, serial - 2500);
    const int to = pool > 0 ? pool : serial + 1;
    for (int k = from; k < to; ++k) {
      std::string upper = name(k);
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
      CachedAnswer* found = locked.Find(Key(upper, kA));
      if (newest[k] < 0) {
        ASSERT_EQ(found, nullptr) << "key " << k << " after " << serial;
      } else {
        ASSERT_NE(found, nullptr) << "key " << k << " after " << serial;
        ASSERT_EQ(Text(*found), lastAnswer[k]) << "key " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fifo, CacheChurn,
                         testing::Values(ChurnCase{"RepeatedNames", 3000, false},
                                         ChurnCase{"AlwaysNewNames", 0, false},
                                         ChurnCase{"RepeatedNamesRealAnswers", 3000, true},
                                         ChurnCase{"AlwaysNewNamesRealAnswers", 0, true}),
                         [](const auto& param) { return std::string(param.param.label); });

// ---- The relay and housekeeping threads together ----------------------------------------

TEST(CacheThreads, RelayAndHousekeepingShareTheCache) {
  constexpr int kQueries = 20'000;
  constexpr std::int32_t kLimit = 64;
  AnswerCache cache;
  cache.Lock().SetMaxEntries(kLimit);
  std::atomic<bool> done{false};
  int relayFaults = 0;
  int housekeepingFaults = 0;

  std::thread relay([&] {
    for (int i = 0; i < kQueries; ++i) {
      const std::string name = Numbered("q", i % 500, ".example");
      const std::string answer = Numbered("id", i);
      auto locked = cache.Lock();
      locked.Add(Key(name, kA), Bytes(answer));
      CachedAnswer* hit = locked.Find(Key(name, kA));
      if (hit == nullptr || Text(*hit) != answer) {
        ++relayFaults;
        continue;
      }
      hit->Data()[0] = 'I';
      if (locked.Count() > static_cast<std::size_t>(kLimit)) ++relayFaults;
    }
    done = true;
  });
  std::thread housekeeping([&] {
    // Bounded even if the relay thread stalls.
    for (int round = 0; round < 10'000'000 && !done; ++round) {
      auto locked = cache.Lock();
      if (CachedAnswer* e = locked.Find(Key("q1.example", kA));
          e != nullptr && e->Data()[0] != 'I') {
        ++housekeepingFaults;
      }
      locked.RemoveOldest();
      if (locked.Count() > static_cast<std::size_t>(kLimit)) ++housekeepingFaults;
    }
  });
  relay.join();
  housekeeping.join();

  EXPECT_EQ(relayFaults, 0);
  EXPECT_EQ(housekeepingFaults, 0);
  EXPECT_LE(cache.Lock().Count(), static_cast<std::size_t>(kLimit));
}

// The walk a save takes in slices: entries that leave between the slices are skipped, the
// others visited once each in their order, and those added after the walk began are not.
TEST(AnswerCacheWalkTest, SlicesVisitEachEntryHeldOnceWhileTheCacheChanges) {
  AnswerCache cache;
  cache.Lock().SetMaxEntries(6);
  // Answers of 60,000 bytes: seventeen fill a block of storage. After fourteen that leave,
  // entries 0 to 2 end the first block and 3 begins the next.
  const auto add = [&](int n) {
    const std::string key = "\x01Q" + std::to_string(n);
    cache.Lock().Add(key, std::vector<std::uint8_t>(60'000, static_cast<std::uint8_t>(n)), n, 60);
  };
  for (int n = 100; n < 114; ++n) add(n);
  for (int n = 0; n < 6; ++n) add(n);
  AnswerCache::WalkCursor cursor;
  std::vector<std::int64_t> visited;
  const auto slice = [&] {
    return cache.Lock().Walk(cursor, 2,
                             [&](const CachedAnswer& e) { visited.push_back(e.CachedAt()); });
  };
  EXPECT_TRUE(slice());  // 0, 1
  add(6);                // 0 leaves, not visited again; 6 came after the walk began
  EXPECT_TRUE(slice());  // 2, 3
  add(7);
  add(8);
  add(9);
  add(10);  // 1 to 4 leave: the walk goes on from the oldest held, 5
  EXPECT_FALSE(slice());
  EXPECT_EQ(visited, (std::vector<std::int64_t>{0, 1, 2, 3, 5}));

  // Emptied between the slices, the cache ends the walk.
  AnswerCache::WalkCursor second;
  EXPECT_TRUE(cache.Lock().Walk(second, 1, [](const CachedAnswer&) {}));
  cache.Lock().SetMaxEntries(0);
  add(10);
  EXPECT_FALSE(cache.Lock().Walk(second, 10, [](const CachedAnswer&) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace relay
