#pragma once
// Which upstream a query goes to, and by which route: the first that is up, probes to those
// that are down, once more to the next when one does not answer in time, and on at once to the
// next when one answers with a failure.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "relay/base/KeyedHash.h"
#include "relay/base/RelayClock.h"
#include "relay/forward/DatagramOutput.h"
#include "relay/forward/DumpFiles.h"
#include "relay/forward/MessageTap.h"
#include "relay/forward/PendingQueries.h"
#include "relay/forward/RelayCounters.h"
#include "relay/forward/UpstreamHealth.h"
#include "relay/forward/UpstreamLimits.h"

namespace relay {

/// How many upstreams `output` sends to, as the handler counts them: 1 to kMaxUpstreams.
inline std::size_t UpstreamCountOf(const DatagramOutput& output) {
  return std::clamp<std::size_t>(output.UpstreamCount(), 1, kMaxUpstreams);
}

/// Sends the queries of the pending queries upstream and keeps each upstream's health
/// (UpstreamHealth): every query leaves by a fresh route, a socket of its upstream's picked at
/// random and an ID of the relay's own.
class UpstreamSelector {
 public:
  enum class SendOutcome : std::uint8_t { kSent, kNoRoute, kRefused };

  /// A selector over `output`'s upstreams, adding the routes it sends by to `pending`, drawing
  /// them from `random`, counting in `counters` and dumping every query it sends into `dumps`
  /// when given (all must outlive it).
  UpstreamSelector(DatagramOutput& output, PendingQueries& pending, RandomNumbers& random,
                   RelayCounters& counters, DumpFiles* dumps, MessageTap* tap = nullptr);

  /// How many upstreams there are.
  std::size_t Count() const { return upstreams_; }

  /// Sends `query` to the first upstream that is up, in order, as its first route, and returns
  /// in `first` the route it went by; when none is up, to the first of all. One that cannot be
  /// sent to counts as down, and the next is tried.
  SendOutcome SendFirst(std::span<const std::uint8_t> query, RelayClock::time_point now,
                        Route& first);
  /// Sends `exchange`'s kept query `query` as a probe to every upstream but `first` that is due
  /// one, while the table has routes to spare.
  void SendProbes(ExchangeNumber exchange, std::span<const std::uint8_t> query, std::size_t first,
                  RelayClock::time_point now);
  /// The upstream that sent the answer on `route` answered it at `now`, with a failure when
  /// `failed`.
  void Answered(RouteNumber route, RelayClock::time_point now, bool failed) {
    const Route& answered = pending_.RouteAt(route);
    health_.Answered(answered.upstream, now - answered.sentAt, failed);
  }
  /// A failure answer on route `route` of `exchange`: held while another upstream may still
  /// answer (sending to the next one at once); false when it is to be relayed now.
  bool HoldFailure(ExchangeNumber exchange, RouteNumber route, std::span<const std::uint8_t> answer,
                   RelayClock::time_point now);
  /// Judges every datagram left unanswered past its upstream's retry time at `now`: a miss for
  /// the upstream, and the query goes once more to the next upstream when it was its first
  /// route.
  void JudgeOverdue(RelayClock::time_point now);
  /// Brings `deadline` forward to the earliest retry time of an upstream's oldest datagram not
  /// judged yet, when there are several upstreams; `any` says whether `deadline` holds one
  /// already. Whether it then holds one.
  bool NextRetryTime(RelayClock::time_point& deadline, bool any) const;
  /// Judges every datagram not judged yet, as at the end of a stop.
  void JudgeAll();

 private:
  /// A fresh route through one of `upstream`'s sockets; false after kRouteDraws collisions.
  bool ChooseRoute(std::span<const std::uint8_t> query, std::size_t upstream, UpstreamRoute& route);
  /// Sends `query` to `upstream` by a fresh route with an ID of its own, as `kind`, and returns in
  /// `sent` the route it went by.
  SendOutcome SendQueryTo(std::size_t upstream, std::span<const std::uint8_t> query, RouteKind kind,
                          RelayClock::time_point now, Route& sent);
  /// Sends the query of `exchange`, if it was kept, once more as `kind` to the next upstream
  /// after `after` that is up and was not tried yet; true when it went.
  bool SendOnward(ExchangeNumber exchange, std::size_t after, RouteKind kind,
                  RelayClock::time_point now);
  /// The next upstream after `after`, in order and round, that `exchange`'s query has not gone
  /// to: one that is up, else one that is down; none when there is none.
  std::optional<std::size_t> NextUntried(const Exchange& exchange, std::size_t after) const;

  DatagramOutput& output_;
  PendingQueries& pending_;
  RandomNumbers& random_;
  DumpFiles* const dumps_;
  MessageTap* const tap_;  ///< told of every query sent upstream, when given
  const std::size_t upstreams_;
  std::array<SocketRange, kMaxUpstreams> sockets_{};  ///< each upstream's
  UpstreamHealth health_;
  std::vector<std::uint8_t> outgoing_;  ///< reused, so that a warm send allocates nothing
};

}  // namespace relay
