#pragma once
// The queries forwarded upstream whose answers have not come back yet, and the clients that
// wait for each of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/IpAddress.h"
#include "relay/admission/ClientKey.h"
#include "relay/base/KeyedHash.h"
#include "relay/base/RelayClock.h"
#include "relay/base/TypedIndex.h"
#include "relay/forward/ExchangeTable.h"
#include "relay/forward/PendingNumbers.h"
#include "relay/forward/RouteTable.h"
#include "relay/forward/WaiterTable.h"
#include "relay/wire/Wire.h"

namespace relay {

/// The sizes of a table of pending queries, the service's by default. Tests and fuzz targets
/// take small tables, which are quick to make and quick to fill.
struct PendingSizes {
  std::size_t places = 65536;                   ///< clients that can wait at once (at least 1)
  std::size_t routes = std::size_t{2} * 65536;  ///< routes in flight at once (at least `places`)
  std::size_t heldFailureBytes = std::size_t{4} << 20;  ///< failure answers held back, together
};

/// What starts an exchange: its query's first datagram, its question and key, and the client
/// that asked.
struct ExchangeStart {
  Route first{};                ///< where the query went first; its kind is kFirst
  std::string_view question{};  ///< the question its answer must repeat
  std::string_view key{};       ///< the cache key; empty for a query that is not plain
  std::uint16_t udpPayloadSize = kClassicUdpSize;  ///< the asker's buffer
  bool joinable = true;  ///< false: it keeps its key for caching, but FindByKey never returns it
  std::span<const std::uint8_t> clientId{};  ///< the asker's transaction ID, as IdBytes returns it
  RelayClock::time_point deadline{};         ///< the asker's
  NameCase nameCase{};                       ///< the case the asker spelled the name in
};

/// The pending queries, in three tables of fixed size: the clients waiting (WaiterTable), in
/// order of arrival, each attached to the exchange in flight that will answer it
/// (ExchangeTable), and the datagrams each exchange's query went by (RouteTable). A record is
/// free again the moment its query completes. Routes are indexed by route and exchanges by
/// cache key with keyed hashes; lookup, completion and expiry each cost O(1) whatever the order
/// of the answers. The routes of each upstream that have not been judged yet (answered, or given
/// up on at the upstream's retry time) are also linked in the order they were sent, so that the
/// oldest is at hand.
///
/// Memory: the tables and indexes are made at construction for Capacity() exchanges and their
/// routes and never grow. An exchange's texts take what its query needs while it is in flight,
/// and no more than kKeptTextBytes each once it is free. Held failure answers take their budget
/// at most, together.
class PendingQueries {
 public:
  /// How many clients can wait at once in the service's table (and so how many exchanges can
  /// be in flight).
  static constexpr std::size_t kCapacity = PendingSizes{}.places;
  /// How many routes can be in flight at once with several upstreams: one for every exchange,
  /// and as many again for the queries that went to a second upstream. With one upstream every
  /// exchange has one route, and kCapacity routes are enough.
  static constexpr std::size_t kRouteCapacity = PendingSizes{}.routes;
  /// The most buffer a free exchange record keeps for each of its texts.
  static constexpr std::size_t kKeptTextBytes = ExchangeTable::kKeptTextBytes;
  /// The most bytes the failure answers held back take together in the service's table.
  static constexpr std::size_t kHeldFailureBytes = PendingSizes{}.heldFailureBytes;
  /// What the lookups return when nothing matches; it compares equal to a number of each kind
  /// that names no record.
  static constexpr NoRecord kNone{};

  /// An empty table of `sizes` whose indexes hash under `hashKey`.
  explicit PendingQueries(const HashKey& hashKey = RandomHashKey(), const PendingSizes& sizes = {});

  /// How many clients can wait at once.
  std::size_t Capacity() const { return waiters_.Capacity(); }

  /// Whether there is no room for one more waiting client.
  bool Full() const { return waiters_.Full(); }
  /// The number of clients waiting.
  std::size_t Count() const { return waiters_.Count(); }
  /// The number of exchanges in flight.
  std::size_t ExchangeCount() const { return exchanges_.Count(); }
  /// The number of routes in flight.
  std::size_t RouteCount() const { return routes_.Count(); }

