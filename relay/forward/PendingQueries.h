#pragma once
// The queries forwarded upstream whose answers have not come back yet, and the clients that
// wait for each of them.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IpAddress.h"
#include "relay/admission/ClientKey.h"
#include "relay/admission/ClientTable.h"
#include "relay/base/KeyedHash.h"
#include "relay/base/RecordIndex.h"
#include "relay/base/RelayClock.h"
#include "relay/forward/UpstreamLimits.h"
#include "relay/wire/Wire.h"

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

/// One client waiting for an answer: its own transaction ID and the letter case of its
/// question's name, both put back into the answer it gets, and its deadline.
struct Waiter {
  RelayClock::time_point deadline{};
  std::uint8_t idSize = 0;                 ///< kIdSize, or less for a datagram too short for an ID
  bool asked = false;                      ///< its query is the one that went upstream
  std::array<std::uint8_t, kIdSize> id{};  ///< the client's transaction ID, as IdBytes gives it
  NameCase nameCase;                       ///< the case its query spelled the name in
  platform::Endpoint client;               ///< who sent it, where SetNewestClient named it
};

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

/// One query in flight upstream. Its texts are the record's own buffers, reused from query to
/// query; a record that is free again keeps at most PendingQueries::kKeptTextBytes of each.
struct Exchange {
  std::string question;  ///< the question its answer must repeat (BuildQuestionKey)
  std::string key;       ///< the cache key; empty for a query that is not plain
  std::uint16_t answerRoom = kClassicUdpSize;  ///< the asker's buffer (QuestionView::answerRoom)
  std::uint8_t tried = 0;    ///< a bit for each upstream the query went to (1 << upstream)
  bool retried = false;      ///< it went once more after its first route's retry time
  bool awaitingTcp = false;  ///< its truncated answer is being asked for again over TCP
  /// Which exchange this is: unique among all the table started, 0 once it is forgotten, so that
  /// what refers to it after a while can tell whether it is still the one in flight.
  std::uint64_t serial = 0;
  std::vector<std::uint8_t> query;    ///< the query as forwarded, kept while it may go again
  std::vector<std::uint8_t> failure;  ///< a failure answer held while another may answer
};

/// The sizes of a table of pending queries, the service's by default. Tests and fuzz targets
/// take small tables, which are quick to make and quick to fill.
struct PendingSizes {
  std::size_t places = 65536;                   ///< clients that can wait at once (at least 1)
  std::size_t routes = std::size_t{2} * 65536;  ///< routes in flight at once (at least `places`)
  std::size_t heldFailureBytes = std::size_t{4} << 20;  ///< failure answers held back, together
};

/// The pending queries: clients waiting in a slab of fixed size, linked in order of arrival
/// (which is deadline order, every deadline being one fixed time after arrival), each attached
/// to the exchange in flight that will answer it, and the routes each exchange's query went by.
/// A record is free again the moment its query completes. Routes are indexed by route and
/// exchanges by cache key with keyed hashes; lookup, completion and expiry each cost O(1)
/// whatever the order of the answers. The routes of each upstream that have not been judged yet
/// (answered, or given up on at the upstream's retry time) are also linked in the order they
/// were sent, so that the oldest is at hand.
///
/// Memory: the slabs and indexes are made at construction for Capacity() exchanges and their
/// routes and never grow. An exchange's texts take what its query needs while it
/// is in flight; once the exchange is free, a text whose buffer grew past kKeptTextBytes gives
/// it back, so that long names and junk cannot pin their size in the records, while ordinary
/// ones keep their buffers warm. Held failure answers take their budget at most, together.
class PendingQueries {
 public:
  /// How many clients can wait at once in the service's table (and so how many exchanges can
  /// be in flight).
  static constexpr std::size_t kCapacity = PendingSizes{}.places;
  /// How many routes can be in flight at once with several upstreams: one for every exchange,
  /// and as many again for the queries that went to a second upstream. With one upstream every
  /// exchange has one route, and kCapacity routes are enough.
  static constexpr std::size_t kRouteCapacity = PendingSizes{}.routes;
  /// The most buffer a free exchange record keeps for each of its texts (question, key, query,
  /// failure): room for any plain query's, whose name is at most 255 bytes.
  static constexpr std::size_t kKeptTextBytes = 512;
  /// The most bytes the failure answers held back take together in the service's table.
  static constexpr std::size_t kHeldFailureBytes = PendingSizes{}.heldFailureBytes;
  /// What the lookups give when nothing matches.
  static constexpr std::uint32_t kNone = RecordIndex::kNone;

