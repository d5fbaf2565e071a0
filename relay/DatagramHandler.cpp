#include "relay/DatagramHandler.h"

#include <algorithm>

#include "relay/CacheKey.h"
#include "relay/Wire.h"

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
                                 RandomNumbers random)
    : cache_(cache),
      log_(log),
      output_(output),
      upstreamSockets_(output.UpstreamSockets()),
      random_(random) {}

void DatagramHandler::SetDumps(bool enabled, const std::string& logFile) {
  dumps_.reset();
  if (enabled)
    dumps_ = std::make_unique<DumpFiles>(logFile + ".incoming.bin", logFile + ".response.bin");
}

bool DatagramHandler::FlushDumps(std::chrono::milliseconds limit) {
  return dumps_ == nullptr || dumps_->Flush(limit);
}

void DatagramHandler::QueryArrived(std::span<const std::uint8_t> datagram,
                                   RelayClock::time_point now) {
  // An answer arriving where queries do is nobody's query: dropped unseen.
  if (HasAnswerFlag(datagram)) {
    counters_.answerFlagged.Add();
    return;
  }
  counters_.queries.Add();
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
      if (entry != nullptr && entry->Size() <= question.answerRoom) {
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
      if (!SendToAnswerEndpoint(outgoing_)) return;  // not sent: nothing is logged
      counters_.hits.Add();
      hitLine_.assign(kHitPrefix);
      hitLine_ += question.name;
      log_.WriteLog(hitLine_);
      return;
    }
  }
  log_.WriteLog(question.name);
  bool joinable = plain;
  if (plain) {
    // The same question is in flight already: wait for its answer rather than ask again. Only
    // a client whose buffer is the asker's takes the same answer; one with another buffer asks
    // on its own, and no one joins it.
    const std::uint32_t inFlight = pending_.FindByKey(question.cacheKey);
    if (inFlight != PendingQueries::kNone) {
      if (pending_.ExchangeAt(inFlight).answerRoom == question.answerRoom) {
        if (pending_.Full()) {
          RelayEmpty(counters_.tableFull);
          return;
        }
        pending_.Join(inFlight, IdBytes(datagram), now + kAnswerTimeout,
                      CaseOf(datagram, question.nameEnd));
        counters_.joined.Add();
        return;
      }
      joinable = false;
    }
  }
  Forward(datagram, question, now, joinable);
}

bool DatagramHandler::ChooseRoute(std::span<const std::uint8_t> query, UpstreamRoute& route) {
  const std::uint64_t sockets = upstreamSockets_;
  for (int draw = 0; draw < kRouteDraws; ++draw) {
    const std::uint64_t bits = random_.Next();
    // The top 48 bits scaled to the pool: unbiased for a pool whose size is a power of two.
    route.socket = static_cast<std::uint32_t>(((bits >> 16) * sockets) >> 48);
    route.id = query.size() < kIdSize ? RouteOf(route.socket, query).id
                                      : static_cast<std::uint32_t>(bits & 0xFFFF);
    if (!pending_.RouteInUse(route)) return true;
  }
  return false;
}

void DatagramHandler::Forward(std::span<const std::uint8_t> query, const QuestionView& question,
                              RelayClock::time_point now, bool joinable) {
  UpstreamRoute route;
  if (pending_.Full() || !ChooseRoute(query, route)) {
    RelayEmpty(counters_.tableFull);  // no room to wait for an answer: answered, never dropped
    return;
  }
  outgoing_.assign(query.begin(), query.end());
  WriteId(outgoing_, static_cast<std::uint16_t>(route.id));
  if (dumps_) dumps_->Put(DumpFiles::File::kIncoming, outgoing_);
  const SendResult sent = output_.SendUpstream(route.socket, outgoing_);
  if (!sent.Sent()) {
    counters_.sendFailed.Add();  // not resolved yet, say: the client is left without an answer
    return;
  }
  counters_.forwarded.Add();
  pending_.Start(route, sent.to, question.question, question.cacheKey, IdBytes(query),
                 now + kAnswerTimeout, CaseOf(query, question.nameEnd), question.answerRoom,
                 joinable);
}

