#include "relay/AnswerCache.h"

#include <cstring>
#include <new>
#include <utility>

#include "relay/CacheKey.h"

namespace relay {

namespace {

constexpr std::size_t kMinSlots = 16;
/// Entries start at multiples of this, the header's alignment.
constexpr std::size_t kUnit = alignof(CachedAnswer);
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
/// A place is 32 bits: a block number, then the entry's offset in units.
constexpr unsigned kOffsetBits = 18;
constexpr std::uint32_t kOffsetMask = (std::uint32_t{1} << kOffsetBits) - 1;
/// Blocks held at once at most (16 GiB of answers); past that the oldest leave early.
constexpr std::size_t kBlockNumbers = std::size_t{1} << (32 - kOffsetBits);
static_assert(kBlockBytes / kUnit == std::size_t{1} << kOffsetBits);
static_assert(sizeof(CachedAnswer) == 4 && kUnit == 4);
// The largest entry, header, key and answer, fits a block many times over.
static_assert(sizeof(CachedAnswer) + 0x7FFF + 0xFFFF < kBlockBytes / 4);

/// The key bytes every entry stores: the shape and the question's mark. The rest of a key is
/// the question, which an answer repeating it holds (see CacheKeyLayout).
constexpr std::size_t kStoredKeyPrefix = CacheKeyLayout::kPrefixBytes;
constexpr std::size_t kQuestionAt = CacheKeyLayout::kRestInMessageAt;
constexpr std::uint16_t kTailInAnswer = 0x8000;
constexpr std::size_t kLongestKey = kTailInAnswer - 1;

std::size_t StoredSize(std::size_t storedKeySize, std::size_t answerSize) {
  const std::size_t bytes = sizeof(CachedAnswer) + storedKeySize + answerSize;
  return (bytes + kUnit - 1) / kUnit * kUnit;
}

}  // namespace

unsigned char* CachedAnswer::Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }

const unsigned char* CachedAnswer::Bytes() const {
  return reinterpret_cast<const unsigned char*>(this + 1);
}

std::size_t CachedAnswer::KeySize() const { return keyField_ & kLongestKey; }

std::size_t CachedAnswer::StoredKeySize() const {
  return (keyField_ & kTailInAnswer) != 0 ? kStoredKeyPrefix : KeySize();
}

std::size_t CachedAnswer::StoredBytes() const { return StoredSize(StoredKeySize(), size_); }

std::string CachedAnswer::Key() const {
  const std::size_t stored = StoredKeySize();
  std::string key(reinterpret_cast<const char*>(Bytes()), stored);
  if (stored == KeySize()) return key;
  const unsigned char* question = Bytes() + stored + kQuestionAt;
  for (std::size_t i = stored; i < KeySize(); ++i)
    key.push_back(CacheKeyLayout::KeyByte(question[i - stored]));
  return key;
}

bool CachedAnswer::HasKey(std::string_view key) const {
  const std::size_t stored = StoredKeySize();
  if (key.size() != KeySize()) return false;
  if (stored != 0 && std::memcmp(Bytes(), key.data(), stored) != 0) return false;
  if (stored == key.size()) return true;
  const unsigned char* question = Bytes() + stored + kQuestionAt;
  for (std::size_t i = stored; i < key.size(); ++i) {
    if (CacheKeyLayout::KeyByte(question[i - stored]) != key[i]) return false;
  }
  return true;
}

std::span<std::uint8_t> CachedAnswer::Data() {
  return {reinterpret_cast<std::uint8_t*>(Bytes() + StoredKeySize()), size_};
}

AnswerCache::AnswerCache(const HashKey& hashKey) : hashKey_(hashKey), slots_(kMinSlots) {}

// Entries are plain bytes in the blocks: nothing to end but the blocks themselves.
AnswerCache::~AnswerCache() = default;

AnswerCache::Locked AnswerCache::Lock() { return Locked(*this); }

CachedAnswer* AnswerCache::EntryAt(std::uint32_t place) const {
  const std::uint32_t bits = place - 1;
  const std::size_t block = ((bits >> kOffsetBits) - firstBlockNumber_) & (kBlockNumbers - 1);
  return std::launder(reinterpret_cast<CachedAnswer*>(blocks_[block].bytes.get() +
                                                      std::size_t{bits & kOffsetMask} * kUnit));
}

std::uint32_t AnswerCache::PlaceOf(std::size_t block, std::size_t offset) const {
  // An entry never starts in a block's last unit, so the sum stays within 32 bits.
  const auto number = static_cast<std::uint32_t>((firstBlockNumber_ + block) & (kBlockNumbers - 1));
  return ((number << kOffsetBits) | static_cast<std::uint32_t>(offset / kUnit)) + 1;
}

std::size_t AnswerCache::FindSlot(std::uint32_t hash, std::string_view key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const Slot& slot = slots_[pos];
    if (slot.place == 0) return pos;
    if (slot.hash == hash && EntryAt(slot.place)->HasKey(key)) return pos;
  }
}

