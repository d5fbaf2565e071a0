#include "relay/forward/PendingQueries.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "relay/wire/Wire.h"

namespace relay {
namespace {

/// Frees the buffer of `text` when it grew past what a free record keeps.
template <typename Text>
void GiveBackExcess(Text& text) {
  if (text.capacity() > PendingQueries::kKeptTextBytes) Text().swap(text);
}

}  // namespace

UpstreamRoute RouteOf(std::uint32_t socket, std::span<const std::uint8_t> datagram) {
  if (const std::optional<std::uint16_t> id = ReadId(datagram)) return {socket, *id};
  return {socket, 0x10000u + static_cast<std::uint32_t>(datagram.size())};
}

PendingQueries::PendingQueries(const HashKey& hashKey, const PendingSizes& sizes)
    : hashKey_(hashKey),
      waiterSlab_(std::max<std::size_t>(sizes.places, 1)),
      exchangeSlab_(waiterSlab_.size()),
      routeSlab_(std::max(sizes.routes, waiterSlab_.size())),
      // Made for the most records that can be in flight, so they never grow on the relay thread.
      byRoute_(std::bit_ceil(routeSlab_.size()) * 2),
      byKey_(std::bit_ceil(waiterSlab_.size()) * 2),
      heldFailureBudget_(sizes.heldFailureBytes) {
  // Both free lists start in slab order, so a quiet relay keeps reusing the same warm records.
  for (auto i = static_cast<std::uint32_t>(waiterSlab_.size()); i-- > 0;) {
    waiterSlab_[i].older = freeWaiter_;
    freeWaiter_ = i;
    exchangeSlab_[i].nextFree = freeExchange_;
    freeExchange_ = i;
  }
  for (auto i = static_cast<std::uint32_t>(routeSlab_.size()); i-- > 0;) {
    routeSlab_[i].nextOfExchange = freeRoute_;
    freeRoute_ = i;
  }
}

void PendingQueries::CountByClient() {
  if (clients_) return;
  clients_ = std::make_unique<ClientTable<ClientPlaces>>(Capacity(), hashKey_);
  holding_.assign(Capacity() + 1, kNone);
}

void PendingQueries::AssignNewest(const ClientKey& client) {
  // Never full: a client is held only while one of at most Capacity() waiting clients is its.
  bool added = false;
  const std::uint32_t c = clients_->Use(client, added);
  ClientPlaces& places = clients_->At(c);
  if (!added) UnlinkHolding(c);
  WaiterRecord& record = waiterSlab_[newest_];
  record.client = c;
  record.olderOfClient = places.newest;
  record.newerOfClient = kNone;
  if (places.newest != kNone) {
    waiterSlab_[places.newest].newerOfClient = newest_;
  } else {
    places.oldest = newest_;
  }
  places.newest = newest_;
  ++places.count;
  LinkHolding(c);
  mostHeld_ = std::max<std::size_t>(mostHeld_, places.count);
}

void PendingQueries::Unassign(std::uint32_t w) {
  WaiterRecord& record = waiterSlab_[w];
  const std::uint32_t c = record.client;
  ClientPlaces& places = clients_->At(c);
  if (record.olderOfClient != kNone) {
    waiterSlab_[record.olderOfClient].newerOfClient = record.newerOfClient;
  } else {
    places.oldest = record.newerOfClient;
  }
  if (record.newerOfClient != kNone) {
    waiterSlab_[record.newerOfClient].olderOfClient = record.olderOfClient;
  } else {
    places.newest = record.olderOfClient;
  }
  record.client = record.olderOfClient = record.newerOfClient = kNone;
  UnlinkHolding(c);
  const std::uint32_t count = places.count--;
  // The busiest client held `count`: if it was the last to, this one now holds the most.
  if (count == mostHeld_ && holding_[count] == kNone) mostHeld_ = count - 1;
  if (places.count == 0) {
    clients_->Remove(c);
  } else {
    LinkHolding(c);
  }
}

void PendingQueries::LinkHolding(std::uint32_t c) {
  ClientPlaces& places = clients_->At(c);
  std::uint32_t& first = holding_[places.count];
  places.prevHolding = kNone;
  places.nextHolding = first;
  if (first != kNone) clients_->At(first).prevHolding = c;
  first = c;
}

void PendingQueries::UnlinkHolding(std::uint32_t c) {
  ClientPlaces& places = clients_->At(c);
  if (places.prevHolding != kNone) {
    clients_->At(places.prevHolding).nextHolding = places.nextHolding;
  } else {
    holding_[places.count] = places.nextHolding;
  }
  if (places.nextHolding != kNone)
    clients_->At(places.nextHolding).prevHolding = places.prevHolding;
  places.prevHolding = places.nextHolding = kNone;
}

std::size_t PendingQueries::WaitingFor(const ClientKey& client) const {
  if (!clients_) return 0;
  const std::uint32_t c = clients_->Find(client);
  return c == kNone ? 0 : clients_->At(c).count;
}

std::uint64_t PendingQueries::RouteHash(const UpstreamRoute& route) const {
  return SipHash13(hashKey_, std::uint64_t{route.socket} << 32 | route.id);
}

std::uint32_t PendingQueries::FindByKey(std::string_view key) const {
  return byKey_.Find(SipHash13(hashKey_, key),
                     [&](std::uint32_t e) { return exchangeSlab_[e].data.key == key; });
}

std::uint32_t PendingQueries::FindRoute(const UpstreamRoute& route) const {
  return byRoute_.Find(RouteHash(route),
                       [&](std::uint32_t r) { return routeSlab_[r].data.route == route; });
}

bool PendingQueries::Answers(std::uint32_t r, const platform::Endpoint& from,
                             std::string_view question) const {
  const RouteRecord& record = routeSlab_[r];
  if (record.data.target != from) return false;
  if (record.exchange == kNone) return record.questionHash == SipHash13(hashKey_, question);
  return exchangeSlab_[record.exchange].data.question == question;
}

std::uint32_t PendingQueries::MatchRoute(const UpstreamRoute& route, const platform::Endpoint& from,
                                         std::string_view question) const {
  const std::uint32_t r = FindRoute(route);
  return r != kNone && Answers(r, from, question) ? r : kNone;
}

std::uint32_t PendingQueries::Start(const UpstreamRoute& route, const platform::Endpoint& target,
                                    std::string_view question, std::string_view key,
                                    std::span<const std::uint8_t> clientId,
                                    RelayClock::time_point deadline, const NameCase& nameCase,
                                    std::uint16_t udpPayloadSize, bool joinable,
                                    std::uint8_t upstream, RelayClock::time_point sentAt) {
  const std::uint32_t e = freeExchange_;
  ExchangeRecord& record = exchangeSlab_[e];
  freeExchange_ = record.nextFree;
  record.firstWaiter = record.lastWaiter = kNone;
  record.firstRoute = kNone;
  record.routes = 0;
  Exchange& x = record.data;
  x.question.assign(question);  // keeps the record's capacity, so a warm slab does not allocate
  x.key.assign(key);
  x.udpPayloadSize = udpPayloadSize;
  x.tried = 0;
  x.retried = false;
  x.awaitingTcp = false;
  x.serial = ++lastSerial_;
  x.query.clear();
  x.failure.clear();
  record.keyIndexed = !key.empty() && joinable;
  if (record.keyIndexed) {
    record.keyHash = SipHash13(hashKey_, key);
    byKey_.Insert(record.keyHash, e);
  }
  ++exchanges_;
  AddRoute(e, {route, target, sentAt, upstream, RouteKind::kFirst});
  NewWaiter(e, clientId, deadline, nameCase, true);
  return e;
}

std::uint32_t PendingQueries::AddRoute(std::uint32_t exchange, const Route& route) {
  const std::uint32_t r = freeRoute_;
  RouteRecord& record = routeSlab_[r];
  freeRoute_ = record.nextOfExchange;
  record.data = route;
  record.hash = RouteHash(route.route);
  byRoute_.Insert(record.hash, r);
  record.exchange = exchange;
  ExchangeRecord& x = exchangeSlab_[exchange];
  if (route.kind == RouteKind::kProbe) record.questionHash = SipHash13(hashKey_, x.data.question);
  record.nextOfExchange = x.firstRoute;
  x.firstRoute = r;
  ++x.routes;
  x.data.tried = static_cast<std::uint8_t>(x.data.tried | 1u << route.upstream);
  // Sent now, so it is the newest of its upstream's.
  RouteList& list = unjudged_[route.upstream];
  record.older = list.newest;
  record.newer = kNone;
  if (list.newest != kNone) {
    routeSlab_[list.newest].newer = r;
  } else {
    list.oldest = r;
  }
  list.newest = r;
  record.unjudged = true;
  ++routes_;
  return r;
}

void PendingQueries::Judge(std::uint32_t r) {
  if (!routeSlab_[r].unjudged) return;
  Unlist(r);
  if (routeSlab_[r].exchange == kNone) FreeRoute(r);  // an orphaned probe: judged, it is done
}

void PendingQueries::Unlist(std::uint32_t r) {
  RouteRecord& record = routeSlab_[r];
  if (!record.unjudged) return;
  RouteList& list = unjudged_[record.data.upstream];
  if (record.older != kNone) {
    routeSlab_[record.older].newer = record.newer;
  } else {
    list.oldest = record.newer;
  }
  if (record.newer != kNone) {
    routeSlab_[record.newer].older = record.older;
  } else {
    list.newest = record.older;
  }
  record.older = record.newer = kNone;
  record.unjudged = false;
}

void PendingQueries::FreeRoute(std::uint32_t r) {
  Unlist(r);
  RouteRecord& record = routeSlab_[r];
  byRoute_.Erase(record.hash, r);
  record.exchange = kNone;
  record.nextOfExchange = freeRoute_;
  freeRoute_ = r;
  --routes_;
}

void PendingQueries::RetireRoute(std::uint32_t r) {
  ExchangeRecord& x = exchangeSlab_[routeSlab_[r].exchange];
  // An exchange has a route or two: the walk is short.
  std::uint32_t* link = &x.firstRoute;
  while (*link != r) link = &routeSlab_[*link].nextOfExchange;
  *link = routeSlab_[r].nextOfExchange;
  --x.routes;
  FreeRoute(r);
}

bool PendingQueries::HoldFailure(std::uint32_t exchange, std::span<const std::uint8_t> answer) {
  std::vector<std::uint8_t>& failure = exchangeSlab_[exchange].data.failure;
  if (!failure.empty() || answer.empty() || answer.size() > heldFailureBudget_ - heldFailureBytes_)
    return false;
  failure.assign(answer.begin(), answer.end());
  heldFailureBytes_ += answer.size();
  return true;
}

void PendingQueries::Join(std::uint32_t exchange, std::span<const std::uint8_t> clientId,
                          RelayClock::time_point deadline, const NameCase& nameCase) {
  NewWaiter(exchange, clientId, deadline, nameCase, false);
}

std::uint32_t PendingQueries::NewWaiter(std::uint32_t exchange,
                                        std::span<const std::uint8_t> clientId,
                                        RelayClock::time_point deadline, const NameCase& nameCase,
                                        bool asked) {
  const std::uint32_t w = freeWaiter_;
  WaiterRecord& record = waiterSlab_[w];
  freeWaiter_ = record.older;
  record.data.deadline = deadline;
  record.data.idSize = static_cast<std::uint8_t>(std::min(clientId.size(), kIdSize));
  std::copy_n(clientId.begin(), record.data.idSize, record.data.id.begin());
  record.data.asked = asked;
  record.data.nameCase = nameCase;
  record.exchange = exchange;
  record.nextOfExchange = kNone;
  record.older = newest_;
  record.newer = kNone;
  if (newest_ != kNone) {
    waiterSlab_[newest_].newer = w;
  } else {
    oldest_ = w;
  }
  newest_ = w;

  ExchangeRecord& x = exchangeSlab_[exchange];
  if (x.lastWaiter != kNone) {
    waiterSlab_[x.lastWaiter].nextOfExchange = w;
  } else {
    x.firstWaiter = w;
  }
  x.lastWaiter = w;
  ++waiting_;
  return w;
}

bool PendingQueries::ForgetWaiter(std::uint32_t w) {
  WaiterRecord& record = waiterSlab_[w];
  // Unlink from the arrival order, wherever in it the client stands.
  if (record.older != kNone) {
    waiterSlab_[record.older].newer = record.newer;
  } else {
    oldest_ = record.newer;
  }
  if (record.newer != kNone) {
    waiterSlab_[record.newer].older = record.older;
  } else {
    newest_ = record.older;
  }
  // Clients of one exchange arrive, expire and complete in order, so this one is nearly always
  // its first; the walk only covers deadlines handed in out of order.
  const std::uint32_t e = record.exchange;
  ExchangeRecord& x = exchangeSlab_[e];
  std::uint32_t before = kNone;
  for (std::uint32_t at = x.firstWaiter; at != w; at = waiterSlab_[at].nextOfExchange) before = at;
  if (before == kNone) {
    x.firstWaiter = record.nextOfExchange;
  } else {
    waiterSlab_[before].nextOfExchange = record.nextOfExchange;
  }
  if (x.lastWaiter == w) x.lastWaiter = before;
  record.exchange = kNone;
  if (record.client != kNone) Unassign(w);
  record.older = freeWaiter_;
  record.newer = kNone;
  freeWaiter_ = w;
  --waiting_;
  if (x.firstWaiter != kNone) return false;
  ForgetExchange(e);
  return true;
}

void PendingQueries::ForgetExchange(std::uint32_t e) {
  ExchangeRecord& record = exchangeSlab_[e];
  for (std::uint32_t r = record.firstRoute; r != kNone;) {
    RouteRecord& route = routeSlab_[r];
    const std::uint32_t next = route.nextOfExchange;
    if (route.data.kind == RouteKind::kProbe && route.unjudged) {
      // Left to its retry time: an answer still tells that its upstream is back.
      route.exchange = kNone;
      route.nextOfExchange = kNone;
    } else {
      FreeRoute(r);
    }
    r = next;
  }
  record.firstRoute = kNone;
  record.routes = 0;
  if (record.keyIndexed) byKey_.Erase(record.keyHash, e);
  heldFailureBytes_ -= record.data.failure.size();
  record.data.failure.clear();
  record.data.query.clear();
  record.data.serial = 0;  // no longer the exchange that was in flight under its number
  GiveBackExcess(record.data.question);
  GiveBackExcess(record.data.key);
  GiveBackExcess(record.data.query);
  GiveBackExcess(record.data.failure);
  record.nextFree = freeExchange_;
  freeExchange_ = e;
  --exchanges_;
}

std::size_t PendingQueries::TextBytes() const {
  std::size_t bytes = 0;
  for (const ExchangeRecord& record : exchangeSlab_)
    bytes += record.data.question.capacity() + record.data.key.capacity() +
             record.data.query.capacity() + record.data.failure.capacity();
  return bytes;
}

bool PendingQueries::NextDeadline(RelayClock::time_point& deadline) const {
  if (oldest_ == kNone) return false;
  deadline = waiterSlab_[oldest_].data.deadline;
  return true;
}

}  // namespace relay
