#pragma once
// The queries forwarded upstream whose answers have not come back yet.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Udp.h"
#include "relay/AnswerCache.h"

namespace relay {

/// The relay's monotonic clock.
using RelayClock = std::chrono::steady_clock;

/// One forwarded query: what its answer must repeat, where it went and when it times out.
struct PendingQuery {
  bool active = false;
  RelayClock::time_point deadline{};
  platform::Ipv4Endpoint target;     ///< where the query was sent; the answer comes from here
  std::uint8_t idSize = 0;           ///< 2, or less for a datagram too short for an ID
  std::array<std::uint8_t, 2> id{};  ///< the transaction ID
  QuestionKind kind;
  std::string name;  ///< as the query spelled it
  std::uint64_t hash = 0;
};

/// A fixed ring of pending queries in the order they were sent, so that the oldest deadline is
/// always at its head, with an open-addressing index from (ID, question) to ring slot.
class PendingQueries {
 public:
  /// How many queries can be pending at once.
  static constexpr std::size_t kCapacity = 16384;

  PendingQueries();

  /// Records a query sent to `target` at `deadline` - 1 s; false when the ring is full.
  bool Add(RelayClock::time_point deadline, const platform::Ipv4Endpoint& target,
           std::span<const std::uint8_t> id, QuestionKind kind, std::string_view name);

  /// Calls `complete(query)` for every pending query that an answer from `from` with this ID
  /// and question completes (name compared without ASCII case), then forgets them. Returns how
  /// many there were.
  template <typename Complete>
  std::size_t CompleteMatching(const platform::Ipv4Endpoint& from, std::span<const std::uint8_t> id,
                               QuestionKind kind, std::string_view name, Complete&& complete) {
    CollectMatching(from, id, kind, name);
    for (std::uint16_t slot : matches_) complete(static_cast<const PendingQuery&>(ring_[slot]));
    for (std::uint16_t slot : matches_) Forget(slot);
    return matches_.size();
  }

  /// Calls `expire(query)` for every pending query whose deadline is not after `now`, oldest
  /// first, and forgets it.
  template <typename Expire>
  void ExpireDue(RelayClock::time_point now, Expire&& expire) {
    for (DropCompletedHead(); size_ > 0; DropCompletedHead()) {
      PendingQuery& oldest = ring_[head_];
      if (oldest.deadline > now) break;
      expire(static_cast<const PendingQuery&>(oldest));
      Forget(static_cast<std::uint16_t>(head_));
    }
  }

  /// The earliest deadline of a pending query, or none when nothing is pending.
  bool NextDeadline(RelayClock::time_point& deadline);

  /// Whether the ring has no room for one more query.
  bool Full() {
    DropCompletedHead();
    return size_ == kCapacity;
  }

  /// The number of queries still pending.
  std::size_t Count() const { return active_; }

 private:
  static constexpr std::size_t kIndexSize = kCapacity * 2;

  void CollectMatching(const platform::Ipv4Endpoint& from, std::span<const std::uint8_t> id,
                       QuestionKind kind, std::string_view name);
  void Forget(std::uint16_t slot);
  void DropCompletedHead();
  std::size_t IndexPositionOf(std::uint16_t slot) const;
  void EraseIndexPosition(std::size_t pos);

  std::vector<PendingQuery> ring_;
  std::vector<std::uint16_t> index_;    ///< ring slot + 1, or 0 when empty
  std::vector<std::uint16_t> matches_;  ///< scratch for CompleteMatching, never reallocated
  std::size_t head_ = 0;                ///< the ring slot of the oldest record
  std::size_t size_ = 0;                ///< records from head_ on, completed ones included
  std::size_t active_ = 0;
};

}  // namespace relay
