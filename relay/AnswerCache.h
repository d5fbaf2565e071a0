#pragma once
// The answer cache: the answers the relay has already forwarded, looked up by the query's cache
// key so that a repeated query is answered without asking upstream again.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "relay/KeyedHash.h"

namespace relay {

/// One cached answer together with its key; lives in a single allocation owned by the cache.
class CachedAnswer {
 public:
  CachedAnswer(const CachedAnswer&) = delete;
  CachedAnswer& operator=(const CachedAnswer&) = delete;

  /// The cache key of the queries this answer serves.
  std::string_view Key() const;
  /// The answer's bytes; writable so a hit can be patched (the transaction ID) in place.
  std::span<std::uint8_t> Data();
  /// The number of bytes in the answer.
  std::int32_t Size() const { return size_; }

 private:
  friend class AnswerCache;

  /// Builds the header only; the key and answer bytes follow it in the same block.
  CachedAnswer(std::uint64_t hash, std::size_t keySize, std::int32_t size)
      : hash_(hash), keySize_(keySize), size_(size) {}
  ~CachedAnswer() = default;

  /// The first byte after the header: the key, then the answer.
  unsigned char* Bytes();
  /// The first byte after the header, read-only.
  const unsigned char* Bytes() const;

  CachedAnswer* next_ = nullptr;  ///< the next newer entry in insertion order
  std::uint64_t hash_;            ///< hash of the key, kept for the index
  std::size_t keySize_;
  std::int32_t size_;
};

/// The cache: entries in insertion order, trimmed oldest first to a count limit, with an
/// index from key to the newest entry of that key. All access goes through Lock().
class AnswerCache {
 public:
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
    /// Appends an answer (0 to 65,535 bytes) as the newest entry, then drops the oldest
    /// entries until the count is within MaxEntries (a limit of 0 or less keeps none).
    void Add(std::string_view key, std::span<const std::uint8_t> answer);
    /// Destroys the oldest entry; does nothing when the cache is empty.
    void RemoveOldest();
    /// Changes the count limit; the cache is trimmed to it at the next Add.
    void SetMaxEntries(std::int32_t limit);
    /// The count limit (10 unless changed).
    std::int32_t MaxEntries() const;
    /// The number of entries held.
    std::size_t Count() const;

   private:
    friend class AnswerCache;
    /// Takes the lock of `cache`.
    explicit Locked(AnswerCache& cache);

    AnswerCache* cache_;
    std::unique_lock<std::mutex> lock_;
  };

  /// An empty cache whose index hashes under `hashKey` (a secret drawn from the system).
  explicit AnswerCache(const HashKey& hashKey = RandomHashKey());
  /// Destroys all entries still held.
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  /// Waits for and takes the cache lock.
  Locked Lock();

 private:
  /// One index position: an entry and its key hash, or empty when entry is nullptr.
  struct Slot {
    std::uint64_t hash = 0;
    CachedAnswer* entry = nullptr;
  };

  /// The position of the slot holding `key`, or of the empty slot where it would go.
  std::size_t FindSlot(std::uint64_t hash, std::string_view key);
  /// Points the index at `entry` as the newest of its key.
  void IndexNewest(CachedAnswer* entry);
  /// Drops `entry` from the index unless a newer entry of the same key is indexed instead.
  void Unindex(CachedAnswer* entry);
  /// Empties slot `pos`, moving later slots of its probe run back so no gaps remain.
  void EraseSlot(std::size_t pos);
  /// Rebuilds the index with `capacity` slots (a power of two).
  void Rehash(std::size_t capacity);
  /// Unlinks and destroys the oldest entry; the cache must not be empty.
  void DropOldest();
  /// Ends the life of `entry` and frees its block.
  static void Destroy(CachedAnswer* entry);

  std::mutex mutex_;
  HashKey hashKey_;
  CachedAnswer* oldest_ = nullptr;
  CachedAnswer* newest_ = nullptr;
  std::size_t count_ = 0;
  std::int32_t maxEntries_ = 10;
  std::vector<Slot> slots_;  ///< open addressing, linear probing, size a power of two
  std::size_t indexed_ = 0;  ///< occupied slots: one per distinct key held
};

}  // namespace relay
