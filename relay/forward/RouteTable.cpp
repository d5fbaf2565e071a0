/*
 * Routes live in a slab, and the hash index holds their slab numbers, so a lookup goes from hash
 * to number to record. Add fills a record, indexes it and links it into two lists; Unlist undoes
 * the upstream's link, and Free also drops the index entry and gives the slot back. Free leaves
 * the exchange's list alone, so the route must be out of that one first.
 */
#include "relay/forward/RouteTable.h"

#include <bit>
#include <optional>

#include "relay/wire/Wire.h"

namespace relay {

UpstreamRoute RouteOf(std::uint32_t socket, std::span<const std::uint8_t> datagram) {
  if (const std::optional<std::uint16_t> id = ReadId(datagram)) return {socket, *id};
  // Lies above every 16-bit ID: a one-byte datagram gets 0x10001, which no real ID can equal.
  return {socket, 0x10000u + static_cast<std::uint32_t>(datagram.size())};
}

RouteTable::RouteTable(std::size_t capacity, const HashKey& hashKey)
    : hashKey_(hashKey),
      routes_(capacity),
      // Made for the most routes that can be in flight, so it never grows on the relay thread.
      byRoute_(std::bit_ceil(capacity) * 2) {}

std::uint64_t RouteTable::HashOf(const UpstreamRoute& route) const {
  return SipHash13(hashKey_, std::uint64_t{route.socket} << 32 | route.id);
}

RouteNumber RouteTable::Find(const UpstreamRoute& route) const {
  return RouteNumber(byRoute_.Find(
      HashOf(route), [&](std::uint32_t r) { return routes_[RouteNumber(r)].data.route == route; }));
}

RouteNumber RouteTable::Add(ExchangeNumber exchange, SlabList<RouteNumber>& ofExchange,
                            const Route& route, std::uint64_t questionHash) {
  const RouteNumber r = routes_.Take();
  RouteRecord& record = routes_[r];
  record.data = route;
  // Kept so that Free can erase the index entry without hashing again.
  record.hash = HashOf(route.route);
  byRoute_.Insert(record.hash, r.Value());
  record.exchange = exchange;
  if (route.kind == RouteKind::kProbe) record.questionHash = questionHash;
  routes_.PushFront(kOfExchange, ofExchange, r);
  // Sent now, so it is the newest of its upstream's.
  routes_.PushBack(kUnjudged, unjudged_[route.upstream], r);
  record.unjudged = true;
  return r;
}

void RouteTable::Unlist(RouteNumber r) {
  RouteRecord& record = routes_[r];
  // Makes a repeated call harmless, as when Free follows an earlier Unlist.
  if (!record.unjudged) return;
  routes_.Unlink(kUnjudged, unjudged_[record.data.upstream], r);
  record.unjudged = false;
}

void RouteTable::Free(RouteNumber r) {
  Unlist(r);
  RouteRecord& record = routes_[r];
  byRoute_.Erase(record.hash, r.Value());
  record.exchange = {};
  routes_.Give(r);
}

}  // namespace relay
