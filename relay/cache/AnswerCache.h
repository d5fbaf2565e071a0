#pragma once
// The answer cache: the answers the relay has already forwarded, looked up by the query's cache
// key so that a repeated query is answered without asking upstream again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/base/KeyedHash.h"
#include "relay/base/RecordIndex.h"

namespace relay {

/// One cached answer together with its key, stored back to back in the cache's storage.
///
/// A key ends in the query's question, and an answer that repeats the question holds the same
/// bytes but for case: then only the key's first bytes are stored, and the rest is read from the
/// answer. Whether it can be is checked byte for byte when the entry is made.
class alignas(4) CachedAnswer {
 public:
  CachedAnswer(const CachedAnswer&) = delete;
  CachedAnswer& operator=(const CachedAnswer&) = delete;

  /// The cache key of the queries this answer serves.
  std::string Key() const;
  /// Whether `key` is this entry's key, compared byte for byte.
  bool HasKey(std::string_view key) const;
  /// The answer's bytes; writable so a hit can be patched (the transaction ID) in place.
  std::span<std::uint8_t> Data();
  /// The answer's bytes, read-only.
  std::span<const std::uint8_t> Answer() const;
  /// The number of bytes in the answer.
  std::int32_t Size() const { return size_; }
  /// When the answer was cached, in the caller's milliseconds.
  std::int64_t CachedAt() const;
  /// How long the answer lives from then, in seconds, as the caller gave it.
  std::uint32_t Lifetime() const { return lifetime_; }

 private:
  friend class AnswerCache;

  /// Builds the header only; the stored key bytes and the answer bytes follow it.
  CachedAnswer(std::uint16_t keyField, std::uint16_t size, std::int64_t cachedAt,
               std::uint32_t lifetime);
  ~CachedAnswer() = default;

  /// The first byte after the header: the stored key bytes, then the answer.
  unsigned char* Bytes();
  /// The first byte after the header, read-only.
  const unsigned char* Bytes() const;
  /// The key's length.
  std::size_t KeySize() const;
  /// How many of the key's bytes are stored before the answer.
  std::size_t StoredKeySize() const;
  /// The bytes the entry takes in storage, header and padding included.
  std::size_t StoredBytes() const;

  std::uint16_t keyField_;  ///< the key's length; the top bit: its tail is the answer's question
  std::uint16_t size_;
  std::uint32_t lifetime_;
  // The time it was cached in two halves, so that the header keeps the alignment of 4 that
  // entries are packed by.
  std::uint32_t cachedAtLow_;
  std::uint32_t cachedAtHigh_;
};

/// The cache: entries in insertion order, trimmed oldest first to a count limit and a byte
/// budget, with an index from key to the newest entry of that key. All access goes through
/// Lock().
///
/// An entry that a newer one of its key replaces can no longer be found, so it gives up its
/// place in the count at once: short-lived names asked again and again do not crowd out the
/// others. Its bytes stay where they lie until the trimming reaches them, so they count against
/// the byte budget until then, and the cache's memory stays within it; and storage holds no
/// more entries, replaced ones included, than twice the count limit.
///
/// Entries lie back to back in blocks of 1 MiB, oldest first, since they leave in the order
/// they came; a block is given back once its last entry leaves. The index is 8 bytes a slot:
/// the key's hash and the entry's place. An entry holds a 16-byte header (sizes, the time it
/// was cached and its lifetime), the answer and, as a
/// rule, two bytes of its key (see CachedAnswer). So an answer costs little more than its bytes.
///
/// The byte budget counts each entry as EntryBytes: its answer, its whole key and
/// kEntryOverhead, which covers the entry's header (16 bytes) and alignment (at most 3) and its
/// share of the index (the index is kept at least an eighth full, so at most 8 slots of 8
/// bytes an entry). So the entries and the index together never take more than the budget;
/// the blocks add what is left unused at their ends (less than one entry each: with keys of
/// queries, which are at most 8,192 bytes, under 8 % of what they hold), the oldest block's
/// part already given up, the newest block's part not yet filled and the block kept back.
class AnswerCache {
 public:
  /// What an entry costs the byte budget besides its answer and its key.
  static constexpr std::size_t kEntryOverhead = 84;
  /// The byte budget unless changed: 64 MiB.
  static constexpr std::int64_t kDefaultMaxBytes = std::int64_t{64} << 20;

  /// What an entry of an answer of `answerBytes` under a key of `keyBytes` costs the budget.
  static constexpr std::size_t EntryBytes(std::size_t keyBytes, std::size_t answerBytes) {
    return answerBytes + keyBytes + kEntryOverhead;
  }

  /// What the cache holds, as it held it after its last change: for readers on other threads,
  /// which must not hold up the relay thread by taking the lock.
  struct Sizes {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::int32_t maxEntries = 0;
    std::int64_t maxBytes = 0;
  };
  /// The sizes, without the lock; each figure is whole, but two may be of changes apart.
  Sizes PublishedSizes() const {
    return {published_.count.load(std::memory_order_relaxed),
            published_.bytes.load(std::memory_order_relaxed),
            published_.maxEntries.load(std::memory_order_relaxed),
            published_.maxBytes.load(std::memory_order_relaxed)};
  }

  /// Where a walk over the entries taken in slices (Locked::Walk) stands between its slices,
  /// while the lock is let go and the cache changes: each slice goes on after the last entry the
  /// one before visited, or from the oldest entry when that one has left since.
  class WalkCursor {
   private:
    friend class AnswerCache;
    bool started_ = false;
    std::uint64_t next_ = 0;  ///< the number of the next entry to visit, counted from the first Add
    std::uint64_t end_ = 0;   ///< the number the newest entry at the walk's start ends at
    std::uint32_t blockNumber_ = 0;  ///< where the entry next_ - 1 ended: its block's number
    std::size_t offset_ = 0;         ///< and the offset in that block
  };

