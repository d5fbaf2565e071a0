#pragma once
// A truncated answer asked for again over TCP: the question handed to the TcpAsker, the cut
// answer kept meanwhile, and the end matched with its query by its ticket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "relay/base/KeyedHash.h"
#include "relay/base/RelayClock.h"
#include "relay/forward/MessageTap.h"
#include "relay/forward/PendingQueries.h"
#include "relay/forward/RelayCounters.h"
#include "relay/forward/TcpAsker.h"

namespace relay {

/// Keeps up to kMaxTcpRetries TCP exchanges under way for the pending queries' exchanges, each
/// under its exchange's serial, which is also its ticket.
class TcpRefetch {
 public:
  /// Refetches through `asker` (none: never) for the exchanges of `pending`, drawing the
  /// queries' IDs from `random` and counting in `counters` (all must outlive it).
  TcpRefetch(TcpAsker* asker, PendingQueries& pending, RandomNumbers& random,
             RelayCounters& counters, MessageTap* tap = nullptr)
      : asker_(asker), pending_(pending), random_(random), counters_(counters), tap_(tap) {}

  /// Whether truncated answers are asked for again at all.
  bool Enabled() const { return asker_ != nullptr; }
  /// How many TCP exchanges were asked whose ends have not come.
  std::size_t InFlight() const { return inFlight_; }

  /// A truncated answer on route `route` of `exchange`: true when it is being asked for over
  /// TCP (the route is retired, and the exchange waits for that), false when it is to be
  /// relayed now: no asker, the query's bytes not kept, as many under way as may be, the
  /// deadline passed or the asker full.
  bool Ask(ExchangeNumber exchange, RouteNumber route, std::span<const std::uint8_t> truncated,
           RelayClock::time_point now);
  /// The truncated answer kept for `exchange` while it waits for its TCP exchange; nullptr
  /// when it waits for none.
  const std::vector<std::uint8_t>* TruncatedAnswerOf(const Exchange& exchange) const;
  /// The TCP exchange asked under `ticket` ended at `now` with `answer` (empty: none): the
  /// exchange it was asked for, its truncated answer now in LastTruncated; none when it was not
  /// asked, or ended already.
  std::optional<ExchangeNumber> End(std::uint64_t ticket, std::span<const std::uint8_t> answer,
                                    RelayClock::time_point now);
  /// The truncated answer of the exchange End ended last.
  std::span<const std::uint8_t> LastTruncated() const { return lastTruncated_; }
  /// Forgets the TCP exchanges whose ends will not come, as once the asker has stopped: each
  /// counts as failed.
  void Abandon();

 private:
  /// A truncated answer being asked for again over TCP, under its exchange's serial (0: free).
  struct Retry {
    std::uint64_t ticket = 0;
    ExchangeNumber exchange;
    std::vector<std::uint8_t> truncated;  ///< relayed when the TCP answer does not come
    platform::Endpoint upstream;          ///< where it was asked, for the tap
    RelayClock::time_point askedAt{};
  };

  TcpAsker* const asker_;
  PendingQueries& pending_;
  RandomNumbers& random_;
  RelayCounters& counters_;
  MessageTap* const tap_;  ///< told of every question asked and answer taken, when given
  std::array<Retry, kMaxTcpRetries> retries_;
  std::size_t inFlight_ = 0;
  std::vector<std::uint8_t> lastTruncated_;
  std::vector<std::uint8_t> outgoing_;  ///< reused, so that a warm ask allocates nothing
};

}  // namespace relay
