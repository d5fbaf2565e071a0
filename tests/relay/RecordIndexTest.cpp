// The open-addressing index under hashes chosen to collide: runs that wrap around the table's
// end, deletions from their middle, and growing and shrinking, checked against a plain model.
// Keyed hashes hit these cases only by chance; here every step does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "relay/base/RecordIndex.h"

namespace relay {
namespace {

/// The index and what it should hold: the records under each hash.
class CheckedIndex {
 public:
  explicit CheckedIndex(std::size_t minSlots) : index_(minSlots) {}

  void Insert(std::uint64_t hash, std::uint32_t record) {
    index_.Insert(hash, record);
    model_[Low(hash)].insert(record);
  }
  void Erase(std::uint64_t hash, std::uint32_t record) {
    EXPECT_TRUE(index_.Erase(hash, record)) << "record " << record << " under hash " << hash;
    model_[Low(hash)].erase(record);
  }
  // Every record below `records` is found under each of `hashes` just when it was put there, and
  // the count agrees.
  void ExpectAsModelled(const std::vector<std::uint64_t>& hashes, std::uint32_t records) const {
    std::size_t held = 0;
    for (const std::uint64_t hash : hashes) {
      const auto modelled = model_.find(Low(hash));
      for (std::uint32_t record = 0; record < records; ++record) {
        const bool expected = modelled != model_.end() && modelled->second.contains(record);
        const std::uint32_t found =
            index_.Find(hash, [record](std::uint32_t r) { return r == record; });
        ASSERT_EQ(found == record, expected) << "record " << record << " under hash " << hash;
        held += expected;
      }
    }
    ASSERT_EQ(index_.Count(), held);
  }
  RecordIndex& Index() { return index_; }

 private:
  // The index tells hashes apart by their low 32 bits; beyond that, the caller's predicate.
  static std::uint32_t Low(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

  RecordIndex index_;
  std::map<std::uint32_t, std::set<std::uint32_t>> model_;
};

// Hashes whose homes are the table's last slots, so that their runs wrap around to its start,
// and whose high bits differ where the index keeps only the low ones.
TEST(RecordIndexTest, RunsWrappingTheTableEndSurviveDeletionsAnywhereInThem) {
  constexpr std::size_t kSlots = 16;
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 40;
  const std::pair<std::uint64_t, std::uint32_t> entries[] = {
      {14, 0}, {15, 1}, {14, 2}, {15 + kHigh, 3}, {0, 4}, {1, 5}, {14, 6}};
  // 15 + kHigh is 15 to the model (see CheckedIndex), so checking 15 covers it.
  const std::vector<std::uint64_t> hashes = {0, 1, 14, 15};
  // Taken out starting from each entry in turn, so each leaves from every place in its run.
  for (std::size_t first = 0; first < std::size(entries); ++first) {
    CheckedIndex checked(kSlots);
    for (const auto& [hash, record] : entries) checked.Insert(hash, record);
    ASSERT_EQ(checked.Index().Slots(), kSlots);
    checked.ExpectAsModelled(hashes, 8);
    for (std::size_t i = 0; i < std::size(entries); ++i) {
      const auto& [hash, record] = entries[(first + i) % std::size(entries)];
      checked.Erase(hash, record);
      // Gone, so not erased twice.
      EXPECT_FALSE(checked.Index().Erase(hash, record));
      checked.ExpectAsModelled(hashes, 8);
    }
  }
}

// Random churn over a handful of hashes: the table grows to hold them, shrinks back, and never
// below the size it was made with.
TEST(RecordIndexTest, ChurnThroughGrowingAndShrinkingKeepsEveryRecord) {
  constexpr std::size_t kMinSlots = 4;
  constexpr std::uint64_t kHashes = 7;
  constexpr std::uint32_t kRecords = 200;
  CheckedIndex checked(kMinSlots);
  std::vector<std::uint64_t> hashes;
  for (std::uint64_t hash = 0; hash < kHashes; ++hash) hashes.push_back(hash);
  std::mt19937 random(11);
  std::map<std::uint32_t, std::uint64_t> held;  // record -> its hash
  std::size_t largest = 0;
  for (int step = 0; step < 4000; ++step) {
    // Filling for the first half, emptying for the second.
    const bool filling = step < 2000 ? random() % 4 != 0 : random() % 4 == 0;
    const auto record = static_cast<std::uint32_t>(random() % kRecords);
    if (filling && !held.contains(record)) {
      held[record] = random() % kHashes;
      checked.Insert(held[record], record);
    } else if (!filling && held.contains(record)) {
      checked.Erase(held[record], record);
      held.erase(record);
    }
    largest = std::max(largest, checked.Index().Slots());
    ASSERT_LE(checked.Index().Count() * 2, checked.Index().Slots()) << "more than half full";
    if (step % 50 == 0) checked.ExpectAsModelled(hashes, kRecords);
  }
  for (const auto& [record, hash] : held) checked.Erase(hash, record);
  checked.ExpectAsModelled(hashes, kRecords);
  EXPECT_GE(largest, 256u);
  EXPECT_EQ(checked.Index().Slots(), kMinSlots);
}

}  // namespace
}  // namespace relay
