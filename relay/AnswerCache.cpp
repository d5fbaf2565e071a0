#include "relay/AnswerCache.h"

#include <cstring>
#include <new>
#include <utility>

namespace relay {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::size_t kMinSlots = 16;

// Upper-cases the bytes 'a' to 'z' in eight bytes at once; every other byte, including those
// of 128 and above, is left as it is. No byte can carry into its neighbour: each sum stays
// below 0x100 because the high bit is masked off first.
std::uint64_t Upper8(std::uint64_t x) {
  const std::uint64_t high = x & (0x80 * kOnes);
  const std::uint64_t low7 = x & (0x7F * kOnes);
  const std::uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;
  const std::uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * kOnes;
  const std::uint64_t lower = atLeastA & ~aboveZ & ~high & (0x80 * kOnes);
  return x - (lower >> 2);
}

unsigned char UpperByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - ('a' - 'A')) : b;
}

// Loads up to eight bytes, zero-padded; the key length is hashed separately, so the padding
// cannot make two different names alike.
std::uint64_t Load(const void* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 32);
}

// Hashes the upper-cased name without building it, so a lookup never allocates.
std::uint64_t HashKey(std::string_view name, QuestionKind kind) {
  std::uint64_t h = Mix(name.size(), (std::uint64_t{kind.present} << 32) |
                                         (std::uint64_t{kind.type} << 16) | kind.klass);
  const char* p = name.data();
  std::size_t n = name.size();
  for (; n >= 8; p += 8, n -= 8) h = Mix(h, Upper8(Load(p, 8)));
  if (n > 0) h = Mix(h, Upper8(Load(p, n)));
  // The index uses the low bits; fold the high ones down (splitmix64 finaliser).
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  return h ^ (h >> 31);
}

// `stored` is already upper-cased; `name` is compared as if it were.
bool EqualsUpper(const unsigned char* stored, std::string_view name) {
  const char* p = name.data();
  std::size_t n = name.size();
  for (; n >= 8; p += 8, stored += 8, n -= 8) {
    if (Upper8(Load(p, 8)) != Load(stored, 8)) return false;
  }
  return n == 0 || Upper8(Load(p, n)) == Load(stored, n);
}

}  // namespace

unsigned char* CachedAnswer::Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }

const unsigned char* CachedAnswer::Bytes() const {
  return reinterpret_cast<const unsigned char*>(this + 1);
}

std::string_view CachedAnswer::Name() const {
  return {reinterpret_cast<const char*>(Bytes()), nameSize_};
}

std::span<std::uint8_t> CachedAnswer::Data() {
  return {reinterpret_cast<std::uint8_t*>(Bytes() + nameSize_), static_cast<std::size_t>(size_)};
}

void AnswerCache::Destroy(CachedAnswer* entry) {
  entry->~CachedAnswer();
  ::operator delete(static_cast<void*>(entry));
}

AnswerCache::AnswerCache() : slots_(kMinSlots) {}

AnswerCache::~AnswerCache() {
  while (oldest_ != nullptr) Destroy(std::exchange(oldest_, oldest_->next_));
}

AnswerCache::Locked AnswerCache::Lock() { return Locked(*this); }

std::size_t AnswerCache::FindSlot(std::uint64_t hash, std::string_view name, QuestionKind kind) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const Slot& slot = slots_[pos];
    if (slot.entry == nullptr) return pos;
    const CachedAnswer& e = *slot.entry;
    if (slot.hash == hash && e.kind_ == kind && e.nameSize_ == name.size() &&
        EqualsUpper(e.Bytes(), name)) {
      return pos;
    }
  }
}

void AnswerCache::IndexNewest(CachedAnswer* entry) {
  // Kept at most half full so probe runs stay short.
  if ((indexed_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
  Slot& slot = slots_[FindSlot(entry->hash_, entry->Name(), entry->kind_)];
  if (slot.entry == nullptr) {
    slot.hash = entry->hash_;
    ++indexed_;
  }
  slot.entry = entry;
}

void AnswerCache::Unindex(CachedAnswer* entry) {
  const std::size_t pos = FindSlot(entry->hash_, entry->Name(), entry->kind_);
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

CachedAnswer* AnswerCache::Locked::Find(std::string_view name, QuestionKind kind) {
  AnswerCache& c = *cache_;
  return c.slots_[c.FindSlot(HashKey(name, kind), name, kind)].entry;
}

void AnswerCache::Locked::Add(std::string_view name, QuestionKind kind,
                         std::span<const std::uint8_t> answer) {
  AnswerCache& c = *cache_;
  // Header, upper-cased name and answer share one block.
  void* block = ::operator new(sizeof(CachedAnswer) + name.size() + answer.size());
  auto* entry = new (block)
      CachedAnswer(HashKey(name, kind), kind, name.size(), static_cast<std::int32_t>(answer.size()));
  unsigned char* bytes = entry->Bytes();
  for (std::size_t i = 0; i < name.size(); ++i) bytes[i] = UpperByte(name[i]);
  if (!answer.empty()) std::memcpy(bytes + name.size(), answer.data(), answer.size());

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