  /// The exchange in flight for this (non-empty) cache key, or kNone.
  ExchangeNumber FindByKey(std::string_view key) const { return exchanges_.FindByKey(key); }
  /// The route in flight that is `route` (routes are unique among them), or kNone.
  RouteNumber FindRoute(const UpstreamRoute& route) const { return routes_.Find(route); }
  /// Whether a route in flight is `route`.
  bool RouteInUse(const UpstreamRoute& route) const { return !FindRoute(route).IsNone(); }
  /// Whether an answer from `from` repeating `question` answers route `r` (found by its
  /// route): it must come from where the query went and repeat the query's question.
  bool Answers(RouteNumber r, const platform::Endpoint& from, std::string_view question) const;

  /// Starts an exchange with its first waiting client, the one that asked (Waiter::asked), and
  /// its first route; there must be room and the route must be unused. Returns the exchange's
  /// number.
  ExchangeNumber Start(const ExchangeStart& start);
  /// Adds a waiting client to an exchange in flight; there must be room.
  void Join(ExchangeNumber exchange, std::span<const std::uint8_t> clientId,
            RelayClock::time_point deadline, const NameCase& nameCase = {});

  /// Counts from now on the clients waiting for each client (see ClientKey), once AssignNewest
  /// names them; the count table is made here, for as many clients as can wait.
  void CountByClient() { waiters_.CountByClient(); }
  /// Counts the client that Start or Join added last as `client`'s, until it is forgotten;
  /// CountByClient must have been called.
  void AssignNewest(const ClientKey& client) { waiters_.AssignNewest(client); }
  /// Records `client` as the sender of the query that Start or Join added last.
  void SetNewestClient(const platform::Endpoint& client) { waiters_.SetNewestClient(client); }
  /// How many of the clients waiting are `client`'s (0 unless clients are counted).
  std::size_t WaitingFor(const ClientKey& client) const { return waiters_.WaitingFor(client); }
  /// When `client` holds fewer waiting places than the client holding the most: calls
  /// `evict(waiter, exchange)` for that client's oldest waiting place, forgets it (and its
  /// exchange with its last client), and returns true. So that a flood from many sources cannot
  /// shut out a light one, a full table makes room for a client this way. False, and nothing
  /// changes, when `client` holds as many as anyone or clients are not counted.
  template <typename Evict>
  bool TakeOldestOfBusiest(const ClientKey& client, Evict&& evict) {
    const WaiterNumber w = waiters_.OldestOfBusiestFor(client);
    if (w.IsNone()) return false;
    evict(waiters_.At(w), static_cast<const Exchange&>(exchanges_.At(waiters_.ExchangeOf(w))));
    ForgetWaiter(w);
    return true;
  }
  /// Whether one more route may be added to an exchange in flight: room is always kept for the
  /// first route of every exchange that may still start.
  bool RouteRoom() const {
    return routes_.Count() + (Capacity() - exchanges_.Count()) < routes_.Capacity();
  }
  /// Adds a route to an exchange in flight; RouteRoom must hold and the route must be unused.
  /// Returns the route's number.
  RouteNumber AddRoute(ExchangeNumber exchange, const Route& route);
  /// Forgets route `r`, which was answered; its exchange stays in flight, also without routes.
  void RetireRoute(RouteNumber r);
  /// The route numbered `r`, which must be in flight, and its exchange's number: kNone for a
  /// probe whose query was completed by another route before the probe was judged. Such a
  /// probe stays matchable until it is judged, so that its upstream's answer still tells that
  /// the upstream is back, though it completes nothing.
  const Route& RouteAt(RouteNumber r) const { return routes_.At(r); }
  ExchangeNumber ExchangeOfRoute(RouteNumber r) const { return routes_.ExchangeOf(r); }
  /// How many routes of `exchange` are in flight.
  std::size_t RoutesOf(ExchangeNumber exchange) const {
    return exchanges_.Lists(exchange).routeCount;
  }

