#pragma once
// Records of fixed number, made once, handed out and taken back through a free list, and linked
// into doubly linked lists by their numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "relay/base/TypedIndex.h"

namespace relay {

/// The two ends of one list of a LinkedSlab's records; empty by default. It lives wherever its
/// owner wants it (in another record, say), while the links live in the slab.
template <typename Number>
struct SlabList {
  Number first;
  Number last;
  bool Empty() const { return first.IsNone(); }
};

/// `capacity` records of `Value`, made at construction, addressed by `Number` (a TypedIndex).
/// Each record in use can stand in `kLists` lists at once, one of each kind (0 to kLists - 1),
/// by links of its own: pushing to either end and unlinking from anywhere are O(1). Nothing
/// allocates after construction.
///
/// A record taken keeps the Value a record freed left in it, so that its buffers stay warm; the
/// taker sets what it needs. Records are handed out lowest number first from a fresh slab, and
/// the record freed last is the next one taken.
template <typename Value, typename Number, std::size_t kLists>
class LinkedSlab {
 public:
  explicit LinkedSlab(std::size_t capacity) : records_(capacity) {
    for (auto r = static_cast<std::uint32_t>(capacity); r-- > 0;) {
      records_[r].links[0].next = free_;
      free_ = Number(r);
    }
  }

  std::size_t Capacity() const { return records_.size(); }
  /// How many records are in use.
  std::size_t Count() const { return count_; }
  /// Whether every record is in use.
  bool Full() const { return free_.IsNone(); }

  /// Takes a free record, which is in no list; the slab must not be full.
  Number Take() {
    const Number r = free_;
    Record& record = records_[r.Value()];
    free_ = record.links[0].next;
    record.links = {};
    ++count_;
    return r;
  }
  /// Frees record `r`, which must be in use and in no list.
  void Give(Number r) {
    Record& record = records_[r.Value()];
    record.links[0] = {Number(), free_};
    free_ = r;
    --count_;
  }

  Value& operator[](Number r) { return records_[r.Value()].value; }
  const Value& operator[](Number r) const { return records_[r.Value()].value; }

  /// The record after `r` in its list of kind `list`, or none when it is the last.
  Number Next(std::size_t list, Number r) const { return records_[r.Value()].links[list].next; }
  Number Prev(std::size_t list, Number r) const { return records_[r.Value()].links[list].prev; }

  /// Links record `r`, which is in no list of kind `list`, at the end of `ends`.
  void PushBack(std::size_t list, SlabList<Number>& ends, Number r) {
    records_[r.Value()].links[list] = {ends.last, Number()};
    if (ends.last.IsNone()) {
      ends.first = r;
    } else {
      records_[ends.last.Value()].links[list].next = r;
    }
    ends.last = r;
  }
  /// Links record `r`, which is in no list of kind `list`, at the front of `ends`.
  void PushFront(std::size_t list, SlabList<Number>& ends, Number r) {
    records_[r.Value()].links[list] = {Number(), ends.first};
    if (ends.first.IsNone()) {
      ends.last = r;
    } else {
      records_[ends.first.Value()].links[list].prev = r;
    }
    ends.first = r;
  }
  /// Takes record `r` out of `ends`, its list of kind `list`, wherever in it it stands.
  void Unlink(std::size_t list, SlabList<Number>& ends, Number r) {
    Links& links = records_[r.Value()].links[list];
    if (links.prev.IsNone()) {
      ends.first = links.next;
    } else {
      records_[links.prev.Value()].links[list].next = links.next;
    }
    if (links.next.IsNone()) {
      ends.last = links.prev;
    } else {
      records_[links.next.Value()].links[list].prev = links.prev;
    }
    links = {};
  }

  /// Calls `visit(value)` for every record, in use or free, in order of number.
  template <typename Visit>
  void ForEachRecord(Visit&& visit) const {
    for (const Record& record : records_) visit(record.value);
  }

 private:
  struct Links {
    Number prev;
    Number next;  ///< of a free record: the next free one
  };
  struct Record {
    Value value{};
    // A free record is in no list, so its first links hold the free list.
    std::array<Links, (kLists > 0 ? kLists : 1)> links{};
  };

  std::vector<Record> records_;
  Number free_;
  std::size_t count_ = 0;
};

}  // namespace relay