  /// An empty table of `sizes` whose indexes hash under `hashKey`.
  explicit PendingQueries(const HashKey& hashKey = RandomHashKey(), const PendingSizes& sizes = {});

  /// How many clients can wait at once.
  std::size_t Capacity() const { return waiterSlab_.size(); }

  /// Whether there is no room for one more waiting client.
  bool Full() const { return freeWaiter_ == kNone; }
  /// The number of clients waiting.
  std::size_t Count() const { return waiting_; }
  /// The number of exchanges in flight.
  std::size_t ExchangeCount() const { return exchanges_; }
  /// The number of routes in flight.
  std::size_t RouteCount() const { return routes_; }

  /// The exchange in flight for this (non-empty) cache key, or kNone.
  std::uint32_t FindByKey(std::string_view key) const;
  /// The route in flight that is `route` (routes are unique among them), or kNone.
  std::uint32_t FindRoute(const UpstreamRoute& route) const;
  /// The exchange whose query went by `route`, or kNone.
  std::uint32_t FindByRoute(const UpstreamRoute& route) const {
    const std::uint32_t r = FindRoute(route);
    return r == kNone ? kNone : routeSlab_[r].exchange;
  }
  /// Whether a route in flight is `route`.
  bool RouteInUse(const UpstreamRoute& route) const { return FindRoute(route) != kNone; }
  /// Whether an answer from `from` repeating `question` answers route `r` (found by its
  /// route): it must come from where the query went and repeat the query's question.
  bool Answers(std::uint32_t r, const platform::Endpoint& from, std::string_view question) const;
  /// The route that an answer arriving by `route` from `from` and repeating `question`
  /// answers, or kNone.
  std::uint32_t MatchRoute(const UpstreamRoute& route, const platform::Endpoint& from,
                           std::string_view question) const;
  /// The exchange that an answer arriving by `route` from `from` and repeating `question`
  /// completes, or kNone.
  std::uint32_t Match(const UpstreamRoute& route, const platform::Endpoint& from,
                      std::string_view question) const {
    const std::uint32_t r = MatchRoute(route, from, question);
    return r == kNone ? kNone : routeSlab_[r].exchange;
  }

  /// Starts an exchange with its first waiting client and its first route, to `upstream` at
  /// `sentAt`; there must be room and the route must be unused. Gives the exchange's number.
  /// Its client is the one that asked (Waiter::asked). An exchange that is not `joinable`
  /// keeps its key for caching its answer, but FindByKey never gives it.
  std::uint32_t Start(const UpstreamRoute& route, const platform::Endpoint& target,
                      std::string_view question, std::string_view key,
                      std::span<const std::uint8_t> clientId, RelayClock::time_point deadline,
                      const NameCase& nameCase = {}, std::uint16_t answerRoom = kClassicUdpSize,
                      bool joinable = true, std::uint8_t upstream = 0,
                      RelayClock::time_point sentAt = {});
  /// Adds a waiting client to an exchange in flight; there must be room.
  void Join(std::uint32_t exchange, std::span<const std::uint8_t> clientId,
            RelayClock::time_point deadline, const NameCase& nameCase = {});

  /// Counts from now on the clients waiting for each client (see ClientKey), once AssignNewest
  /// names them; the count table is made here, for as many clients as can wait.
  void CountByClient();
  /// Counts the client that Start or Join added last as `client`'s, until it is forgotten;
  /// CountByClient must have been called.
  void AssignNewest(const ClientKey& client);
  /// Records `client` as the sender of the query that Start or Join added last.
  void SetNewestClient(const platform::Endpoint& client) {
    waiterSlab_[newest_].data.client = client;
  }
  /// How many of the clients waiting are `client`'s (0 unless clients are counted).
  std::size_t WaitingFor(const ClientKey& client) const;
  /// The most waiting places any one client holds (0 unless clients are counted).
  std::size_t MostHeld() const { return mostHeld_; }
  /// When `client` holds fewer waiting places than the client holding the most: calls
  /// `evict(waiter, exchange)` for that client's oldest waiting place, forgets it (and its
  /// exchange with its last client), and gives true. So that a flood from many sources cannot
  /// shut out a light one, a full table makes room for a client this way. False, and nothing
  /// changes, when `client` holds as many as anyone or clients are not counted.
  template <typename Evict>
  bool TakeOldestOfBusiest(const ClientKey& client, Evict&& evict) {
    if (!clients_ || mostHeld_ == 0 || WaitingFor(client) >= mostHeld_) return false;
    const std::uint32_t w = clients_->At(holding_[mostHeld_]).oldest;
    evict(static_cast<const Waiter&>(waiterSlab_[w].data),
          static_cast<const Exchange&>(exchangeSlab_[waiterSlab_[w].exchange].data));
    ForgetWaiter(w);
    return true;
  }
  /// Whether one more route may be added to an exchange in flight: room is always kept for the
  /// first route of every exchange that may still start.
  bool RouteRoom() const { return routes_ + (Capacity() - exchanges_) < routeSlab_.size(); }
  /// Adds a route to an exchange in flight; RouteRoom must hold and the route must be unused.
  /// Gives the route's number.
  std::uint32_t AddRoute(std::uint32_t exchange, const Route& route);
  /// Forgets route `r`, which was answered; its exchange stays in flight, also without routes.
  void RetireRoute(std::uint32_t r);
  /// The route numbered `r`, which must be in flight, and its exchange's number: kNone for a
  /// probe whose query was completed by another route before the probe was judged. Such a
  /// probe stays matchable until it is judged, so that its upstream's answer still tells that
  /// the upstream is back, though it completes nothing.
  const Route& RouteAt(std::uint32_t r) const { return routeSlab_[r].data; }
  std::uint32_t ExchangeOfRoute(std::uint32_t r) const { return routeSlab_[r].exchange; }
  /// How many routes of `exchange` are in flight.
  std::size_t RoutesOf(std::uint32_t exchange) const { return exchangeSlab_[exchange].routes; }

