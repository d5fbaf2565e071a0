#include "relay/cache/AnswerCache.h"

#include <cstring>
#include <new>
#include <utility>

#include "relay/wire/CacheKey.h"

namespace relay {

namespace {

/// Entries start at multiples of this, the header's alignment.
constexpr std::size_t kUnit = alignof(CachedAnswer);
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
/// A place is 32 bits: a block number, then the entry's offset in units.
constexpr unsigned kOffsetBits = 18;
constexpr std::uint32_t kOffsetMask = (std::uint32_t{1} << kOffsetBits) - 1;
/// Blocks held at once at most (16 GiB of answers); past that the oldest leave early.
constexpr std::size_t kBlockNumbers = std::size_t{1} << (32 - kOffsetBits);
static_assert(kBlockBytes / kUnit == std::size_t{1} << kOffsetBits);
static_assert(sizeof(CachedAnswer) == 16 && kUnit == 4);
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

CachedAnswer::CachedAnswer(std::uint16_t keyField, std::uint16_t size, std::int64_t cachedAt,
                           std::uint32_t lifetime)
    : keyField_(keyField),
      size_(size),
      lifetime_(lifetime),
      cachedAtLow_(static_cast<std::uint32_t>(static_cast<std::uint64_t>(cachedAt))),
      cachedAtHigh_(static_cast<std::uint32_t>(static_cast<std::uint64_t>(cachedAt) >> 32)) {}

std::int64_t CachedAnswer::CachedAt() const {
  return static_cast<std::int64_t>(std::uint64_t{cachedAtHigh_} << 32 | cachedAtLow_);
}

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

std::span<const std::uint8_t> CachedAnswer::Answer() const {
  return {reinterpret_cast<const std::uint8_t*>(Bytes() + StoredKeySize()), size_};
}

AnswerCache::AnswerCache(const HashKey& hashKey) : hashKey_(hashKey) {}

// Entries are plain bytes in the blocks: nothing to end but the blocks themselves.
AnswerCache::~AnswerCache() = default;

AnswerCache::Locked AnswerCache::Lock() { return Locked(*this); }

CachedAnswer* AnswerCache::EntryAt(std::uint32_t place) const {
  const std::size_t block = ((place >> kOffsetBits) - firstBlockNumber_) & (kBlockNumbers - 1);
  return std::launder(reinterpret_cast<CachedAnswer*>(blocks_[block].bytes.get() +
                                                      std::size_t{place & kOffsetMask} * kUnit));
}

std::uint32_t AnswerCache::PlaceOf(std::size_t block, std::size_t offset) const {
  // An entry never starts in a block's last unit, so no place is the index's kNone.
  const auto number = static_cast<std::uint32_t>((firstBlockNumber_ + block) & (kBlockNumbers - 1));
  return (number << kOffsetBits) | static_cast<std::uint32_t>(offset / kUnit);
}

void AnswerCache::IndexNewest(std::string_view key, std::uint32_t place) {
  const std::uint32_t replaced = index_.Replace(
      SipHash13(hashKey_, key), [&](std::uint32_t held) { return EntryAt(held)->HasKey(key); },
      place);
  // The entry replaced can no longer be found: it gives up its place in the count now.
  if (replaced != RecordIndex::kNone) --count_;
}

void AnswerCache::Unindex(const CachedAnswer& entry, std::uint32_t place) {
  // The hash is not stored with the entry, which would cost 4 bytes an answer: an entry leaves
  // once, and its key is short. No slot with this place under the key's hash: a newer entry of
  // the same key is indexed instead, and stays findable.
  leavingKey_ = entry.Key();
  // Only an entry that can be found is indexed, and counted.
  if (index_.Erase(SipHash13(hashKey_, leavingKey_), place)) --count_;
}

bool AnswerCache::Findable(const CachedAnswer& entry, std::uint32_t place) const {
  const std::string key = entry.Key();
  return index_.Find(SipHash13(hashKey_, key), [&](std::uint32_t held) { return held == place; }) !=
         RecordIndex::kNone;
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
  --stored_;
  ++dropped_;
  bytes_ -= EntryBytes(entry.KeySize(), static_cast<std::size_t>(entry.Size()));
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

void AnswerCache::Trim() {
  while (stored_ > 0 && (count_ == 0 || OverLimits())) DropOldest();
}

bool AnswerCache::OverLimits() const {
  // Replaced entries wait for the trimming in storage, as many again as the count limit at
  // most, so that their memory stays in proportion to it.
  return static_cast<std::int64_t>(count_) > maxEntries_ ||
         static_cast<std::int64_t>(stored_) > std::int64_t{2} * maxEntries_ ||
         (maxBytes_ != 0 && static_cast<std::int64_t>(bytes_) > maxBytes_);
}

AnswerCache::Locked::Locked(AnswerCache& cache) : cache_(&cache), lock_(cache.mutex_) {}

CachedAnswer* AnswerCache::Locked::Find(std::string_view key) {
  const AnswerCache& c = *cache_;
  const std::uint32_t place = c.index_.Find(
      SipHash13(c.hashKey_, key), [&](std::uint32_t held) { return c.EntryAt(held)->HasKey(key); });
  return place == RecordIndex::kNone ? nullptr : c.EntryAt(place);
}

void AnswerCache::Locked::Add(std::string_view key, std::span<const std::uint8_t> answer,
                              std::int64_t cachedAt, std::uint32_t lifetime) {
  if (key.size() > kLongestKey || answer.size() > 0xFFFF) return;
  AnswerCache& c = *cache_;
  // An answer beyond the whole budget would only empty the cache and then leave itself.
  const std::size_t cost = EntryBytes(key.size(), answer.size());
  if (c.maxBytes_ < 0 || (c.maxBytes_ != 0 && static_cast<std::int64_t>(cost) > c.maxBytes_))
    return;
  const bool tailInAnswer = CacheKeyLayout::RestIsIn(key, answer);
  const std::size_t storedKey = tailInAnswer ? kStoredKeyPrefix : key.size();
  const std::size_t stored = StoredSize(storedKey, answer.size());
  c.MakeRoom(stored);
  Block& newest = c.blocks_.back();
  const std::size_t offset = newest.end;
  const auto keyField = static_cast<std::uint16_t>(key.size() | (tailInAnswer ? kTailInAnswer : 0));
  auto* entry = new (newest.bytes.get() + offset)
      CachedAnswer(keyField, static_cast<std::uint16_t>(answer.size()), cachedAt, lifetime);
  unsigned char* bytes = entry->Bytes();
  if (storedKey != 0) std::memcpy(bytes, key.data(), storedKey);
  if (!answer.empty()) std::memcpy(bytes + storedKey, answer.data(), answer.size());
  newest.end = offset + stored;
  ++c.count_;
  ++c.stored_;
  ++c.added_;
  c.bytes_ += cost;
  c.IndexNewest(key, c.PlaceOf(c.blocks_.size() - 1, offset));

  c.Trim();
  c.PublishSizes();
}

bool AnswerCache::Locked::Walk(WalkCursor& cursor, std::size_t limit,
                               const std::function<void(const CachedAnswer&)>& visit) {
  const AnswerCache& c = *cache_;
  if (!cursor.started_) {
    cursor.started_ = true;
    cursor.next_ = c.dropped_;
    cursor.end_ = c.added_;
  }
  // While the entry before the next one is held, so is the block it ended in; once it has left,
  // the walk goes on from the oldest entry held.
  std::size_t block = 0;
  std::size_t offset = c.oldestOffset_;
  if (cursor.next_ > c.dropped_) {
    block = (cursor.blockNumber_ - c.firstBlockNumber_) & (kBlockNumbers - 1);
    offset = cursor.offset_;
  } else {
    cursor.next_ = c.dropped_;
  }
  for (; limit > 0 && cursor.next_ < cursor.end_; --limit) {
    if (offset >= c.blocks_[block].end) {
      ++block;
      offset = 0;
    }
    const CachedAnswer& entry =
        *std::launder(reinterpret_cast<const CachedAnswer*>(c.blocks_[block].bytes.get() + offset));
    // A replaced entry is no longer found, so it is not visited.
    if (c.Findable(entry, c.PlaceOf(block, offset))) visit(entry);
    offset += entry.StoredBytes();
    ++cursor.next_;
  }
  cursor.blockNumber_ =
      static_cast<std::uint32_t>((c.firstBlockNumber_ + block) & (kBlockNumbers - 1));
  cursor.offset_ = offset;
  return cursor.next_ < cursor.end_;
}

void AnswerCache::Locked::RemoveOldest() {
  AnswerCache& c = *cache_;
  const std::size_t before = c.count_;
  while (c.stored_ > 0 && c.count_ == before) c.DropOldest();
  c.Trim();
  c.PublishSizes();
}

void AnswerCache::Locked::SetMaxEntries(std::int32_t limit) {
  cache_->maxEntries_ = limit;
  cache_->published_.maxEntries.store(limit, std::memory_order_relaxed);
}

std::int32_t AnswerCache::Locked::MaxEntries() const { return cache_->maxEntries_; }

void AnswerCache::Locked::SetMaxBytes(std::int64_t limit) {
  cache_->maxBytes_ = limit;
  cache_->published_.maxBytes.store(limit, std::memory_order_relaxed);
}

std::int64_t AnswerCache::Locked::MaxBytes() const { return cache_->maxBytes_; }

std::size_t AnswerCache::Locked::Count() const { return cache_->count_; }

std::size_t AnswerCache::Locked::Bytes() const { return cache_->bytes_; }

}  // namespace relay