  /// Access to the cache while holding its lock; the lock is released when this is destroyed.
  /// Entries returned by Find stay valid only as long as the lock is held.
  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    /// The newest entry for this cache key (compared byte for byte), or nullptr.
    CachedAnswer* Find(std::string_view key);
    /// Appends an answer (0 to 65,535 bytes, under a key of at most 32,767 bytes: others are
    /// not kept) as the newest entry, replacing the entry of its key if there is one, then
    /// drops the oldest entries until the count is within MaxEntries (a limit of 0 or less
    /// keeps none) and the entries' EntryBytes, replaced ones included, within MaxBytes. An
    /// entry that alone costs more than MaxBytes is not kept, and then nothing leaves for it.
    /// `cachedAt` (milliseconds on the caller's clock) and `lifetime` (seconds) are kept with
    /// the entry for the caller to read back; the cache does not judge them.
    void Add(std::string_view key, std::span<const std::uint8_t> answer, std::int64_t cachedAt = 0,
             std::uint32_t lifetime = UINT32_MAX);
    /// Visits up to `limit` entries, oldest first, from where `cursor` stands (a new cursor: the
    /// oldest entry), passing each to `visit`. The walk covers the entries held at its first
    /// slice that are still held when it comes to them, in their order, once each; entries
    /// added later, and those a newer one of their key replaced, are not visited. True while
    /// entries are left to visit.
    bool Walk(WalkCursor& cursor, std::size_t limit,
              const std::function<void(const CachedAnswer&)>& visit);
    /// Destroys the oldest entry that can be found, and the replaced ones before it; does
    /// nothing when the cache is empty.
    void RemoveOldest();
    /// Changes the count limit; the cache is trimmed to it at the next Add.
    void SetMaxEntries(std::int32_t limit);
    /// The count limit (10 unless changed).
    std::int32_t MaxEntries() const;
    /// Changes the byte budget: 0 is no byte limit, below 0 keeps none. The cache is trimmed
    /// to it at the next Add.
    void SetMaxBytes(std::int64_t limit);
    /// The byte budget (kDefaultMaxBytes unless changed).
    std::int64_t MaxBytes() const;
    /// The number of entries that can be found (replaced ones are not counted).
    std::size_t Count() const;
    /// What the entries held cost the byte budget: the sum of their EntryBytes, replaced ones
    /// included until they leave.
    std::size_t Bytes() const;

   private:
    friend class AnswerCache;
    /// Takes the lock of `cache`.
    explicit Locked(AnswerCache& cache);

    AnswerCache* cache_;
    std::unique_lock<std::mutex> lock_;
  };

  /// An empty cache whose index hashes under `hashKey` (a secret drawn from the system).
  explicit AnswerCache(const HashKey& hashKey = RandomHashKey());
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  /// Waits for and takes the cache lock.
  Locked Lock();

 private:
  /// A block of storage and where its entries end.
  struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t end = 0;
  };

  /// The entry at `place`.
  CachedAnswer* EntryAt(std::uint32_t place) const;
  /// The place of the entry at `offset` in blocks_[block].
  std::uint32_t PlaceOf(std::size_t block, std::size_t offset) const;
  /// Points the index at the entry at `place` as the newest of its key.
  void IndexNewest(std::string_view key, std::uint32_t place);
  /// Whether `entry`, at `place`, is the one its key finds: not replaced by a newer one.
  bool Findable(const CachedAnswer& entry, std::uint32_t place) const;
  /// Drops the entry at `place` from the index unless a newer entry of its key is indexed.
  void Unindex(const CachedAnswer& entry, std::uint32_t place);
  /// Room for `bytes` more at the end of the newest block, opening a block when needed.
  void MakeRoom(std::size_t bytes);
  /// Drops the oldest entry, found or replaced; the storage must hold one.
  void DropOldest();
  /// Drops the oldest entries while the cache is over its limits, and every replaced entry left
  /// once no entry can be found.
  void Trim();
  /// Whether the entries are over the count limit or the byte budget.
  bool OverLimits() const;

  std::mutex mutex_;
  HashKey hashKey_;
  std::deque<Block> blocks_;            ///< oldest first; entries from oldestOffset_ of the first
  std::uint32_t firstBlockNumber_ = 0;  ///< the number (modulo kBlockNumbers) of blocks_[0]
  std::size_t oldestOffset_ = 0;
  std::unique_ptr<unsigned char[]> spare_;  ///< a block kept back, so a cache at its limit
                                            ///< does not allocate at every block boundary
  std::size_t count_ = 0;                   ///< the entries that can be found
  std::size_t stored_ = 0;                  ///< the entries in storage, replaced ones included
  std::size_t bytes_ = 0;                   ///< the EntryBytes of the entries in storage
  std::uint64_t added_ = 0;    ///< the entries ever added, so an entry's number is its order
  std::uint64_t dropped_ = 0;  ///< the entries ever dropped: the oldest held is number dropped_
  std::int32_t maxEntries_ = 10;
  std::int64_t maxBytes_ = kDefaultMaxBytes;
  RecordIndex index_;       ///< from a key's hash to the place of its newest entry
  std::string leavingKey_;  ///< the key of an entry that leaves, rebuilt to find its slot
  /// The figures of PublishedSizes, stored at every change under the lock.
  struct {
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::int32_t> maxEntries{10};
    std::atomic<std::int64_t> maxBytes{kDefaultMaxBytes};
  } published_;
  void PublishSizes() {
    published_.count.store(count_, std::memory_order_relaxed);
    published_.bytes.store(bytes_, std::memory_order_relaxed);
  }
};

}  // namespace relay
