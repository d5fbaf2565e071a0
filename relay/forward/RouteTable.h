#pragma once
// The datagrams of the queries in flight upstream: the route each left by, found by that
// route, and each upstream's that were not judged yet, in sending order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/IpAddress.h"
#include "relay/base/KeyedHash.h"
#include "relay/base/LinkedSlab.h"
#include "relay/base/RecordIndex.h"
#include "relay/base/RelayClock.h"
#include "relay/forward/PendingNumbers.h"
#include "relay/forward/UpstreamLimits.h"

namespace relay {

/// How a forwarded query is told apart from every other in flight: the socket of the upstream
/// pool it left from and the transaction ID the relay gave it. A datagram of fewer than two
/// bytes carries no ID; it is routed by its length instead (id 0x10000 + length).
struct UpstreamRoute {
  std::uint32_t socket = 0;
  std::uint32_t id = 0;
  friend bool operator==(const UpstreamRoute&, const UpstreamRoute&) = default;
};

/// The route of a datagram received on `socket`: its ID, or its length when it has no ID.
UpstreamRoute RouteOf(std::uint32_t socket, std::span<const std::uint8_t> datagram);

/// How a datagram of a query came to go to its upstream.
enum class RouteKind : std::uint8_t {
  kFirst,     ///< where the query went first
  kRetry,     ///< once more, to the next upstream, when the first had not answered in time
  kProbe,     ///< beside the first, to an upstream that is down, to see whether it is back
  kFailover,  ///< to the next upstream after one answered with a failure
};

/// One datagram of a query in flight: the route it left by, where it went and when. Its answer
/// must come back by the same route and from the same place.
struct Route {
  UpstreamRoute route;
  platform::Endpoint target;  ///< where the query went; its answer must come from here
  RelayClock::time_point sentAt{};
  std::uint8_t upstream = 0;  ///< the upstream's place in the settings, from 0
  RouteKind kind = RouteKind::kFirst;
};

/// Up to a fixed number of routes in flight, indexed by route with a keyed hash, each linked in
/// the list of its exchange (whose ends the exchange keeps) and, until it is judged, among its
/// upstream's unjudged routes in the order they were sent. Every step is O(1).
class RouteTable {
 public:
  RouteTable(std::size_t capacity, const HashKey& hashKey);

  std::size_t Capacity() const { return routes_.Capacity(); }
  std::size_t Count() const { return routes_.Count(); }

  /// The route in flight that is `route` (routes are unique among them), or none.
  RouteNumber Find(const UpstreamRoute& route) const;
  /// Adds `route` of `exchange` at the front of `ofExchange`, the exchange's routes, as the
  /// newest unjudged route of its upstream; there must be room and the route must be unused. A
  /// probe keeps `questionHash`, its question's, for when its exchange is gone.
  RouteNumber Add(ExchangeNumber exchange, SlabList<RouteNumber>& ofExchange, const Route& route,
                  std::uint64_t questionHash);

  const Route& At(RouteNumber r) const { return routes_[r].data; }
  /// The exchange of route `r`; none for a probe that outlived it.
  ExchangeNumber ExchangeOf(RouteNumber r) const { return routes_[r].exchange; }
  bool Unjudged(RouteNumber r) const { return routes_[r].unjudged; }
  std::uint64_t QuestionHash(RouteNumber r) const { return routes_[r].questionHash; }

  /// The oldest route to `upstream` not judged yet, or none.
  RouteNumber OldestUnjudged(std::size_t upstream) const { return unjudged_[upstream].first; }
  /// Takes route `r` out of its upstream's unjudged routes, if it is there.
  void Unlist(RouteNumber r);
  /// Leaves probe `r`, which its exchange's list no longer holds, without its exchange.
  void Orphan(RouteNumber r) { routes_[r].exchange = {}; }
  /// Takes route `r` out of `ofExchange`, its exchange's routes.
  void UnlinkOfExchange(RouteNumber r, SlabList<RouteNumber>& ofExchange) {
    routes_.Unlink(kOfExchange, ofExchange, r);
  }
  /// Unindexes route `r`, which is in no exchange's list, takes it out of its upstream's list
  /// and frees it.
  void Free(RouteNumber r);

 private:
  struct RouteRecord {
    Route data;
    std::uint64_t hash = 0;
    ExchangeNumber exchange;
    bool unjudged = false;
    /// A probe's question, hashed, so that it is still matched once its exchange is gone.
    std::uint64_t questionHash = 0;
  };
  static constexpr std::size_t kOfExchange = 0;
  static constexpr std::size_t kUnjudged = 1;

  std::uint64_t HashOf(const UpstreamRoute& route) const;

  HashKey hashKey_;
  LinkedSlab<RouteRecord, RouteNumber, 2> routes_;
  RecordIndex byRoute_;
  std::array<SlabList<RouteNumber>, kMaxUpstreams> unjudged_;  ///< oldest first
};

}  // namespace relay
