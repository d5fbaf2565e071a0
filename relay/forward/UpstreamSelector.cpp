#include "relay/forward/UpstreamSelector.h"

#include <algorithm>

#include "relay/wire/Wire.h"

namespace relay {
namespace {

// A forwarded query takes a fresh route; on the rare collision with one in flight another is
// drawn, and after this many the query is answered as if the table were full.
constexpr int kRouteDraws = 8;

}  // namespace

UpstreamSelector::UpstreamSelector(DatagramOutput& output, PendingQueries& pending,
                                   RandomNumbers& random, RelayCounters& counters, DumpFiles* dumps,
                                   MessageTap* tap)
    : output_(output),
      pending_(pending),
      random_(random),
      dumps_(dumps),
      tap_(tap),
      upstreams_(UpstreamCountOf(output)),
      health_(upstreams_, counters) {
  for (std::size_t u = 0; u < upstreams_; ++u) sockets_[u] = output.SocketsOf(u);
}

bool UpstreamSelector::ChooseRoute(std::span<const std::uint8_t> query, std::size_t upstream,
                                   UpstreamRoute& route) {
  const SocketRange range = sockets_[upstream];
  const std::uint64_t sockets = std::max<std::size_t>(range.count, 1);
  for (int draw = 0; draw < kRouteDraws; ++draw) {
    const std::uint64_t bits = random_.Next();
    // The top 48 bits scaled to the pool: unbiased for a pool whose size is a power of two.
    route.socket = static_cast<std::uint32_t>(range.first + (((bits >> 16) * sockets) >> 48));
    route.id = query.size() < kIdSize ? RouteOf(route.socket, query).id
                                      : static_cast<std::uint32_t>(bits & 0xFFFF);
    if (!pending_.RouteInUse(route)) return true;
  }
  return false;
}

UpstreamSelector::SendOutcome UpstreamSelector::SendQueryTo(std::size_t upstream,
                                                            std::span<const std::uint8_t> query,
                                                            RouteKind kind,
                                                            RelayClock::time_point now,
                                                            Route& sent) {
  UpstreamRoute route;
  if (!ChooseRoute(query, upstream, route)) return SendOutcome::kNoRoute;
  outgoing_.assign(query.begin(), query.end());
  WriteId(outgoing_, static_cast<std::uint16_t>(route.id));
  if (dumps_) dumps_->Put(DumpFiles::File::kForwardedQuery, outgoing_);
  const bool probe = kind == RouteKind::kProbe;
  const SendResult result = output_.SendUpstream(route.socket, outgoing_);
  if (!result.Sent()) {
    health_.Unreachable(upstream, probe, now);  // not resolved yet, say
    return SendOutcome::kRefused;
  }
  health_.Sent(upstream, probe, now);
  if (tap_) tap_->ForwarderQuery(result.to, false, outgoing_, now);
  sent = {route, result.to, now, static_cast<std::uint8_t>(upstream), kind};
  return SendOutcome::kSent;
}

UpstreamSelector::SendOutcome UpstreamSelector::SendFirst(std::span<const std::uint8_t> query,
                                                          RelayClock::time_point now,
                                                          Route& first) {
  SendOutcome outcome = SendOutcome::kRefused;
  for (int pass = 0; pass < 2 && outcome == SendOutcome::kRefused; ++pass) {
    const bool wantUp = pass == 0;
    for (std::size_t u = 0; u < upstreams_ && outcome == SendOutcome::kRefused; ++u) {
      if (health_.IsUp(u) == wantUp) outcome = SendQueryTo(u, query, RouteKind::kFirst, now, first);
    }
  }
  return outcome;
}

void UpstreamSelector::SendProbes(ExchangeNumber exchange, std::span<const std::uint8_t> query,
                                  std::size_t first, RelayClock::time_point now) {
  for (std::size_t u = 0; u < upstreams_; ++u) {
    if (u == first || pending_.ExchangeAt(exchange).query.empty() || !health_.ProbeDue(u, now) ||
        !pending_.RouteRoom())
      continue;
    Route probe;
    if (SendQueryTo(u, query, RouteKind::kProbe, now, probe) == SendOutcome::kSent)
      pending_.AddRoute(exchange, probe);
  }
}

std::optional<std::size_t> UpstreamSelector::NextUntried(const Exchange& exchange,
                                                         std::size_t after) const {
  // One that is up first; when none is, the next all the same, as the first of all takes a miss
  // when every upstream is down: an upstream that saw only the queries no one could answer may
  // have gone down while it works.
  std::optional<std::size_t> down;
  for (std::size_t step = 1; step < upstreams_; ++step) {
    const std::size_t u = (after + step) % upstreams_;
    if ((exchange.tried & (1u << u)) != 0) continue;
    if (health_.IsUp(u)) return u;
    if (!down) down = u;
  }
  return down;
}

bool UpstreamSelector::SendOnward(ExchangeNumber exchange, std::size_t after, RouteKind kind,
                                  RelayClock::time_point now) {
  const Exchange& x = pending_.ExchangeAt(exchange);
  if (x.query.empty() || !pending_.RouteRoom()) return false;
  const std::optional<std::size_t> next = NextUntried(x, after);
  if (!next) return false;
  Route sent;
  if (SendQueryTo(*next, x.query, kind, now, sent) != SendOutcome::kSent) return false;
  pending_.AddRoute(exchange, sent);
  return true;
}

void UpstreamSelector::JudgeOverdue(RelayClock::time_point now) {
  for (std::size_t u = 0; u < upstreams_; ++u) {
    const RelayClock::duration retry = health_.RetryTime(u);
    for (RouteNumber r = pending_.OldestUnjudged(u);
         r != PendingQueries::kNone && pending_.RouteAt(r).sentAt + retry <= now;
         r = pending_.OldestUnjudged(u)) {
      const RouteKind kind = pending_.RouteAt(r).kind;
      pending_.Judge(r);  // still matched: a late answer completes the query all the same
      health_.Missed(u, now);
      if (kind != RouteKind::kFirst) continue;
      Exchange& x = pending_.ExchangeAt(pending_.ExchangeOfRoute(r));
      if (x.retried) continue;
      x.retried = true;
      SendOnward(pending_.ExchangeOfRoute(r), u, RouteKind::kRetry, now);
    }
  }
}

bool UpstreamSelector::NextRetryTime(RelayClock::time_point& deadline, bool any) const {
  // A single upstream's retry time changes nothing but its counters, which the next turn
  // brings up to date, at the latest the turn of the deadline: no wake-up of its own.
  if (upstreams_ == 1) return any;
  for (std::size_t u = 0; u < upstreams_; ++u) {
    const RouteNumber r = pending_.OldestUnjudged(u);
    if (r == PendingQueries::kNone) continue;
    const RelayClock::time_point due = pending_.RouteAt(r).sentAt + health_.RetryTime(u);
    if (!any || due < deadline) deadline = due;
    any = true;
  }
  return any;
}

void UpstreamSelector::JudgeAll() {
  for (std::size_t u = 0; u < upstreams_; ++u) {
    for (RouteNumber r = pending_.OldestUnjudged(u); r != PendingQueries::kNone;
         r = pending_.OldestUnjudged(u))
      pending_.Judge(r);
  }
}

bool UpstreamSelector::HoldFailure(ExchangeNumber exchange, RouteNumber route,
                                   std::span<const std::uint8_t> answer,
                                   RelayClock::time_point now) {
  const Exchange& x = pending_.ExchangeAt(exchange);
  const std::size_t from = pending_.RouteAt(route).upstream;
  const bool othersInFlight = pending_.RoutesOf(exchange) > 1;
  const bool canGoOn = !x.query.empty() && pending_.RouteRoom() && NextUntried(x, from);
  if (!othersInFlight && !canGoOn) return false;  // no one else will answer: relayed now
  // The first failure is the one held; a full budget relays it now, as with one upstream.
  if (x.failure.empty() && !pending_.HoldFailure(exchange, answer)) return false;
  pending_.RetireRoute(route);
  if (canGoOn) SendOnward(exchange, from, RouteKind::kFailover, now);
  return pending_.RoutesOf(exchange) > 0;
}

}  // namespace relay
