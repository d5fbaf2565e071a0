#include "relay/forward/DatagramHandler.h"

#include <algorithm>

#include "relay/wire/Wire.h"

namespace relay {
namespace {

std::unique_ptr<DumpFiles> DumpsOf(const HandlerSettings& settings) {
  if (!settings.dumps) return nullptr;
  return std::make_unique<DumpFiles>(settings.logFile + ".incoming.bin",
                                     settings.logFile + ".response.bin");
}

// A second route only ever goes to a second upstream.
PendingSizes PendingSizesOf(const DatagramOutput& output, const HandlerTables& tables) {
  const std::size_t places = tables.waitingPlaces;
  return {.places = places, .routes = UpstreamCountOf(output) > 1 ? 2 * places : places};
}

}  // namespace

DatagramHandler::DatagramHandler(AnswerCache& cache, LogSink& log, DatagramOutput& output,
                                 const HandlerSettings& settings, RandomNumbers random,
                                 const HandlerTables& tables)
    : log_(log),
      random_(random),
      dumps_(DumpsOf(settings)),
      pending_(tables.hashKey, PendingSizesOf(output, tables)),
      admission_(settings.clientRules, tables.hashKey, tables.rateLimitedClients, counters_),
      tap_(settings.tap),
      sender_(output, counters_, dumps_.get(), settings.tap),
      cache_(cache, log, sender_, counters_, settings.lifetimes, settings.tcpAsker != nullptr),
      selector_(output, pending_, random_, counters_, dumps_.get(), settings.tap),
      tcp_(settings.tcpAsker, pending_, random_, counters_, settings.tap) {
  // Always, not only with MaxPendingPerClient: a full table makes room by the clients' counts.
  pending_.CountByClient();
}

void DatagramHandler::QueryArrived(std::span<const std::uint8_t> datagram,
                                   const platform::Endpoint& source, RelayClock::time_point now) {
  Start(now);
  const std::optional<ClientKey> client = admission_.Admit(datagram, source, now);
  if (!client) return;
  sender_.SetClient(source);
  if (tap_) {
    source_ = source;
    tap_->ClientQuery(source, datagram, now);
  }
  const QuestionView question = ReadQuery(datagram, name_, key_);
  if (cache_.ServeHit(datagram, question, now)) return;
  log_.WriteLog(question.name);
  if (!FindPlace(*client, now)) return;
  const Joining joining = JoinInFlight(datagram, question, *client, now);
  if (joining == Joining::kJoined) return;
  Forward(datagram, question, *client, now, joining == Joining::kJoinable);
}

bool DatagramHandler::FindPlace(const ClientKey& client, RelayClock::time_point now) {
  // One client's share is full before the table is: the others' misses still find room.
  if (admission_.ShareFull(pending_, client)) {
    sender_.SendEmpty(counters_.clientFull, now, AnswerSource::kClientFull);
    return false;
  }
  // A full table takes the oldest place of the busiest client for one that holds fewer; only a
  // client holding as many as anyone is turned away. Done before the exchange in flight is
  // looked for, since the place taken may have been its last client's.
  if (pending_.Full() &&
      !pending_.TakeOldestOfBusiest(client, [&](const Waiter& waiter, const Exchange&) {
        sender_.SendEmptyFor(waiter, counters_.evicted, AnswerSource::kEvicted);
      })) {
    // No room to wait: answered, never dropped.
    sender_.SendEmpty(counters_.tableFull, now, AnswerSource::kTableFull);
    return false;
  }
  return true;
}

DatagramHandler::Joining DatagramHandler::JoinInFlight(std::span<const std::uint8_t> datagram,
                                                       const QuestionView& question,
                                                       const ClientKey& client,
                                                       RelayClock::time_point now) {
  if (!question.Plain()) return Joining::kAlone;
  // The same question is in flight already: wait for its answer rather than ask again. Only
  // a client whose UDP payload size is the first client's takes the same answer; one with
  // another size asks on its own, and no one joins it.
  const ExchangeNumber inFlight = pending_.FindByKey(question.cacheKey);
  if (inFlight == PendingQueries::kNone) return Joining::kJoinable;
  if (pending_.ExchangeAt(inFlight).udpPayloadSize != question.udpPayloadSize)
    return Joining::kAlone;
  pending_.Join(inFlight, IdBytes(datagram), now + kAnswerTimeout,
                CaseOf(datagram, question.nameEnd));
  pending_.AssignNewest(client);
  if (tap_) pending_.SetNewestClient(source_);
  counters_.joined.Add();
  return Joining::kJoined;
}

void DatagramHandler::Forward(std::span<const std::uint8_t> query, const QuestionView& question,
                              const ClientKey& client, RelayClock::time_point now, bool joinable) {
  Route first;
  const UpstreamSelector::SendOutcome outcome = selector_.SendFirst(query, now, first);
  if (outcome == UpstreamSelector::SendOutcome::kNoRoute) {
    sender_.SendEmpty(counters_.tableFull, now, AnswerSource::kTableFull);
    return;
  }
  if (outcome == UpstreamSelector::SendOutcome::kRefused) {
    counters_.sendFailed.Add();  // no upstream could be sent to: the client is left without one
    return;
  }
  counters_.forwarded.Add();
  const ExchangeNumber exchange = pending_.Start({.first = first,
                                                  .question = question.question,
                                                  .key = question.cacheKey,
                                                  .udpPayloadSize = question.udpPayloadSize,
                                                  .joinable = joinable,
                                                  .clientId = IdBytes(query),
                                                  .deadline = now + kAnswerTimeout,
                                                  .nameCase = CaseOf(query, question.nameEnd)});
  pending_.AssignNewest(client);
  if (tap_) pending_.SetNewestClient(source_);
  if (selector_.Count() == 1 && !tcp_.Enabled()) return;
  // Kept for a retry, a failover or a TCP retry, unless it is longer than any plain query: such
  // junk goes to one upstream only, and only once.
  if (query.size() <= PendingQueries::kKeptTextBytes)
    pending_.ExchangeAt(exchange).query.assign(query.begin(), query.end());
  if (selector_.Count() > 1) selector_.SendProbes(exchange, query, first.upstream, now);
}

void DatagramHandler::UpstreamRead(std::size_t socket, std::span<const std::uint8_t> data,
                                   const platform::Endpoint& from, RelayClock::time_point now) {
  Start(now);
  // Only an answer on the socket its query left from, from where the query went, with the
  // relay's ID and the query's question completes it; anything else (late, forged, stray) is
  // dropped.
  // Most junk ends at the route, before its question is read. A datagram without QR is no
  // answer, whatever it repeats.
  const RouteNumber route =
      HasAnswerFlag(data) ? pending_.FindRoute(RouteOf(static_cast<std::uint32_t>(socket), data))
                          : PendingQueries::kNone;
  if (route == PendingQueries::kNone) {
    counters_.unmatched.Add();
    return;
  }
  if (tap_) tap_->ForwarderResponse(from, false, data, pending_.RouteAt(route).sentAt, now);
  const QuestionView asked = ReadQuestionKey(data, question_);
  if (!pending_.Answers(route, from, asked.question)) {
    counters_.unmatched.Add();
    return;
  }
  const UpstreamAnswerView read = ReadUpstreamAnswer(data, asked);
  const ExchangeNumber exchange = pending_.ExchangeOfRoute(route);
  selector_.Answered(route, now, read.failed);
  if (exchange == PendingQueries::kNone) {
    // A probe whose query another upstream answered first: its upstream is back, but the
    // answer is late for every client, as any other late answer.
    pending_.ForgetOrphan(route);
    counters_.unmatched.Add();
    return;
  }
  // Answered, so never a miss; a probe that answered is not left behind when its query ends.
  pending_.Judge(route);
  sender_.DumpAnswer(data);
  const bool truncated = !read.failed && read.truncated;
  // A query whose truncated answer is asked for over TCP waits for that: only a whole answer
  // completes it sooner.
  if (pending_.ExchangeAt(exchange).awaitingTcp && (read.failed || truncated)) {
    pending_.RetireRoute(route);
    return;
  }
  // Another upstream may yet answer better: the failure waits for it.
  if (read.failed && selector_.Count() > 1 && selector_.HoldFailure(exchange, route, data, now))
    return;
  if (truncated && tcp_.Ask(exchange, route, data, now)) return;
  RelayAnswer(exchange, data, read, now);
}

void DatagramHandler::TcpExchangeEnded(std::uint64_t ticket, std::span<const std::uint8_t> answer,
                                       RelayClock::time_point now) {
  Start(now);
  const std::optional<ExchangeNumber> exchange = tcp_.End(ticket, answer, now);
  if (!exchange) return;
  // Its clients were answered meanwhile: by another upstream, or at their deadlines.
  if (!pending_.InFlight(*exchange, ticket)) {
    counters_.tcpFailed.Add();
    return;
  }
  pending_.ExchangeAt(*exchange).awaitingTcp = false;
  // The asker matched it with the query; its question is read once more for the relaying.
  const UpstreamAnswerView read = ReadUpstreamAnswer(answer, question_);
  const bool whole = !answer.empty() && answer.size() <= kLargestRelayedAnswer &&
                     HasAnswerFlag(answer) &&
                     read.asked.question == pending_.ExchangeAt(*exchange).question;
  if (whole) {
    counters_.tcpAnswered.Add();
    sender_.DumpAnswer(answer);
    RelayAnswer(*exchange, answer, read, now);
    return;
  }
  counters_.tcpFailed.Add();
  // The cut answer, which was no failure when it came.
  const std::span<const std::uint8_t> cut = tcp_.LastTruncated();
  RelayAnswer(*exchange, cut, ReadUpstreamAnswer(cut, question_), now);
}

void DatagramHandler::RelayAnswer(ExchangeNumber exchange, std::span<const std::uint8_t> data,
                                  const UpstreamAnswerView& read, RelayClock::time_point now) {
  const Exchange& x = pending_.ExchangeAt(exchange);
  const bool plain = !x.key.empty();
  // Only a plain query's exchange is shared; its answer goes to each client in the client's own
  // letter case, and its COOKIE option only to the client whose query went upstream.
  const AnswerView answer = plain ? read.answer : AnswerView{};
  // An upstream that fails, when a kept answer may stand in: every client gets that instead.
  if (plain && read.failed && cache_.ServesStale() &&
      cache_.FindStandIn(x.key, x.udpPayloadSize, now)) {
    pending_.Complete(exchange, [&](const Waiter& waiter) { cache_.SendStandIn(waiter); });
    return;
  }
  // An answer is kept for as long as its records allow; one that must not live is relayed only.
  const std::uint32_t lifetime = plain && answer.cacheable ? cache_.LifetimeFor(read.times) : 0;
  const bool cacheable = lifetime != 0;
  if (cacheable) answerKey_.assign(x.key);
  if (answer.HasCookie()) sender_.KeepWithoutCookie(data, answer);
  bool delivered = false;
  pending_.Complete(exchange, [&](const Waiter& waiter) {
    if (sender_.SendTo(waiter, data, answer, read.asked.nameEnd, plain)) delivered = true;
  });
  // What is kept carries no client's cookie; it keeps the upstream's spelling, each hit writes
  // its client's in.
  if (cacheable && delivered)
    cache_.Keep(answerKey_, answer.HasCookie() ? sender_.AnswerWithoutCookie() : data, now,
                lifetime);
}

void DatagramHandler::CompleteDue(RelayClock::time_point now, RelayClock::time_point judgeAt) {
  Start(now);
  selector_.JudgeOverdue(std::min(now, judgeAt));
  pending_.ExpireDue(now, [&](const Waiter& waiter, const Exchange& exchange) {
    const bool plain = !exchange.key.empty();
    // The upstream answered, but its whole answer did not come over TCP in time: the cut one
    // it sent over UDP.
    if (const std::vector<std::uint8_t>* truncated = tcp_.TruncatedAnswerOf(exchange)) {
      sender_.SendHeld(waiter, *truncated, plain);
      return;
    }
    // No upstream answered in time: a kept answer stands in where one may, else the failure
    // an upstream answered, if one did.
    if (cache_.ServesStale() && plain &&
        cache_.FindStandIn(exchange.key, exchange.udpPayloadSize, now)) {
      cache_.SendStandIn(waiter);
      return;
    }
    if (!exchange.failure.empty()) {
      sender_.SendHeld(waiter, exchange.failure, plain);
      return;
    }
    sender_.SendEmptyFor(waiter, counters_.timedOut, AnswerSource::kTimedOut);
  });
}

void DatagramHandler::CompleteAll() {
  pending_.ExpireAll([&](const Waiter& waiter, const Exchange&) {
    sender_.SendEmptyFor(waiter, counters_.timedOut, AnswerSource::kTimedOut);
  });
  // What is left are probes whose queries were answered: at a stop they are done with.
  selector_.JudgeAll();
}

}  // namespace relay