  /// The oldest route to `upstream` not judged yet, or kNone.
  std::uint32_t OldestUnjudged(std::size_t upstream) const { return unjudged_[upstream].oldest; }
  /// Takes route `r` out of its upstream's unjudged routes; it stays in flight and matchable,
  /// but for a probe without its exchange, which is forgotten. Judging it again does nothing.
  void Judge(std::uint32_t r);
  /// Forgets route `r`, a probe without its exchange, which was answered.
  void ForgetOrphan(std::uint32_t r) { FreeRoute(r); }

  /// Keeps `answer` as `exchange`'s failure answer, unless one is kept already or the failures
  /// held would take more than their budget; false when it was not kept.
  bool HoldFailure(std::uint32_t exchange, std::span<const std::uint8_t> answer);

  /// The exchange numbered `exchange`, which must be in flight.
  const Exchange& ExchangeAt(std::uint32_t exchange) const { return exchangeSlab_[exchange].data; }
  Exchange& ExchangeAt(std::uint32_t exchange) { return exchangeSlab_[exchange].data; }

  /// Calls `deliver(waiter)` for every client of `exchange` in order of arrival, then forgets
  /// them and the exchange.
  template <typename Deliver>
  void Complete(std::uint32_t exchange, Deliver&& deliver) {
    for (std::uint32_t w = exchangeSlab_[exchange].firstWaiter; w != kNone;
         w = waiterSlab_[w].nextOfExchange) {
      deliver(static_cast<const Waiter&>(waiterSlab_[w].data));
    }
    while (!ForgetWaiter(exchangeSlab_[exchange].firstWaiter)) {
    }
  }

  /// Calls `expire(waiter, exchange)` for every client whose deadline is not after `now`,
  /// oldest first, and forgets it; an exchange is forgotten with its last client.
  template <typename Expire>
  void ExpireDue(RelayClock::time_point now, Expire&& expire) {
    while (oldest_ != kNone && waiterSlab_[oldest_].data.deadline <= now) ExpireOldest(expire);
  }

  /// Calls `expire` for every client still waiting, oldest first, and forgets them all.
  template <typename Expire>
  void ExpireAll(Expire&& expire) {
    while (oldest_ != kNone) ExpireOldest(expire);
  }

  /// The earliest deadline of a waiting client; false when none waits.
  bool NextDeadline(RelayClock::time_point& deadline) const;

  /// Whether exchange number `exchange` is in flight as the exchange whose serial is `serial`.
  bool InFlight(std::uint32_t exchange, std::uint64_t serial) const {
    return exchange < exchangeSlab_.size() && serial != 0 &&
           exchangeSlab_[exchange].data.serial == serial;
  }
  /// The deadline of the client that started `exchange` (in flight), the earliest of its
  /// clients'.
  RelayClock::time_point FirstDeadline(std::uint32_t exchange) const {
    return waiterSlab_[exchangeSlab_[exchange].firstWaiter].data.deadline;
  }

  /// The bytes the exchange records' texts hold now, in flight or free: the sum of their
  /// buffers' capacities (each text's inline room included). Walks every record: for tests
  /// and measurements, not for the relay's own path.
  std::size_t TextBytes() const;

