#pragma once
// A table of fixed size with one record for each client, the least recently used of which
// makes room for a new client when it is full.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "relay/admission/ClientKey.h"
#include "relay/base/KeyedHash.h"
#include "relay/base/RecordIndex.h"

namespace relay {

/// Records of `Value` for up to `capacity` clients, found through a keyed hash of the client,
/// so that no sender can choose addresses whose lookups are slow, and linked from the most to
/// the least recently used. Everything is made at construction: nothing allocates afterwards,
/// whatever the clients.
template <typename Value>
class ClientTable {
 public:
  static constexpr std::uint32_t kNone = RecordIndex::kNone;

  ClientTable(std::size_t capacity, const HashKey& hashKey)
      : hashKey_(hashKey), records_(capacity), index_(SlotsFor(capacity)) {
    for (std::uint32_t r = static_cast<std::uint32_t>(capacity); r-- > 0;) {
      records_[r].older = free_;
      free_ = r;
    }
  }

  /// The record of `client`, or kNone.
  std::uint32_t Find(const ClientKey& client) const { return Find(client, HashOf(client)); }

  /// The record of `client`, which becomes the most recently used. When there was none, one is
  /// made with a Value of its own (`added` says so): a free one, or, when the table is full,
  /// the least recently used, whose client is forgotten.
  std::uint32_t Use(const ClientKey& client, bool& added) {
    const std::uint64_t hash = HashOf(client);
    std::uint32_t r = Find(client, hash);
    added = r == kNone;
    if (added) {
      if (free_ == kNone) Remove(oldest_);
      r = free_;
      free_ = records_[r].older;
      Record& record = records_[r];
      record.client = client;
      record.hash = hash;
      record.value = Value{};
      index_.Insert(hash, r);
      ++count_;
    } else {
      Unlink(r);
    }
    PushNewest(r);
    return r;
  }

  /// The value of record `r`, which must be in use.
  Value& At(std::uint32_t r) { return records_[r].value; }
  const Value& At(std::uint32_t r) const { return records_[r].value; }

  /// Forgets record `r`, which must be in use.
  void Remove(std::uint32_t r) {
    Record& record = records_[r];
    index_.Erase(record.hash, r);
    Unlink(r);
    record.older = free_;
    free_ = r;
    --count_;
  }

  /// The number of clients held.
  std::size_t Count() const { return count_; }
  /// The most clients it holds.
  std::size_t Capacity() const { return records_.size(); }

 private:
  struct Record {
    ClientKey client;
    std::uint64_t hash = 0;
    std::uint32_t older = kNone;  ///< also the free list's link
    std::uint32_t newer = kNone;
    Value value{};
  };

  // Kept at most half full, as the index keeps itself, so that it never resizes.
  static std::size_t SlotsFor(std::size_t capacity) {
    std::size_t slots = 16;
    while (slots < 2 * capacity) slots *= 2;
    return slots;
  }

  std::uint64_t HashOf(const ClientKey& client) const {
    const std::array<std::uint8_t, 20> hashed = client.HashedBytes();
    return SipHash13(hashKey_, std::span<const std::uint8_t>(hashed));
  }

  std::uint32_t Find(const ClientKey& client, std::uint64_t hash) const {
    return index_.Find(hash, [&](std::uint32_t r) { return records_[r].client == client; });
  }

  void Unlink(std::uint32_t r) {
    Record& record = records_[r];
    if (record.older != kNone) {
      records_[record.older].newer = record.newer;
    } else {
      oldest_ = record.newer;
    }
    if (record.newer != kNone) {
      records_[record.newer].older = record.older;
    } else {
      newest_ = record.older;
    }
    record.older = record.newer = kNone;
  }

  void PushNewest(std::uint32_t r) {
    Record& record = records_[r];
    record.older = newest_;
    record.newer = kNone;
    if (newest_ != kNone) {
      records_[newest_].newer = r;
    } else {
      oldest_ = r;
    }
    newest_ = r;
  }

  HashKey hashKey_;
  std::vector<Record> records_;
  RecordIndex index_;
  std::uint32_t free_ = kNone;
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
  std::size_t count_ = 0;
};

}  // namespace relay
