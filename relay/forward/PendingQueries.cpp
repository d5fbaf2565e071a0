/*
 * Keeps the three tables of pending queries in step. An exchange is recorded first, then its route
 * and its first client, since both refer to it by number. Completion, expiry and eviction all end
 * in ForgetWaiter, which drops the exchange with its last client, and its routes with it. A probe
 * not judged yet outlives its exchange until Judge or ForgetOrphan frees it.
 */
#include "relay/forward/PendingQueries.h"

#include <algorithm>

namespace relay {

// Every exchange has at least one waiting client, so it needs no more records than there are
// places. waiters_ is declared first, so its capacity can size the other two.
PendingQueries::PendingQueries(const HashKey& hashKey, const PendingSizes& sizes)
    : hashKey_(hashKey),
      waiters_(std::max<std::size_t>(sizes.places, 1), hashKey),
      exchanges_(waiters_.Capacity(), hashKey, sizes.heldFailureBytes),
      routes_(std::max(sizes.routes, waiters_.Capacity()), hashKey) {}

bool PendingQueries::Answers(RouteNumber r, const platform::Endpoint& from,
                             std::string_view question) const {
  if (routes_.At(r).target != from) return false;
  const ExchangeNumber e = routes_.ExchangeOf(r);
  // An orphaned probe's question went with its exchange, so the keyed hash stored by AddRoute is
  // compared instead.
  if (e.IsNone()) return routes_.QuestionHash(r) == SipHash13(hashKey_, question);
  return exchanges_.At(e).question == question;
}

ExchangeNumber PendingQueries::Start(const ExchangeStart& start) {
  const ExchangeNumber e =
      exchanges_.Start(start.question, start.key, start.udpPayloadSize, start.joinable);
  AddRoute(e, start.first);
  waiters_.Add(e, exchanges_.Lists(e).waiters, start.clientId, start.deadline, start.nameCase,
               true);
  return e;
}

void PendingQueries::Join(ExchangeNumber exchange, std::span<const std::uint8_t> clientId,
                          RelayClock::time_point deadline, const NameCase& nameCase) {
  waiters_.Add(exchange, exchanges_.Lists(exchange).waiters, clientId, deadline, nameCase, false);
}

RouteNumber PendingQueries::AddRoute(ExchangeNumber exchange, const Route& route) {
  Exchange& x = exchanges_.At(exchange);
  ExchangeLists& lists = exchanges_.Lists(exchange);
  // Only a probe can outlive its exchange; other routes store 0 and skip the hashing.
  const std::uint64_t questionHash =
      route.kind == RouteKind::kProbe ? SipHash13(hashKey_, x.question) : 0;
  const RouteNumber r = routes_.Add(exchange, lists.routes, route, questionHash);
  ++lists.routeCount;
  // One bit per upstream: with tried at 1, a route to upstream 2 gives 1 | 4 = 5.
  x.tried = static_cast<std::uint8_t>(x.tried | 1u << route.upstream);
  return r;
}

void PendingQueries::Judge(RouteNumber r) {
  if (!routes_.Unjudged(r)) return;
  routes_.Unlist(r);
  if (routes_.ExchangeOf(r).IsNone()) routes_.Free(r);  // an orphaned probe: judged, it is done
}

void PendingQueries::RetireRoute(RouteNumber r) {
  ExchangeLists& lists = exchanges_.Lists(routes_.ExchangeOf(r));
  routes_.UnlinkOfExchange(r, lists.routes);
  --lists.routeCount;
  routes_.Free(r);
}

bool PendingQueries::ForgetWaiter(WaiterNumber w) {
  const ExchangeNumber e = waiters_.ExchangeOf(w);
  SlabList<WaiterNumber>& clients = exchanges_.Lists(e).waiters;
  waiters_.Remove(w, clients);
  if (!clients.Empty()) return false;
  ForgetExchange(e);
  return true;
}

void PendingQueries::ForgetExchange(ExchangeNumber e) {
  ExchangeLists& lists = exchanges_.Lists(e);
  while (!lists.routes.Empty()) {
    const RouteNumber r = lists.routes.first;
    routes_.UnlinkOfExchange(r, lists.routes);
    if (routes_.At(r).kind == RouteKind::kProbe && routes_.Unjudged(r)) {
      // Left to its retry time: an answer still tells that its upstream is back.
      routes_.Orphan(r);
    } else {
      routes_.Free(r);
    }
  }
  lists.routeCount = 0;
  exchanges_.Forget(e);
}

bool PendingQueries::NextDeadline(RelayClock::time_point& deadline) const {
  if (waiters_.Oldest().IsNone()) return false;
  // The list is in order of arrival, so this is the earliest deadline only while no client is
  // added with an earlier one than the client before it.
  deadline = waiters_.At(waiters_.Oldest()).deadline;
  return true;
}

}  // namespace relay