void AnswerCache::IndexNewest(std::string_view key, std::uint32_t hash, std::uint32_t place) {
  // Kept at most half full so probe runs stay short.
  if ((indexed_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
  Slot& slot = slots_[FindSlot(hash, key)];
  if (slot.place == 0) {
    slot.hash = hash;
    ++indexed_;
  }
  slot.place = place;
}

void AnswerCache::Unindex(const CachedAnswer& entry, std::uint32_t place) {
  const std::size_t mask = slots_.size() - 1;
  // The hash is not stored with the entry, which would cost 4 bytes an answer: an entry leaves
  // once, and its key is short.
  leavingKey_ = entry.Key();
  std::size_t pos = static_cast<std::uint32_t>(SipHash13(hashKey_, leavingKey_)) & mask;
  // No slot with this place in the key's run: a newer entry of the same key is indexed instead,
  // and stays findable.
  for (; slots_[pos].place != place; pos = (pos + 1) & mask) {
    if (slots_[pos].place == 0) return;
  }
  EraseSlot(pos);
  // Give the memory back after the limit was lowered, with enough margin against the growth
  // threshold that a cache hovering at one size never rehashes back and forth.
  if (slots_.size() > kMinSlots && indexed_ * 8 < slots_.size()) Rehash(slots_.size() / 2);
}

void AnswerCache::EraseSlot(std::size_t pos) {
  // Backward-shift deletion: no tombstones, so a steady add/remove churn cannot slowly fill
  // the table with dead slots and lengthen every probe.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = pos;
  for (std::size_t next = (pos + 1) & mask; slots_[next].place != 0; next = (next + 1) & mask) {
    const std::size_t home = slots_[next].hash & mask;
    // The slot at `next` may only move back if its home is not within (hole, next].
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (!stays) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};
  --indexed_;
}

void AnswerCache::Rehash(std::size_t capacity) {
  std::vector<Slot> fresh(capacity);
  const std::size_t mask = capacity - 1;
  for (const Slot& slot : slots_) {
    if (slot.place == 0) continue;
    std::size_t pos = slot.hash & mask;
    while (fresh[pos].place != 0) pos = (pos + 1) & mask;
    fresh[pos] = slot;
  }
  slots_.swap(fresh);
}

void AnswerCache::MakeRoom(std::size_t bytes) {
  if (!blocks_.empty() && blocks_.back().end + bytes <= kBlockBytes) return;
  // Every block holds an entry, so dropping the oldest frees the first block in time.
  while (blocks_.size() >= kBlockNumbers) DropOldest();
  Block block;
  block.bytes =
      spare_ ? std::move(spare_) : std::make_unique_for_overwrite<unsigned char[]>(kBlockBytes);
  blocks_.push_back(std::move(block));
}

void AnswerCache::DropOldest() {
  Block& first = blocks_.front();
  const CachedAnswer& entry =
      *std::launder(reinterpret_cast<CachedAnswer*>(first.bytes.get() + oldestOffset_));
  Unindex(entry, PlaceOf(0, oldestOffset_));
  oldestOffset_ += entry.StoredBytes();
  --count_;
  if (oldestOffset_ < first.end) return;
  oldestOffset_ = 0;
  if (blocks_.size() == 1) {
    first.end = 0;  // the cache is empty: the block is filled again from its start
    return;
  }
  spare_ = std::move(first.bytes);
  blocks_.pop_front();
  firstBlockNumber_ = static_cast<std::uint32_t>((firstBlockNumber_ + 1) & (kBlockNumbers - 1));
}

AnswerCache::Locked::Locked(AnswerCache& cache) : cache_(&cache), lock_(cache.mutex_) {}

CachedAnswer* AnswerCache::Locked::Find(std::string_view key) {
  const AnswerCache& c = *cache_;
  const Slot& slot =
      c.slots_[c.FindSlot(static_cast<std::uint32_t>(SipHash13(c.hashKey_, key)), key)];
  return slot.place == 0 ? nullptr : c.EntryAt(slot.place);
}

void AnswerCache::Locked::Add(std::string_view key, std::span<const std::uint8_t> answer) {
  if (key.size() > kLongestKey || answer.size() > 0xFFFF) return;
  AnswerCache& c = *cache_;
  const bool tailInAnswer = CacheKeyLayout::RestIsIn(key, answer);
  const std::size_t storedKey = tailInAnswer ? kStoredKeyPrefix : key.size();
  const std::size_t stored = StoredSize(storedKey, answer.size());
  c.MakeRoom(stored);
  Block& newest = c.blocks_.back();
  const std::size_t offset = newest.end;
  const auto keyField = static_cast<std::uint16_t>(key.size() | (tailInAnswer ? kTailInAnswer : 0));
  auto* entry = new (newest.bytes.get() + offset)
      CachedAnswer(keyField, static_cast<std::uint16_t>(answer.size()));
  unsigned char* bytes = entry->Bytes();
  if (storedKey != 0) std::memcpy(bytes, key.data(), storedKey);
  if (!answer.empty()) std::memcpy(bytes + storedKey, answer.data(), answer.size());
  newest.end = offset + stored;
  ++c.count_;
  c.IndexNewest(key, static_cast<std::uint32_t>(SipHash13(c.hashKey_, key)),
                c.PlaceOf(c.blocks_.size() - 1, offset));

  while (c.count_ > 0 && static_cast<std::int64_t>(c.count_) > c.maxEntries_) c.DropOldest();
}

void AnswerCache::Locked::RemoveOldest() {
  if (cache_->count_ > 0) cache_->DropOldest();
}

void AnswerCache::Locked::SetMaxEntries(std::int32_t limit) { cache_->maxEntries_ = limit; }

std::int32_t AnswerCache::Locked::MaxEntries() const { return cache_->maxEntries_; }

std::size_t AnswerCache::Locked::Count() const { return cache_->count_; }

}  // namespace relay
