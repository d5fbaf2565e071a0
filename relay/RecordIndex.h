#pragma once
// A fixed-size open-addressing index from a hash to record numbers.

#include <cstdint>
#include <vector>

namespace relay {

/// Maps hashes to record numbers (below 2^32 - 1) in a table of fixed size, with linear
/// probing and backward-shift deletion, so no tombstones pile up under churn. Several records
/// may share a hash; the caller's predicate tells them apart. The hashes must be keyed (the
/// callers hash outside bytes with SipHash) or probe runs could be made long at will.
class RecordIndex {
 public:
  /// A table of `slots` positions (a power of two, more than the records it will hold).
  explicit RecordIndex(std::size_t slots) : slots_(slots), mask_(slots - 1) {}

  /// The first record with this hash for which `matches(record)` holds, or kNone.
  template <typename Matches>
  std::uint32_t Find(std::uint64_t hash, Matches&& matches) const {
    for (std::size_t pos = hash & mask_; slots_[pos].record != kEmpty; pos = (pos + 1) & mask_) {
      const Slot& slot = slots_[pos];
      if (slot.hash == hash && matches(slot.record)) return slot.record;
    }
    return kNone;
  }

  /// Adds `record` under `hash`.
  void Insert(std::uint64_t hash, std::uint32_t record) {
    std::size_t pos = hash & mask_;
    while (slots_[pos].record != kEmpty) pos = (pos + 1) & mask_;
    slots_[pos] = {hash, record};
  }

  /// Removes `record`, which must have been inserted under `hash`.
  void Erase(std::uint64_t hash, std::uint32_t record) {
    std::size_t hole = hash & mask_;
    while (slots_[hole].record != record) hole = (hole + 1) & mask_;
    for (std::size_t next = (hole + 1) & mask_; slots_[next].record != kEmpty;
         next = (next + 1) & mask_) {
      const std::size_t home = slots_[next].hash & mask_;
      // The slot at `next` may move back only if its home is not within (hole, next].
      const bool stays =
          hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (!stays) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = Slot{};
  }

  /// What Find gives when nothing matches.
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

 private:
  static constexpr std::uint32_t kEmpty = kNone;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t record = kEmpty;
  };

  std::vector<Slot> slots_;
  std::size_t mask_;
};

}  // namespace relay
