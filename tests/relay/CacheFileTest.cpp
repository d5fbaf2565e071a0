// The cache file: a save and a load between two caches keep every entry, its order and its age
// by the wall clock; a failed save leaves the old file; and a damaged or forged file loads
// nothing it should not, whatever part of it was spoiled, and says so in one line naming the
// file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "relay/cache/AnswerCache.h"
#include "relay/cache/CacheFile.h"
#include "relay/cache/CacheFileLoad.h"
#include "relay/wire/CacheKey.h"
#include "support/DnsMessages.h"
#include "support/TempDir.h"

namespace relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::BuildAnswer;
using testsupport::BuildQuery;

// The two clocks have unrelated origins, so a test passes only if times are carried over as ages.
// The save and the load each take both readings as one pair, wall clock first.
constexpr std::int64_t kWall = 1'800'000'000'000;  // the wall clock at the save, in ms
constexpr std::int64_t kRelay = 5'000'000;         // the relay's clock at the save
constexpr std::uint64_t kNoLimit = UINT64_MAX;

std::string KeyOf(const Bytes& query) {
  // The check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
  // returns a value. A query without a key is therefore reported and yields whatever BuildCacheKey
  // left in the string.
  std::string key;
  EXPECT_TRUE(BuildCacheKey(query, key));
  return key;
}

// An owning copy of one cache entry, so that it can be compared after the cache's lock is gone.
// `cachedAt` is in milliseconds of the relay's clock, `lifetime` in seconds.
struct Entry {
  std::string key;
  Bytes answer;
  std::int64_t cachedAt;
  std::uint32_t lifetime;
  bool operator==(const Entry&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which then
  // show sizes and times instead of raw wire bytes.
  friend void PrintTo(const Entry& e, std::ostream* os) {
    *os << e.key.size() << "-byte key, " << e.answer.size() << "-byte answer at " << e.cachedAt
        << " for " << e.lifetime << " s";
  }
};

// Every entry of `cache`, oldest first.
std::vector<Entry> EntriesOf(AnswerCache& cache) {
  // SIZE_MAX lets a single Walk call cover the whole cache, so the cursor is never used to resume.
  // The callback copies key and answer because the entry it receives belongs to the cache.
  std::vector<Entry> entries;
  AnswerCache::WalkCursor cursor;
  cache.Lock().Walk(cursor, SIZE_MAX, [&](const CachedAnswer& e) {
    entries.push_back(
        {e.Key(), Bytes(e.Answer().begin(), e.Answer().end()), e.CachedAt(), e.Lifetime()});
  });
  return entries;
}

// A query and its answer (TTL 60) for `name`.
struct Answered {
  std::string key;
  Bytes answer;
};
// The fixed transaction ID makes the result depend on the name alone. Tests can therefore call
// this again to get the exact key and bytes that Add stored, instead of keeping them.
Answered AnsweredFor(const std::string& name) {
  const Bytes query = BuildQuery(0x1234, name);
  return {KeyOf(query), BuildAnswer(query)};
}

class CacheFileTest : public testing::Test {
 protected:
  // The limit of 100 is far above what any test here adds, so no entry is lost to it. Load gives
  // the receiving cache the same limit.
  CacheFileTest() { cache_.Lock().SetMaxEntries(100); }

  void Add(AnswerCache& cache, const std::string& name, std::int64_t cachedAt) {
    const Answered a = AnsweredFor(name);
    // The lifetime of 60 s equals the TTL inside the answer, so a lifetime worked out from the
    // records at the load comes to the same value under the default rules.
    cache.Lock().Add(a.key, a.answer, cachedAt, 60);
  }
  // The limit has to be set before the load, since it decides how many of the loaded entries stay.
  // `limit` is the byte budget for the file, by default none.
  CacheLoadReport Load(AnswerCache& cache, CacheClocks clocks, std::uint64_t limit = kNoLimit) {
    cache.Lock().SetMaxEntries(100);
    return LoadCacheFile(path_, cache, LifetimeRules{}, clocks, limit);
  }

