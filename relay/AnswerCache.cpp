#include "relay/AnswerCache.h"

#include <cstring>
#include <new>
#include <utility>

namespace relay {

namespace {

constexpr std::size_t kMinSlots = 16;

}  // namespace

unsigned char* CachedAnswer::Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }

const unsigned char* CachedAnswer::Bytes() const {
  return reinterpret_cast<const unsigned char*>(this + 1);
}

std::string_view CachedAnswer::Key() const {
  return {reinterpret_cast<const char*>(Bytes()), keySize_};
}

std::span<std::uint8_t> CachedAnswer::Data() {
  return {reinterpret_cast<std::uint8_t*>(Bytes() + keySize_), static_cast<std::size_t>(size_)};
}

void AnswerCache::Destroy(CachedAnswer* entry) {
  entry->~CachedAnswer();
  ::operator delete(static_cast<void*>(entry));
}

AnswerCache::AnswerCache(const HashKey& hashKey) : hashKey_(hashKey), slots_(kMinSlots) {}

AnswerCache::~AnswerCache() {
  while (oldest_ != nullptr) Destroy(std::exchange(oldest_, oldest_->next_));
}

AnswerCache::Locked AnswerCache::Lock() { return Locked(*this); }

std::size_t AnswerCache::FindSlot(std::uint64_t hash, std::string_view key) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const Slot& slot = slots_[pos];
    if (slot.entry == nullptr) return pos;
    if (slot.hash == hash && slot.entry->Key() == key) return pos;
  }
}

void AnswerCache::IndexNewest(CachedAnswer* entry) {
  // Kept at most half full so probe runs stay short.
  if ((indexed_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
  Slot& slot = slots_[FindSlot(entry->hash_, entry->Key())];
  if (slot.entry == nullptr) {
    slot.hash = entry->hash_;
    ++indexed_;
  }
  slot.entry = entry;
}

void AnswerCache::Unindex(CachedAnswer* entry) {
  const std::size_t pos = FindSlot(entry->hash_, entry->Key());
  // A different entry in the slot is a newer one of the same key: it stays findable.
  if (slots_[pos].entry != entry) return;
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
  for (std::size_t next = (pos + 1) & mask; slots_[next].entry != nullptr;
       next = (next + 1) & mask) {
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
    if (slot.entry == nullptr) continue;
    std::size_t pos = slot.hash & mask;
    while (fresh[pos].entry != nullptr) pos = (pos + 1) & mask;
    fresh[pos] = slot;
  }
  slots_.swap(fresh);
}

void AnswerCache::DropOldest() {
  CachedAnswer* entry = oldest_;
  oldest_ = entry->next_;
  if (oldest_ == nullptr) newest_ = nullptr;
  --count_;
  Unindex(entry);
  Destroy(entry);
}

AnswerCache::Locked::Locked(AnswerCache& cache) : cache_(&cache), lock_(cache.mutex_) {}

CachedAnswer* AnswerCache::Locked::Find(std::string_view key) {
  AnswerCache& c = *cache_;
  return c.slots_[c.FindSlot(SipHash13(c.hashKey_, key), key)].entry;
}

void AnswerCache::Locked::Add(std::string_view key, std::span<const std::uint8_t> answer) {
  AnswerCache& c = *cache_;
  // Header, key and answer share one block.
  void* block = ::operator new(sizeof(CachedAnswer) + key.size() + answer.size());
  auto* entry = new (block) CachedAnswer(SipHash13(c.hashKey_, key), key.size(),
                                         static_cast<std::int32_t>(answer.size()));
  unsigned char* bytes = entry->Bytes();
  if (!key.empty()) std::memcpy(bytes, key.data(), key.size());
  if (!answer.empty()) std::memcpy(bytes + key.size(), answer.data(), answer.size());

  if (c.newest_ != nullptr) {
    c.newest_->next_ = entry;
  } else {
    c.oldest_ = entry;
  }
  c.newest_ = entry;
  ++c.count_;
  c.IndexNewest(entry);

  while (c.oldest_ != nullptr && static_cast<std::int64_t>(c.count_) > c.maxEntries_) {
    c.DropOldest();
  }
}

void AnswerCache::Locked::RemoveOldest() {
  if (cache_->oldest_ != nullptr) cache_->DropOldest();
}

void AnswerCache::Locked::SetMaxEntries(std::int32_t limit) { cache_->maxEntries_ = limit; }

std::int32_t AnswerCache::Locked::MaxEntries() const { return cache_->maxEntries_; }

std::size_t AnswerCache::Locked::Count() const { return cache_->count_; }

}  // namespace relay