void DatagramHandler::UpstreamRead(std::size_t socket, std::span<const std::uint8_t> data,
                                   const platform::Endpoint& from,
                                   RelayClock::time_point now) {
  // Only an answer on the socket its query left from, from where the query went, with the
  // relay's ID and the query's question completes it; anything else (late, forged, stray) is
  // dropped.
  // Most junk ends at the route, before its question is read. A datagram without QR is no
  // answer, whatever it repeats.
  const std::uint32_t exchange =
      HasAnswerFlag(data) ? pending_.FindByRoute(RouteOf(static_cast<std::uint32_t>(socket), data))
                          : PendingQueries::kNone;
  if (exchange == PendingQueries::kNone) {
    counters_.unmatched.Add();
    return;
  }
  const QuestionView asked = ReadQuestionKey(data, question_);
  if (!pending_.Answers(exchange, from, asked.question)) {
    counters_.unmatched.Add();
    return;
  }
  if (dumps_) dumps_->Put(DumpFiles::File::kResponse, data);
  const Exchange& x = pending_.ExchangeAt(exchange);
  const bool plain = !x.key.empty();
  // Only a plain query's exchange is shared; its answer goes to each client in the client's own
  // letter case, and its COOKIE option only to the client whose query went upstream.
  const AnswerView answer = plain ? ReadAnswer(data, asked.end) : AnswerView{};
  // An upstream that fails, when a kept answer may stand in: every client gets that instead.
  if (plain && ServesStale() && IsServerFailure(data) &&
      FindStandIn(x.key, x.answerRoom, now)) {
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
    if (answer.HasCookie() && !waiter.asked) {
      outgoing_.assign(shared_.begin(), shared_.end());
    } else {
      outgoing_.assign(data.begin(), data.end());
    }
    PutIdBytes(outgoing_, std::span(waiter.id).first(waiter.idSize));
    if (plain) ApplyCase(outgoing_, asked.nameEnd, waiter.nameCase);
    if (!SendToAnswerEndpoint(outgoing_)) return;
    counters_.answered.Add();
    delivered = true;
  });
  // What is kept carries no client's cookie; it keeps the upstream's spelling, each hit writes
  // its asker's in.
  if (cacheable && delivered) {
    cache_.Lock().Add(answerKey_,
                      answer.HasCookie() ? std::span<const std::uint8_t>(shared_) : data,
                      MillisecondsOf(now), lifetime);
  }
}

void DatagramHandler::CompleteDue(RelayClock::time_point now) {
  pending_.ExpireDue(now, [&](const Waiter& waiter, const Exchange& exchange) {
    // The upstream did not answer in time: a kept answer stands in where one may.
    if (ServesStale() && !exchange.key.empty() &&
        FindStandIn(exchange.key, exchange.answerRoom, now)) {
      SendStandIn(waiter);
      return;
    }
    RelayEmpty(counters_.timedOut);
  });
}

void DatagramHandler::CompleteAll() {
  pending_.ExpireAll([&](const Waiter&, const Exchange&) { RelayEmpty(counters_.timedOut); });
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
    if (entry == nullptr || entry->Size() > answerRoom) return false;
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
  if (SendToAnswerEndpoint(outgoing_)) counters_.staleServed.Add();
}

void DatagramHandler::RelayEmpty(RelayCount& reason) {
  if (dumps_) dumps_->Put(DumpFiles::File::kResponse, {});
  if (SendToAnswerEndpoint({})) reason.Add();
}

bool DatagramHandler::SendToAnswerEndpoint(std::span<const std::uint8_t> bytes) {
  if (output_.SendAnswer(bytes).Sent()) return true;
  counters_.sendFailed.Add();
  return false;  // ends the handling of this answer only; the relay goes on
}

}  // namespace relay
