#pragma once
// A table of fixed size with one record for each client, the least recently used of which
// makes room for a new client when it is full.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "relay/admission/ClientKey.h"
#include "relay/base/KeyedHash.h"
#include "relay/base/LinkedSlab.h"
#include "relay/base/RecordIndex.h"
#include "relay/base/TypedIndex.h"

namespace relay {

/// Records of `Value` for up to `capacity` clients, found through a keyed hash of the client,
/// so that no sender can choose addresses whose lookups are slow, and linked from the least to
/// the most recently used. Its owner may link the records in use into `kOwnLists` lists of its
/// own kinds as well, numbered from 1. Everything is made at construction: nothing allocates
/// afterwards, whatever the clients.
template <typename Value, std::size_t kOwnLists = 0>
class ClientTable {
 public:
  using Number = TypedIndex<ClientTable>;

  ClientTable(std::size_t capacity, const HashKey& hashKey)
      : hashKey_(hashKey), records_(capacity), index_(SlotsFor(capacity)) {}

  /// The record of `client`, or none.
  Number Find(const ClientKey& client) const { return Find(client, HashOf(client)); }

  /// The record of `client`, which becomes the most recently used. When there was none, one is
  /// made with a Value of its own (`added` says so): a free one, or, when the table is full,
  /// the least recently used, whose client is forgotten.
  Number Use(const ClientKey& client, bool& added) {
    const std::uint64_t hash = HashOf(client);
    Number r = Find(client, hash);
    added = r.IsNone();
    if (added) {
      if (records_.Full()) Remove(byUse_.first);
      r = records_.Take();
      Record& record = records_[r];
      record.client = client;
      record.hash = hash;
      record.value = Value{};
      index_.Insert(hash, r.Value());
    } else {
      records_.Unlink(kByUse, byUse_, r);
    }
    records_.PushBack(kByUse, byUse_, r);
    return r;
  }

  /// The value of record `r`, which must be in use.
  Value& At(Number r) { return records_[r].value; }
  const Value& At(Number r) const { return records_[r].value; }

  /// Forgets record `r`, which must be in use and in none of its owner's lists.
  void Remove(Number r) {
    index_.Erase(records_[r].hash, r.Value());
    records_.Unlink(kByUse, byUse_, r);
    records_.Give(r);
  }

  /// Links record `r`, in use, at the front of `ends`, a list of the owner's kind `list`
  /// (from 1), or takes it out of it.
  void PushFront(std::size_t list, SlabList<Number>& ends, Number r) {
    records_.PushFront(list, ends, r);
  }
  void Unlink(std::size_t list, SlabList<Number>& ends, Number r) {
    records_.Unlink(list, ends, r);
  }

  /// The number of clients held.
  std::size_t Count() const { return records_.Count(); }
  /// The most clients it holds.
  std::size_t Capacity() const { return records_.Capacity(); }

 private:
  struct Record {
    ClientKey client;
    std::uint64_t hash = 0;
    Value value{};
  };
  static constexpr std::size_t kByUse = 0;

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

  Number Find(const ClientKey& client, std::uint64_t hash) const {
    return Number(
        index_.Find(hash, [&](std::uint32_t r) { return records_[Number(r)].client == client; }));
  }

  HashKey hashKey_;
  LinkedSlab<Record, Number, 1 + kOwnLists> records_;
  RecordIndex index_;
  SlabList<Number> byUse_;  ///< least recently used first
};

}  // namespace relay