  // Must stay declared before `path_`: members are initialised in declaration order and `path_` is
  // built from the folder's name.
  testsupport::TempDir dir_;
  std::string path_ = dir_ / "cache.bin";
  AnswerCache cache_;
};

// Ages at the save are 61, 50, 30 and 1.5 s against a lifetime of 60 s, so the first entry is not
// written. Twenty seconds later the others are 70, 50 and 21.5 s old: one has expired and two are
// loaded.
TEST_F(CacheFileTest, ALoadKeepsTheOrderAndTheAgeByTheWallClock) {
  Add(cache_, "gone.example", kRelay - 61'000);  // expired before the save: not written
  Add(cache_, "old.example", kRelay - 50'000);   // expires in the 20 s the relay was down
  Add(cache_, "a.example", kRelay - 30'000);
  Add(cache_, "b.example", kRelay - 1'500);
  const CacheSaveReport saved = SaveCacheFile(path_, cache_, {kWall, kRelay});
  ASSERT_TRUE(saved.saved) << saved.error;
  EXPECT_EQ(saved.entries, 3u);
  EXPECT_EQ(CacheSaveLine(path_, saved), "Cache file " + path_ + ": 3 answers saved");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  // Twenty seconds later by the wall clock, on a relay clock of its own.
  AnswerCache loaded;
  // A relay clock smaller than the ages makes the rebuilt times negative: a.example is cached at
  // 777 - 50,000 = -49,223. Entries older than the relay's own clock must still keep their age.
  const std::int64_t relayNow = 777;
  const CacheLoadReport report = Load(loaded, {kWall + 20'000, relayNow});
  EXPECT_EQ(report.fault, CacheFileFault::kNone);
  EXPECT_EQ(report.loaded, 2u);
  EXPECT_EQ(report.expired, 1u);
  EXPECT_EQ(CacheLoadLine(path_, report), "Cache file " + path_ + ": 2 answers loaded, 1 expired");
  const Answered a = AnsweredFor("a.example");
  const Answered b = AnsweredFor("b.example");
  EXPECT_EQ(EntriesOf(loaded), (std::vector<Entry>{{a.key, a.answer, relayNow - 50'000, 60},
                                                   {b.key, b.answer, relayNow - 21'500, 60}}));
  // The walk above only proves that the entries are stored in order; this proves that they can
  // also be found by key.
  EXPECT_NE(loaded.Lock().Find(b.key), nullptr);
}

TEST_F(CacheFileTest, TheLoadKeepsTheNewestWithinTheCachesLimitsAndLifetimesAnew) {
  // n0 is the oldest at 5 s and n4 the newest at 1 s, so with room for two entries n3 and n4 must
  // remain.
  for (int i = 0; i < 5; ++i)
    Add(cache_, "n" + std::to_string(i) + ".example", kRelay - 1000 * (5 - i));
  ASSERT_TRUE(SaveCacheFile(path_, cache_, {kWall, kRelay}).saved);
  AnswerCache loaded;
  loaded.Lock().SetMaxEntries(2);
  // MaxTTL lowered since the save: the lifetime is the one an upstream's answer would get now.
  LifetimeRules rules;
  rules.maxTtl = 30;
  const CacheLoadReport report = LoadCacheFile(path_, loaded, rules, {kWall, kRelay}, kNoLimit);
  // `loaded` counts the entries taken from the file, not those still held: all five are accepted,
  // and the limit then leaves two.
  EXPECT_EQ(report.loaded, 5u);
  const std::vector<Entry> entries = EntriesOf(loaded);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, AnsweredFor("n3.example").key);
  EXPECT_EQ(entries[1].key, AnsweredFor("n4.example").key);
  // The file says 60 s, but the lifetime is worked out again under the current rules, where the
  // maximum of 30 cuts it down.
  EXPECT_EQ(entries[1].lifetime, 30u);
}

TEST_F(CacheFileTest, AFailedSaveLeavesTheOldFileAndNoTemporary) {
  Add(cache_, "a.example", kRelay);
  ASSERT_TRUE(SaveCacheFile(path_, cache_, {kWall, kRelay}).saved);
  const std::string before = testsupport::ReadFile(path_);
  // A folder where the temporary file belongs: the save fails before the rename.
  std::filesystem::create_directory(path_ + ".tmp");
  // The second entry makes the cache differ from the file, so a save that did get through would
  // change the bytes compared below.
  Add(cache_, "b.example", kRelay);
  const CacheSaveReport failed = SaveCacheFile(path_, cache_, {kWall, kRelay});
  EXPECT_FALSE(failed.saved);
  EXPECT_NE(failed.error, "");
  EXPECT_EQ(testsupport::ReadFile(path_), before);
  // A gate that ends the save: nothing changes either.
  std::filesystem::remove(path_ + ".tmp");
  // The folder had to go first, so that this save can fail only through its gate. The gate is
  // handed a step to run and returns false without running it, which must end the save with no
  // temporary left behind.
  const CacheSaveReport ended = SaveCacheFile(path_, cache_, {kWall, kRelay},
                                              [](const std::function<void()>&) { return false; });
  EXPECT_FALSE(ended.saved);
  EXPECT_EQ(testsupport::ReadFile(path_), before);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

// A file made by hand, entry by entry, with a checksum that matches.
std::string FileOf(const std::vector<SavedAnswer>& entries, std::uint32_t version = 1) {
  CacheFileEncoder encoder;
  for (const SavedAnswer& e : entries) encoder.Add(e);
  encoder.Finish();
  std::string bytes(encoder.Bytes().begin(), encoder.Bytes().end());
  // Written after Finish, so the checksum is not computed again. The AnotherVersion case still
  // expects kOtherVersion, so a load has to report a foreign version ahead of any checksum
  // mismatch.
  bytes[8] = static_cast<char>(version);
  return bytes;
}

// One way to spoil a file and what the load must report. `spoil` receives a sound file of two
// entries and may change it or ignore it and build another.
struct DamageCase {
  const char* name;
  std::function<std::string(const std::string& sound)> spoil;
  CacheFileFault fault;
  std::uint64_t loaded;
  std::string line;  // after "Cache file PATH"
  // Last, with a default, so that only the row about the byte budget has to give it.
  std::uint64_t limit = kNoLimit;
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

const Answered kOne = AnsweredFor("one.example");
const Answered kTwo = AnsweredFor("two.example");
// Saved entries carry wall-clock times, unlike those in a cache, hence kWall here. The definition
// relies on kOne and kTwo above being initialised first.
const std::vector<SavedAnswer> kSound = {{kOne.key, kOne.answer, kWall - 1000, 60},
                                         {kTwo.key, kTwo.answer, kWall - 2000, 60}};
// The cut of 13 bytes in CutBeforeTheTrailer removes exactly the trailer: the mark 'Z', an 8-byte
// count and a 4-byte checksum.
std::string Cut(const std::string& bytes, std::size_t size) { return bytes.substr(0, size); }

// Byte 7 is the low byte of the header's answer count, so a walk over the records runs out of data
// at the second one. The parameter is a copy, which leaves the shared answer intact.
Bytes WithoutWalk(Bytes answer) {
  answer[7] = 2;  // two answer records counted, one there
  return answer;
}

// Damage to the file as a whole loads nothing. The rows that spoil one entry build their file with
// FileOf, so that its checksum matches and the load gets as far as judging the entry; they expect
// no fault, and sound neighbours still load.
const DamageCase kDamage[] = {
    {"Sound", [](const std::string& s) { return s; }, CacheFileFault::kNone, 2,
     ": 2 answers loaded"},
    {"Empty", [](const std::string&) { return std::string(); }, CacheFileFault::kTruncated, 0,
     " ignored: truncated"},
    {"CutInTheHeader", [](const std::string& s) { return Cut(s, 10); }, CacheFileFault::kTruncated,
     0, " ignored: truncated"},
    {"CutInTheFirstEntry", [](const std::string& s) { return Cut(s, 40); },
     CacheFileFault::kTruncated, 0, " ignored: truncated"},
    {"CutBeforeTheTrailer", [](const std::string& s) { return Cut(s, s.size() - 13); },
     CacheFileFault::kTruncated, 0, " ignored: truncated"},
    {"CutByOneByte", [](const std::string& s) { return Cut(s, s.size() - 1); },
     CacheFileFault::kTruncated, 0, " ignored: truncated"},
    {"AFlippedAnswerByte",
     [](const std::string& s) {
       std::string b = s;
       b[60] = static_cast<char>(b[60] ^ 0x10);
       return b;
     },
     CacheFileFault::kChecksum, 0, " ignored: its checksum does not match"},
    {"AFlippedChecksumByte",
     [](const std::string& s) {
       std::string b = s;
       // The file ends with its checksum, so here the entries are all intact, yet none may be
       // loaded.
       b.back() = static_cast<char>(b.back() ^ 1);
       return b;
     },
     CacheFileFault::kChecksum, 0, " ignored: its checksum does not match"},
    {"AnotherVersion", [](const std::string&) { return FileOf(kSound, 2); },
     CacheFileFault::kOtherVersion, 0, " ignored: of another version"},
    {"NotACacheFile", [](const std::string& s) { return "[Options]\n" + s; },
     CacheFileFault::kNotACacheFile, 0, " ignored: not a cache file"},
    {"OverTheByteBudget", [](const std::string& s) { return s; }, CacheFileFault::kTooLarge, 0,
     " ignored: larger than the cache's byte budget", 100},
    {"AnEntryFromTheFuture",
     [](const std::string&) {
       // One millisecond past the load's wall clock is the smallest step into the future; such an
       // entry is counted apart from expired and refused ones.
       return FileOf({kSound[0], {kTwo.key, kTwo.answer, kWall + 1, 60}});
     },
     CacheFileFault::kNone, 1, ": 1 answers loaded, 1 from the future"},
    {"AnEntryFromTheDawnOfTime",
     [](const std::string&) {
       // The age kWall - INT64_MIN does not fit in 64 signed bits. A wrapped difference could look
       // like a young or future entry, so the expected result is plainly "expired".
       return FileOf({{kOne.key, kOne.answer, INT64_MIN, 60}, kSound[1]});
     },
     CacheFileFault::kNone, 1, ": 1 answers loaded, 1 expired"},
    {"AKeyNotOfItsAnswer",
     [](const std::string&) {
       return FileOf({{kOne.key, kTwo.answer, kWall - 1000, 60}});
     },
     CacheFileFault::kNone, 0, ": 0 answers loaded, 1 refused"},
    {"AKeyOfAnotherShape",
     [](const std::string&) {
       std::string key = kOne.key;
       // Only the key's first byte is wrong; the question in the rest still matches the answer, so
       // comparing names alone would let it in.
       key[0] = static_cast<char>(0x80);
       return FileOf({{key, kOne.answer, kWall - 1000, 60}, kSound[1]});
     },
     CacheFileFault::kNone, 1, ": 1 answers loaded, 1 refused"},
    {"AnAnswerWhoseRecordsDoNotWalk",
     [](const std::string&) {
       const Bytes bad = WithoutWalk(kOne.answer);
       return FileOf({{kOne.key, bad, kWall - 1000, 60}, kSound[1]});
     },
     CacheFileFault::kNone, 1, ": 1 answers loaded, 1 refused"},
    {"AnAnswerThatMustNotLive",
     [](const std::string&) {
       // A TTL of 0 gives the answer no lifetime, whatever the 60 in the file says, and it counts
       // as refused, not expired.
       return FileOf({{kOne.key, testsupport::WithAnswerTtl(kOne.answer, 0), kWall - 1000, 60}});
     },
     CacheFileFault::kNone, 0, ": 0 answers loaded, 1 refused"},
    {"ALifetimeLongerThanItsRecordsStillExpiresByThem",
     [](const std::string&) {
       // The file claims a day, but the records' TTL of 60 s decides, and at 61 s of age the entry
       // is over.
       return FileOf({{kOne.key, kOne.answer, kWall - 61'000, 86400}});
     },
     CacheFileFault::kNone, 0, ": 0 answers loaded, 1 expired"},
    {"ACountThatDoesNotMatch",
     [](const std::string&) {
       // A sound file's entries followed by a trailer that counts one more, checksummed anew.
       CacheFileEncoder encoder;
       // Finish is not called, so the encoder's bytes end after the one entry and a trailer can be
       // added by hand.
       encoder.Add(kSound[0]);
       const std::string entries(encoder.Bytes().begin(), encoder.Bytes().end());
       std::string trailer(1, 'Z');
       // Writes the count 2 as eight bytes, lowest first, where one entry precedes it.
       for (int i = 0; i < 8; ++i) trailer += static_cast<char>(i == 0 ? 2 : 0);
       std::string bytes = entries + trailer;
       const std::uint32_t crc =
           Crc32(0, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
       // The checksum covers everything before it and is stored lowest byte first. As it matches,
       // only the count is wrong; that shows after the entry was taken in, which is why one answer
       // stays loaded.
       for (int i = 0; i < 4; ++i) bytes += static_cast<char>(crc >> (8 * i));
       return bytes;
     },
     CacheFileFault::kMalformed, 1,
     ": 1 answers loaded, the rest ignored: its entries are malformed"},
};

class CacheFileDamageTest : public CacheFileTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(CacheFileDamageTest, LoadsOnlyWhatIsSoundAndSaysSoInOneLine) {
  const DamageCase& c = GetParam();
  testsupport::WriteFile(path_, c.spoil(FileOf(kSound)));
  AnswerCache loaded;
  const CacheLoadReport report = Load(loaded, {kWall, kRelay}, c.limit);
  EXPECT_EQ(report.fault, c.fault);
  EXPECT_EQ(report.loaded, c.loaded);
  // The report and the cache must agree; they can be compared directly because no row comes near
  // the limit of 100 entries.
  EXPECT_EQ(loaded.Lock().Count(), c.loaded);
  EXPECT_EQ(CacheLoadLine(path_, report), "Cache file " + path_ + c.line);
  for (const Entry& e : EntriesOf(loaded)) EXPECT_TRUE(IsSoundSavedAnswer(e.key, e.answer));
}

// GoogleTest accepts only letters, digits and underscores in these suffixes and needs them to be
// unique, which binds the names in kDamage.
INSTANTIATE_TEST_SUITE_P(Files, CacheFileDamageTest, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase>& param) {
                           return std::string(param.param.name);
                         });

// A missing file is reported by its own flag and its own wording, not as an ignored file.
TEST_F(CacheFileTest, AMissingFileLoadsNothing) {
  AnswerCache loaded;
  const CacheLoadReport report = Load(loaded, {kWall, kRelay});
  EXPECT_TRUE(report.missing);
  EXPECT_EQ(CacheLoadLine(path_, report),
            "Cache file " + path_ + " not found: the cache starts empty");
  EXPECT_EQ(loaded.Lock().Count(), 0u);
}

// A FIFO nobody writes, or a folder, where the file belongs: the start is not held, nothing
// loads.
TEST_F(CacheFileTest, AFifoOrAFolderIsNotRead) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a load that opened it
  // like a plain file would hang this test. The ASSERT matters: without the FIFO the path would
  // merely be missing.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  AnswerCache loaded;
  CacheLoadReport report = Load(loaded, {kWall, kRelay});
  EXPECT_EQ(report.fault, CacheFileFault::kUnreadable);
  EXPECT_EQ(CacheLoadLine(path_, report), "Cache file " + path_ + " ignored: unreadable");
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  report = Load(loaded, {kWall, kRelay});
  EXPECT_EQ(report.fault, CacheFileFault::kUnreadable);
  EXPECT_EQ(loaded.Lock().Count(), 0u);
}

}  // namespace
}  // namespace relay
