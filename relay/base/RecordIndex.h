#pragma once
// A growable open-addressing index from a hash to record numbers, the one index of every table
// fed by outside bytes (the answer cache, the pending queries).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace relay {

/// Maps hashes to record numbers (below 2^32 - 1) with linear probing and backward-shift
/// deletion, so no tombstones pile up under churn. A slot is 8 bytes: the hash's low 32 bits
/// and the record. Several records may share a hash; the caller's predicate tells them apart.
/// The hashes must be keyed (the callers hash outside bytes with SipHash) or probe runs could be
/// made long at will.
///
/// The table is kept at most half full, doubling as records come, and halves again while it is
/// less than an eighth full, never below the slots it was made with: a table made big enough for
/// all its records never allocates after its construction, and one hovering at one size never
/// resizes back and forth.
class RecordIndex {
 public:
  /// What Find returns when nothing matches.
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  /// An empty table of `minSlots` positions (a power of two, at least 2), its size for good.
  explicit RecordIndex(std::size_t minSlots = 16)
      : slots_(minSlots), mask_(minSlots - 1), minSlots_(minSlots) {}

  /// The first record with this hash for which `matches(record)` holds, or kNone.
  template <typename Matches>
  std::uint32_t Find(std::uint64_t hash, Matches&& matches) const {
    const std::size_t pos = FindSlot(Short(hash), matches);
    return pos == kNoSlot ? kNone : slots_[pos].record;
  }

  /// Adds `record` under `hash`; may grow the table.
  void Insert(std::uint64_t hash, std::uint32_t record) {
    if ((count_ + 1) * 2 > slots_.size()) Resize(slots_.size() * 2);
    Place(slots_, Slot{Short(hash), record});
    ++count_;
  }

  /// Points the first record with this hash for which `matches(record)` holds at `record`
  /// instead, or adds `record` under `hash` when none does. Returns the record it replaced, or
  /// kNone when it added one.
  template <typename Matches>
  std::uint32_t Replace(std::uint64_t hash, Matches&& matches, std::uint32_t record) {
    const std::size_t pos = FindSlot(Short(hash), matches);
    if (pos == kNoSlot) {
      Insert(hash, record);
      return kNone;
    }
    const std::uint32_t replaced = slots_[pos].record;
    slots_[pos].record = record;
    return replaced;
  }

  /// Removes `record` if it is held under `hash`, and says whether it was; may shrink the table.
  bool Erase(std::uint64_t hash, std::uint32_t record) {
    const std::uint32_t shortHash = Short(hash);
    std::size_t hole = shortHash & mask_;
    for (; slots_[hole].record != record || slots_[hole].hash != shortHash;
         hole = (hole + 1) & mask_) {
      if (slots_[hole].record == kEmpty) return false;
    }
    EraseSlot(hole);
    --count_;
    std::size_t slots = slots_.size();
    while (slots > minSlots_ && count_ * 8 < slots) slots /= 2;
    if (slots != slots_.size()) Resize(slots);
    return true;
  }

  /// The number of records held.
  std::size_t Count() const { return count_; }
  /// The number of slots, each sizeof(Slot) bytes.
  std::size_t Slots() const { return slots_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = kNone;
  static constexpr std::size_t kNoSlot = ~std::size_t{0};
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t record = kEmpty;
  };
  static_assert(sizeof(Slot) == 8);

  static std::uint32_t Short(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

  template <typename Matches>
  std::size_t FindSlot(std::uint32_t hash, Matches& matches) const {
    for (std::size_t pos = hash & mask_; slots_[pos].record != kEmpty; pos = (pos + 1) & mask_) {
      const Slot& slot = slots_[pos];
      if (slot.hash == hash && matches(slot.record)) return pos;
    }
    return kNoSlot;
  }

  static void Place(std::vector<Slot>& slots, const Slot& slot) {
    const std::size_t mask = slots.size() - 1;
    std::size_t pos = slot.hash & mask;
    while (slots[pos].record != kEmpty) pos = (pos + 1) & mask;
    slots[pos] = slot;
  }

  /// Empties slot `hole`, moving later slots of its probe run back so no gaps remain.
  void EraseSlot(std::size_t hole) {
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

  void Resize(std::size_t slots) {
    std::vector<Slot> fresh(slots);
    for (const Slot& slot : slots_)
      if (slot.record != kEmpty) Place(fresh, slot);
    slots_ = std::move(fresh);
    mask_ = slots - 1;
  }

  std::vector<Slot> slots_;
  std::size_t mask_;  ///< slots_.size() - 1, kept at hand for the probes
  std::size_t minSlots_;
  std::size_t count_ = 0;
};

}  // namespace relay
