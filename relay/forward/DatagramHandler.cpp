#include "relay/forward/DatagramHandler.h"

#include <algorithm>

#include "relay/wire/CacheKey.h"
#include "relay/wire/Wire.h"

namespace relay {
namespace {

constexpr std::string_view kHitPrefix = "Cache Hit ";
// A forwarded query takes a fresh route; on the rare collision with one in flight another is
// drawn, and after this many the query is answered as if the table were full.
constexpr int kRouteDraws = 8;

// The relay's time as the cache keeps it.
std::int64_t MillisecondsOf(RelayClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Whether an upstream's answer says that it failed: SERVFAIL or REFUSED, counting the extended
// RCODE of an OPT record where its records can be read.
bool IsServerFailure(std::span<const std::uint8_t> answer) {
  const std::optional<DnsHeader> header = DnsHeader::Of(answer);
  if (!header) return false;
  const RecordTimes times = ReadRecordTimes(answer);
  const unsigned rcode = times.walked ? times.rcode : header->Rcode();
  return rcode == kRcodeServerFailure || rcode == kRcodeRefused;
}

}  // namespace

DatagramHandler::DatagramHandler(AnswerCache& cache, LogSink& log, DatagramOutput& output,
                                 RandomNumbers random, const HandlerTables& tables)
    : cache_(cache),
      log_(log),
      output_(output),
      upstreams_(std::clamp<std::size_t>(output.UpstreamCount(), 1, kMaxUpstreams)),
      random_(random),
      // A second route only ever goes to a second upstream.
      rateLimitedClients_(tables.rateLimitedClients),
      hashKey_(tables.hashKey),
      pending_(hashKey_,
               {.places = tables.waitingPlaces,
                .routes = upstreams_ > 1 ? 2 * tables.waitingPlaces : tables.waitingPlaces}),
      health_(upstreams_, counters_) {
  for (std::size_t u = 0; u < upstreams_; ++u) sockets_[u] = output.SocketsOf(u);
  // Always, not only with MaxPendingPerClient: a full table makes room by the clients' counts.
  pending_.CountByClient();
}

void DatagramHandler::SetDumps(bool enabled, const std::string& logFile) {
  dumps_.reset();
  if (enabled)
    dumps_ = std::make_unique<DumpFiles>(logFile + ".incoming.bin", logFile + ".response.bin");
}

bool DatagramHandler::FlushDumps(std::chrono::milliseconds limit) {
  return dumps_ == nullptr || dumps_->Flush(limit);
}

void DatagramHandler::SetClientRules(const ClientRules& rules) {
  allowFrom_ = rules.allowFrom;
  maxPendingPerClient_ = rules.maxPendingPerClient;
  clientPrefixV6_ = rules.clientPrefixV6;
  rateLimiter_.reset();
  if (rules.maxQueriesPerSecondPerClient != 0)
    rateLimiter_ = std::make_unique<ClientRateLimiter>(rules.maxQueriesPerSecondPerClient, hashKey_,
                                                       rateLimitedClients_);
}

void DatagramHandler::OversizedQueryArrived(const platform::Endpoint& source) {
  if (!allowFrom_.Allows(source.address)) {
    counters_.notAllowed.Add();
    return;
  }
  counters_.oversized.Add();
}

void DatagramHandler::QueryArrived(std::span<const std::uint8_t> datagram,
                                   const platform::Endpoint& source, RelayClock::time_point now) {
  now_ = now;
  // A sender outside the allowed networks is not heard at all: not a byte of its datagram is
  // read.
  if (!allowFrom_.Allows(source.address)) {
    counters_.notAllowed.Add();
    return;
  }
  // An answer arriving where queries do is nobody's query: dropped unseen.
  if (HasAnswerFlag(datagram)) {
    counters_.answerFlagged.Add();
    return;
  }
  const ClientKey client = ClientKeyOf(source.address, clientPrefixV6_);
  if (rateLimiter_ && !rateLimiter_->Admit(client, now)) {
    counters_.rateLimited.Add();
    return;
  }
  counters_.queries.Add();
  source_ = source;
  if (tap_) tap_->ClientQuery(source, datagram, now);
  const QuestionView question = ReadQuery(datagram, name_, key_);
  const bool plain = question.Plain();
  if (plain) {
    bool hit = false;
    AnswerAge age;
    {
      // Copied out, so that no lock is held while the answer is sent. An answer larger than
      // the asker's buffer takes is no answer for it: it is asked for again. So is one past its
      // lifetime, which the new answer replaces.
      AnswerCache::Locked cache = cache_.Lock();
      CachedAnswer* entry = cache.Find(question.cacheKey);
      if (entry != nullptr && ServableTo(entry->Size(), question.answerRoom)) {
        age = AgeOf(*entry, now);
        if (age.state == AnswerAge::State::kFresh) {
          const auto data = entry->Data();
          outgoing_.assign(data.begin(), data.end());
          hit = true;
        } else {
          counters_.expired.Add();
        }
      }
    }
    if (hit) {
      PutIdBytes(outgoing_, IdBytes(datagram));
      // The asker's own spelling of the name: the stored answer repeats the question in the
      // case of whoever asked first.
      ApplyCase(outgoing_, question.nameEnd, CaseOf(datagram, question.nameEnd));
      // How long the answer has left, in every record: a downstream cache keeps it no longer.
      if (age.aged) AgeTtls(outgoing_, age.elapsed, age.left);
      if (!SendToAnswerEndpoint(outgoing_, now, source, AnswerSource::kCacheHit)) return;
      counters_.hits.Add();
      hitLine_.assign(kHitPrefix);
      hitLine_ += question.name;
      log_.WriteLog(hitLine_);
      return;
    }
  }
  log_.WriteLog(question.name);
  // One client's share is full before the table is: the others' misses still find room.
  if (ClientFull(client)) {
    RelayEmpty(counters_.clientFull, now, source, AnswerSource::kClientFull);
    return;
  }
  // A full table takes the oldest place of the busiest client for one that holds fewer; only a
  // client holding as many as anyone is turned away. Done before the exchange in flight is
  // looked for, since the place taken may have been its last client's.
  if (pending_.Full() && !TakeBusiestsOldestPlace(client)) {
    RelayEmpty(counters_.tableFull, now, source, AnswerSource::kTableFull);  // never dropped
    return;
  }
  bool joinable = plain;
  if (plain) {
    // The same question is in flight already: wait for its answer rather than ask again. Only
    // a client whose buffer is the asker's takes the same answer; one with another buffer asks
    // on its own, and no one joins it.
    const std::uint32_t inFlight = pending_.FindByKey(question.cacheKey);
    if (inFlight != PendingQueries::kNone) {
      if (pending_.ExchangeAt(inFlight).answerRoom == question.answerRoom) {
        pending_.Join(inFlight, IdBytes(datagram), now + kAnswerTimeout,
                      CaseOf(datagram, question.nameEnd));
        AssignWaiter(client);
        counters_.joined.Add();
        return;
      }
      joinable = false;
    }
  }
  Forward(datagram, question, client, now, joinable);
}

bool DatagramHandler::TakeBusiestsOldestPlace(const ClientKey& client) {
  return pending_.TakeOldestOfBusiest(client, [&](const Waiter& waiter, const Exchange&) {
    RelayEmpty(counters_.evicted, ArrivalOf(waiter), waiter.client, AnswerSource::kEvicted);
  });
}

bool DatagramHandler::ChooseRoute(std::span<const std::uint8_t> query, std::size_t upstream,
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

DatagramHandler::SendOutcome DatagramHandler::SendQueryTo(std::size_t upstream,
                                                          std::span<const std::uint8_t> query,
                                                          RouteKind kind,
                                                          RelayClock::time_point now, Route& sent) {
  UpstreamRoute route;
  if (!ChooseRoute(query, upstream, route)) return SendOutcome::kNoRoute;
  outgoing_.assign(query.begin(), query.end());
  WriteId(outgoing_, static_cast<std::uint16_t>(route.id));
  if (dumps_) dumps_->Put(DumpFiles::File::kIncoming, outgoing_);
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

void DatagramHandler::Forward(std::span<const std::uint8_t> query, const QuestionView& question,
                              const ClientKey& client, RelayClock::time_point now, bool joinable) {
  // The first upstream that is up, in order; when none is, the first of all. One that cannot
  // be sent to counts as down, and the next is tried.
  Route first;
  SendOutcome outcome = SendOutcome::kRefused;
  for (int pass = 0; pass < 2 && outcome == SendOutcome::kRefused; ++pass) {
    const bool wantUp = pass == 0;
    for (std::size_t u = 0; u < upstreams_ && outcome == SendOutcome::kRefused; ++u) {
      if (health_.IsUp(u) == wantUp) outcome = SendQueryTo(u, query, RouteKind::kFirst, now, first);
    }
  }
  if (outcome == SendOutcome::kNoRoute) {
    RelayEmpty(counters_.tableFull, now, source_, AnswerSource::kTableFull);
    return;
  }
  if (outcome == SendOutcome::kRefused) {
    counters_.sendFailed.Add();  // no upstream could be sent to: the client is left without one
    return;
  }
  counters_.forwarded.Add();
  const std::uint32_t exchange =
      pending_.Start(first.route, first.target, question.question, question.cacheKey,
                     IdBytes(query), now + kAnswerTimeout, CaseOf(query, question.nameEnd),
                     question.answerRoom, joinable, first.upstream, now);
  AssignWaiter(client);
  if (upstreams_ == 1 && tcpAsker_ == nullptr) return;
  // Kept for a retry, a failover or a TCP retry, unless it is longer than any plain query: such
  // junk goes to one upstream only, and only once.
  if (query.size() <= PendingQueries::kKeptTextBytes)
    pending_.ExchangeAt(exchange).query.assign(query.begin(), query.end());
  if (upstreams_ == 1) return;
  for (std::size_t u = 0; u < upstreams_; ++u) {
    if (u == first.upstream || pending_.ExchangeAt(exchange).query.empty() ||
        !health_.ProbeDue(u, now) || !pending_.RouteRoom())
      continue;
    Route probe;
    if (SendQueryTo(u, query, RouteKind::kProbe, now, probe) == SendOutcome::kSent)
      pending_.AddRoute(exchange, probe);
  }
}

std::optional<std::size_t> DatagramHandler::NextUntried(const Exchange& exchange,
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

bool DatagramHandler::SendOnward(std::uint32_t exchange, std::size_t after, RouteKind kind,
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

void DatagramHandler::JudgeOverdue(RelayClock::time_point now) {
  for (std::size_t u = 0; u < upstreams_; ++u) {
    const RelayClock::duration retry = health_.RetryTime(u);
    for (std::uint32_t r = pending_.OldestUnjudged(u);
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

bool DatagramHandler::NextDeadline(RelayClock::time_point& deadline) const {
  bool any = pending_.NextDeadline(deadline);
  // A single upstream's retry time changes nothing but its counters, which the next turn
  // brings up to date, at the latest the turn of the deadline: no wake-up of its own.
  if (upstreams_ == 1) return any;
  for (std::size_t u = 0; u < upstreams_; ++u) {
    const std::uint32_t r = pending_.OldestUnjudged(u);
    if (r == PendingQueries::kNone) continue;
    const RelayClock::time_point due = pending_.RouteAt(r).sentAt + health_.RetryTime(u);
    if (!any || due < deadline) deadline = due;
    any = true;
  }
  return any;
}

bool DatagramHandler::HoldFailure(std::uint32_t exchange, std::uint32_t route,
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

void DatagramHandler::UpstreamRead(std::size_t socket, std::span<const std::uint8_t> data,
                                   const platform::Endpoint& from, RelayClock::time_point now) {
  now_ = now;
  // Only an answer on the socket its query left from, from where the query went, with the
  // relay's ID and the query's question completes it; anything else (late, forged, stray) is
  // dropped.
  // Most junk ends at the route, before its question is read. A datagram without QR is no
  // answer, whatever it repeats.
  const std::uint32_t route =
      HasAnswerFlag(data) ? pending_.FindRoute(RouteOf(static_cast<std::uint32_t>(socket), data))
                          : PendingQueries::kNone;
  if (route == PendingQueries::kNone) {
    counters_.unmatched.Add();
    return;
  }
  const QuestionView asked = ReadQuestionKey(data, question_);
  if (!pending_.Answers(route, from, asked.question)) {
    counters_.unmatched.Add();
    return;
  }
  if (tap_) tap_->ForwarderResponse(from, false, data, pending_.RouteAt(route).sentAt, now);
  const std::uint32_t exchange = pending_.ExchangeOfRoute(route);
  const bool failed = IsServerFailure(data);
  health_.Answered(pending_.RouteAt(route).upstream, now - pending_.RouteAt(route).sentAt, failed);
  if (exchange == PendingQueries::kNone) {
    // A probe whose query another upstream answered first: its upstream is back, but the
    // answer is late for every client, as any other late answer.
    pending_.ForgetOrphan(route);
    counters_.unmatched.Add();
    return;
  }
  // Answered, so never a miss; a probe that answered is not left behind when its query ends.
  pending_.Judge(route);
  if (dumps_) dumps_->Put(DumpFiles::File::kResponse, data);
  const std::optional<DnsHeader> header = DnsHeader::Of(data);
  const bool truncated = !failed && header && header->Tc();
  // A query whose truncated answer is asked for over TCP waits for that: only a whole answer
  // completes it sooner.
  if (pending_.ExchangeAt(exchange).awaitingTcp && (failed || truncated)) {
    pending_.RetireRoute(route);
    return;
  }
  // Another upstream may yet answer better: the failure waits for it.
  if (failed && upstreams_ > 1 && HoldFailure(exchange, route, data, now)) return;
  if (truncated && AskOverTcp(exchange, route, data, now)) return;
  RelayAnswer(exchange, data, asked, failed, now);
}

bool DatagramHandler::AskOverTcp(std::uint32_t exchange, std::uint32_t route,
                                 std::span<const std::uint8_t> truncated,
                                 RelayClock::time_point now) {
  Exchange& x = pending_.ExchangeAt(exchange);
  if (tcpAsker_ == nullptr || x.query.size() < kHeaderSize) return false;
  const auto free = std::find_if(tcpRetries_.begin(), tcpRetries_.end(),
                                 [](const TcpRetry& retry) { return retry.ticket == 0; });
  if (free == tcpRetries_.end()) return false;  // as many as may be under way: relayed as it is
  // An ID of its own, as every query upstream has: the TCP answer must repeat it.
  outgoing_.assign(x.query.begin(), x.query.end());
  WriteId(outgoing_, static_cast<std::uint16_t>(random_.Next() & 0xFFFF));
  const TcpQuestion question{x.serial, pending_.RouteAt(route).target, outgoing_, x.question,
                             pending_.FirstDeadline(exchange)};
  if (now >= question.deadline || !tcpAsker_->Ask(question)) return false;
  free->ticket = x.serial;
  free->exchange = exchange;
  free->truncated.assign(truncated.begin(), truncated.end());
  free->upstream = question.upstream;
  free->askedAt = now;
  if (tap_) tap_->ForwarderQuery(question.upstream, true, outgoing_, now);
  ++tcpInFlight_;
  x.awaitingTcp = true;
  counters_.tcpRetries.Add();
  pending_.RetireRoute(route);
  return true;
}

const std::vector<std::uint8_t>* DatagramHandler::TruncatedAnswerOf(
    const Exchange& exchange) const {
  if (!exchange.awaitingTcp) return nullptr;
  for (const TcpRetry& retry : tcpRetries_) {
    if (retry.ticket == exchange.serial) return &retry.truncated;
  }
  return nullptr;
}

void DatagramHandler::TcpExchangeEnded(std::uint64_t ticket, std::span<const std::uint8_t> answer,
                                       RelayClock::time_point now) {
  now_ = now;
  const auto retry = std::find_if(tcpRetries_.begin(), tcpRetries_.end(), [&](const TcpRetry& r) {
    return ticket != 0 && r.ticket == ticket;
  });
  if (retry == tcpRetries_.end()) return;  // not asked, or ended already
  retry->ticket = 0;
  --tcpInFlight_;
  tcpTruncated_.swap(retry->truncated);
  if (tap_ && !answer.empty())
    tap_->ForwarderResponse(retry->upstream, true, answer, retry->askedAt, now);
  const std::uint32_t exchange = retry->exchange;
  // Its clients were answered meanwhile: by another upstream, or at their deadlines.
  if (!pending_.InFlight(exchange, ticket)) {
    counters_.tcpFailed.Add();
    return;
  }
  pending_.ExchangeAt(exchange).awaitingTcp = false;
  // The asker matched it with the query; its question is read once more for the relaying.
  QuestionView asked = ReadQuestionKey(answer, question_);
  const bool whole = !answer.empty() && answer.size() <= kLargestRelayedAnswer &&
                     HasAnswerFlag(answer) &&
                     asked.question == pending_.ExchangeAt(exchange).question;
  if (whole) {
    counters_.tcpAnswered.Add();
    if (dumps_) dumps_->Put(DumpFiles::File::kResponse, answer);
    RelayAnswer(exchange, answer, asked, IsServerFailure(answer), now);
    return;
  }
  counters_.tcpFailed.Add();
  asked = ReadQuestionKey(tcpTruncated_, question_);
  RelayAnswer(exchange, tcpTruncated_, asked, false, now);
}

void DatagramHandler::AbandonTcpRetries() {
  for (TcpRetry& retry : tcpRetries_) {
    if (retry.ticket == 0) continue;
    // A client still waiting then takes whatever else comes, as if no retry had been asked.
    if (pending_.InFlight(retry.exchange, retry.ticket))
      pending_.ExchangeAt(retry.exchange).awaitingTcp = false;
    retry.ticket = 0;
    retry.truncated.clear();
    counters_.tcpFailed.Add();
  }
  tcpInFlight_ = 0;
}

void DatagramHandler::RelayAnswer(std::uint32_t exchange, std::span<const std::uint8_t> data,
                                  const QuestionView& asked, bool failed,
                                  RelayClock::time_point now) {
  const Exchange& x = pending_.ExchangeAt(exchange);
  const bool plain = !x.key.empty();
  // Only a plain query's exchange is shared; its answer goes to each client in the client's own
  // letter case, and its COOKIE option only to the client whose query went upstream.
  const AnswerView answer = plain ? ReadAnswer(data, asked.end) : AnswerView{};
  // An upstream that fails, when a kept answer may stand in: every client gets that instead.
  if (plain && failed && ServesStale() && FindStandIn(x.key, x.answerRoom, now)) {
    pending_.Complete(exchange, [&](const Waiter& waiter) { SendStandIn(waiter); });
    return;
  }
  // An answer is kept for as long as its records allow; one that must not live is relayed only.
  std::uint32_t lifetime = kForever;
  if (plain && answer.cacheable && rules_.expireByTtl)
    lifetime = LifetimeOf(ReadRecordTimes(data), rules_);
  const bool cacheable = plain && answer.cacheable && lifetime != 0;
  if (cacheable) answerKey_.assign(x.key);
  if (answer.HasCookie()) CopyWithoutCookie(data, answer, shared_);
  bool delivered = false;
  pending_.Complete(exchange, [&](const Waiter& waiter) {
    if (SendAnswerTo(waiter, data, answer, asked.nameEnd, plain)) delivered = true;
  });
  // What is kept carries no client's cookie; it keeps the upstream's spelling, each hit writes
  // its asker's in.
  if (cacheable && delivered) {
    cache_.Lock().Add(answerKey_,
                      answer.HasCookie() ? std::span<const std::uint8_t>(shared_) : data,
                      MillisecondsOf(now), lifetime);
  }
}

bool DatagramHandler::SendAnswerTo(const Waiter& waiter, std::span<const std::uint8_t> answer,
                                   const AnswerView& view, std::size_t nameEnd, bool plain) {
  if (view.HasCookie() && !waiter.asked) {
    outgoing_.assign(shared_.begin(), shared_.end());
  } else {
    outgoing_.assign(answer.begin(), answer.end());
  }
  PutIdBytes(outgoing_, std::span(waiter.id).first(waiter.idSize));
  if (plain) ApplyCase(outgoing_, nameEnd, waiter.nameCase);
  if (!SendToAnswerEndpoint(outgoing_, ArrivalOf(waiter), waiter.client, AnswerSource::kUpstream))
    return false;
  counters_.answered.Add();
  return true;
}

void DatagramHandler::SendHeldAnswer(const Waiter& waiter, const Exchange& exchange,
                                     std::span<const std::uint8_t> held) {
  const bool plain = !exchange.key.empty();
  const QuestionView asked = ReadQuestionKey(held, question_);
  const AnswerView view = plain ? ReadAnswer(held, asked.end) : AnswerView{};
  if (view.HasCookie()) CopyWithoutCookie(held, view, shared_);
  if (dumps_) dumps_->Put(DumpFiles::File::kResponse, held);
  SendAnswerTo(waiter, held, view, asked.nameEnd, plain);
}

void DatagramHandler::CompleteDue(RelayClock::time_point now, RelayClock::time_point judgeAt) {
  now_ = now;
  JudgeOverdue(std::min(now, judgeAt));
  pending_.ExpireDue(now, [&](const Waiter& waiter, const Exchange& exchange) {
    // The upstream answered, but its whole answer did not come over TCP in time: the cut one
    // it sent over UDP.
    if (const std::vector<std::uint8_t>* truncated = TruncatedAnswerOf(exchange)) {
      SendHeldAnswer(waiter, exchange, *truncated);
      return;
    }
    // No upstream answered in time: a kept answer stands in where one may, else the failure
    // an upstream answered, if one did.
    if (ServesStale() && !exchange.key.empty() &&
        FindStandIn(exchange.key, exchange.answerRoom, now)) {
      SendStandIn(waiter);
      return;
    }
    if (!exchange.failure.empty()) {
      SendHeldAnswer(waiter, exchange, exchange.failure);
      return;
    }
    RelayEmpty(counters_.timedOut, ArrivalOf(waiter), waiter.client, AnswerSource::kTimedOut);
  });
}

void DatagramHandler::CompleteAll() {
  pending_.ExpireAll([&](const Waiter& waiter, const Exchange&) {
    RelayEmpty(counters_.timedOut, ArrivalOf(waiter), waiter.client, AnswerSource::kTimedOut);
  });
  // What is left are probes whose queries were answered: at a stop they are done with.
  for (std::size_t u = 0; u < upstreams_; ++u) {
    for (std::uint32_t r = pending_.OldestUnjudged(u); r != PendingQueries::kNone;
         r = pending_.OldestUnjudged(u))
      pending_.Judge(r);
  }
}

AnswerAge DatagramHandler::AgeOf(const CachedAnswer& entry, RelayClock::time_point now) const {
  return AgeAt(entry.CachedAt(), entry.Lifetime(), MillisecondsOf(now), rules_);
}

bool DatagramHandler::FindStandIn(std::string_view key, std::uint16_t answerRoom,
                                  RelayClock::time_point now) {
  AnswerAge age;
  {
    AnswerCache::Locked cache = cache_.Lock();
    CachedAnswer* entry = cache.Find(key);
    if (entry == nullptr || !ServableTo(entry->Size(), answerRoom)) return false;
    age = AgeOf(*entry, now);
    if (age.state == AnswerAge::State::kGone) return false;
    const auto data = entry->Data();
    stale_.assign(data.begin(), data.end());
  }
  // A stale answer is served with a short TTL (RFC 8767 §4), so that it is asked for again soon.
  if (age.state == AnswerAge::State::kStale) {
    SetTtls(stale_, kStaleTtl);
  } else if (age.aged) {
    AgeTtls(stale_, age.elapsed, age.left);
  }
  return true;
}

void DatagramHandler::SendStandIn(const Waiter& waiter) {
  outgoing_.assign(stale_.begin(), stale_.end());
  PutIdBytes(outgoing_, std::span(waiter.id).first(waiter.idSize));
  ApplyCase(outgoing_, ReadQuestionKey(outgoing_, question_).nameEnd, waiter.nameCase);
  if (dumps_) dumps_->Put(DumpFiles::File::kResponse, outgoing_);
  if (SendToAnswerEndpoint(outgoing_, ArrivalOf(waiter), waiter.client, AnswerSource::kStale))
    counters_.staleServed.Add();
}

void DatagramHandler::RelayEmpty(RelayCount& reason, RelayClock::time_point arrived,
                                 const platform::Endpoint& client, AnswerSource why) {
  if (dumps_) dumps_->Put(DumpFiles::File::kResponse, {});
  if (SendToAnswerEndpoint({}, arrived, client, why)) reason.Add();
}

bool DatagramHandler::SendToAnswerEndpoint(std::span<const std::uint8_t> bytes,
                                           RelayClock::time_point arrived,
                                           const platform::Endpoint& client, AnswerSource source) {
  const SendResult sent = output_.SendAnswer(bytes);
  if (sent.Sent()) {
    if (tap_) tap_->ClientResponse(client, sent.to, bytes, source, arrived, now_);
    counters_.answerLatency.Record(now_ - arrived);
    return true;
  }
  counters_.sendFailed.Add();
  return false;  // ends the handling of this answer only; the relay goes on
}

}  // namespace relay