  /// The oldest route to `upstream` not judged yet, or kNone.
  RouteNumber OldestUnjudged(std::size_t upstream) const {
    return routes_.OldestUnjudged(upstream);
  }
  /// Takes route `r` out of its upstream's unjudged routes; it stays in flight and matchable,
  /// but for a probe without its exchange, which is forgotten. Judging it again does nothing.
  void Judge(RouteNumber r);
  /// Forgets route `r`, a probe without its exchange, which was answered.
  void ForgetOrphan(RouteNumber r) { routes_.Free(r); }

  /// Keeps `answer` as `exchange`'s failure answer, unless one is kept already or the failures
  /// held would take more than their budget; false when it was not kept.
  bool HoldFailure(ExchangeNumber exchange, std::span<const std::uint8_t> answer) {
    return exchanges_.HoldFailure(exchange, answer);
  }

  /// The exchange numbered `exchange`, which must be in flight.
  const Exchange& ExchangeAt(ExchangeNumber exchange) const { return exchanges_.At(exchange); }
  Exchange& ExchangeAt(ExchangeNumber exchange) { return exchanges_.At(exchange); }

  /// Calls `deliver(waiter)` for every client of `exchange` in order of arrival, then forgets
  /// them and the exchange.
  template <typename Deliver>
  void Complete(ExchangeNumber exchange, Deliver&& deliver) {
    for (WaiterNumber w = exchanges_.Lists(exchange).waiters.first; !w.IsNone();
         w = waiters_.NextOfExchange(w)) {
      deliver(waiters_.At(w));
    }
    while (!ForgetWaiter(exchanges_.Lists(exchange).waiters.first)) {
    }
  }

  /// Calls `expire(waiter, exchange)` for every client whose deadline is not after `now`,
  /// oldest first, and forgets it; an exchange is forgotten with its last client.
  template <typename Expire>
  void ExpireDue(RelayClock::time_point now, Expire&& expire) {
    while (!waiters_.Oldest().IsNone() && waiters_.At(waiters_.Oldest()).deadline <= now)
      ExpireOldest(expire);
  }

  /// Calls `expire` for every client still waiting, oldest first, and forgets them all.
  template <typename Expire>
  void ExpireAll(Expire&& expire) {
    while (!waiters_.Oldest().IsNone()) ExpireOldest(expire);
  }

  /// The earliest deadline of a waiting client; false when none waits.
  bool NextDeadline(RelayClock::time_point& deadline) const;

  /// Whether exchange number `exchange` is in flight as the exchange whose serial is `serial`.
  bool InFlight(ExchangeNumber exchange, std::uint64_t serial) const {
    return exchanges_.InFlight(exchange, serial);
  }
  /// The deadline of the client that started `exchange` (in flight), the earliest of its
  /// clients'.
  RelayClock::time_point FirstDeadline(ExchangeNumber exchange) const {
    return waiters_.At(exchanges_.Lists(exchange).waiters.first).deadline;
  }

  /// The bytes the exchange records' texts hold now, in flight or free: the sum of their
  /// buffers' capacities (each text's inline room included). Walks every record: for tests
  /// and measurements, not for the relay's own path.
  std::size_t TextBytes() const { return exchanges_.TextBytes(); }

 private:
  template <typename Expire>
  void ExpireOldest(Expire& expire) {
    const WaiterNumber w = waiters_.Oldest();
    expire(waiters_.At(w), static_cast<const Exchange&>(exchanges_.At(waiters_.ExchangeOf(w))));
    ForgetWaiter(w);
  }

  /// Forgets a client; forgets its exchange too when it was the last client, and then returns
  /// true.
  bool ForgetWaiter(WaiterNumber w);
  /// Forgets an exchange without clients and its routes, but for a probe not judged yet, which
  /// stays matchable without it.
  void ForgetExchange(ExchangeNumber e);

  HashKey hashKey_;
  WaiterTable waiters_;
  ExchangeTable exchanges_;
  RouteTable routes_;
};

}  // namespace relay