 private:
  struct WaiterRecord {
    Waiter data;
    std::uint32_t older = kNone;  ///< arrival order; also the free list's link
    std::uint32_t newer = kNone;
    std::uint32_t nextOfExchange = kNone;
    std::uint32_t exchange = kNone;
    std::uint32_t client = kNone;         ///< its record in clients_, when it was assigned one
    std::uint32_t olderOfClient = kNone;  ///< its client's waiting places, in arrival order
    std::uint32_t newerOfClient = kNone;
  };
  /// One client's waiting places: how many, its oldest and newest, and its neighbours among the
  /// clients holding as many (holding_).
  struct ClientPlaces {
    std::uint32_t count = 0;
    std::uint32_t oldest = kNone;
    std::uint32_t newest = kNone;
    std::uint32_t prevHolding = kNone;
    std::uint32_t nextHolding = kNone;
  };
  struct ExchangeRecord {
    Exchange data;
    std::uint32_t firstWaiter = kNone;
    std::uint32_t lastWaiter = kNone;
    std::uint32_t nextFree = kNone;
    std::uint32_t firstRoute = kNone;
    std::uint64_t keyHash = 0;
    std::uint8_t routes = 0;
    bool keyIndexed = false;  ///< in byKey_: its key is not empty and it may be joined
  };
  struct RouteRecord {
    Route data;
    std::uint64_t hash = 0;
    std::uint32_t exchange = kNone;
    std::uint32_t nextOfExchange = kNone;  ///< also the free list's link
    std::uint32_t older = kNone;           ///< the upstream's unjudged routes, in sending order
    std::uint32_t newer = kNone;
    bool unjudged = false;
    /// A probe's question, hashed, so that it is still matched once its exchange is gone.
    std::uint64_t questionHash = 0;
  };
  struct RouteList {
    std::uint32_t oldest = kNone;
    std::uint32_t newest = kNone;
  };

  template <typename Expire>
  void ExpireOldest(Expire& expire) {
    const std::uint32_t w = oldest_;
    expire(static_cast<const Waiter&>(waiterSlab_[w].data),
           static_cast<const Exchange&>(exchangeSlab_[waiterSlab_[w].exchange].data));
    ForgetWaiter(w);
  }

  std::uint64_t RouteHash(const UpstreamRoute& route) const;
  std::uint32_t NewWaiter(std::uint32_t exchange, std::span<const std::uint8_t> clientId,
                          RelayClock::time_point deadline, const NameCase& nameCase, bool asked);
  /// Unlinks a client and frees its record; forgets its exchange too when it was the last
  /// client, and then gives true.
  bool ForgetWaiter(std::uint32_t waiter);
  /// Unindexes an exchange without clients, forgets its routes, gives back its texts' excess
  /// and frees its record.
  void ForgetExchange(std::uint32_t exchange);
  /// Unindexes route `r`, takes it out of its upstream's list and frees it; its exchange's list
  /// of routes is the caller's.
  void FreeRoute(std::uint32_t r);
  /// Takes route `r` out of its upstream's unjudged routes, if it is there.
  void Unlist(std::uint32_t r);
  /// Links client record `c` into, or out of, the list of the clients holding its count.
  void LinkHolding(std::uint32_t c);
  void UnlinkHolding(std::uint32_t c);
  /// Takes waiter `w` out of its client's places, forgetting the client with its last one.
  void Unassign(std::uint32_t w);

  HashKey hashKey_;
  std::vector<WaiterRecord> waiterSlab_;
  std::vector<ExchangeRecord> exchangeSlab_;
  std::vector<RouteRecord> routeSlab_;
  RecordIndex byRoute_;
  RecordIndex byKey_;
  /// Each source's waiting places, while clients are counted.
  std::unique_ptr<ClientTable<ClientPlaces>> clients_;
  /// For each count from 1, the first of the clients holding exactly that many places (kNone:
  /// none does), so that the busiest client is at hand and every change of a count is O(1).
  std::vector<std::uint32_t> holding_;
  std::size_t mostHeld_ = 0;
  std::array<RouteList, kMaxUpstreams> unjudged_;
  std::uint32_t freeWaiter_ = kNone;
  std::uint32_t freeExchange_ = kNone;
  std::uint32_t freeRoute_ = kNone;
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
  std::size_t waiting_ = 0;
  std::size_t exchanges_ = 0;
  std::size_t routes_ = 0;
  std::size_t heldFailureBytes_ = 0;
  const std::size_t heldFailureBudget_;
  std::uint64_t lastSerial_ = 0;
};

}  // namespace relay
