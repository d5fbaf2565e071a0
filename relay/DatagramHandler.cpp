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
    {
      // Copied out, so that no lock is held while the answer is sent.
      AnswerCache::Locked cache = cache_.Lock();
      if (CachedAnswer* entry = cache.Find(question.cacheKey)) {
        const auto data = entry->Data();
        outgoing_.assign(data.begin(), data.end());
        hit = true;
      }
    }
    if (hit) {
      PutIdBytes(outgoing_, IdBytes(datagram));
      if (!SendToAnswerEndpoint(outgoing_)) return;  // not sent: nothing is logged
      counters_.hits.Add();
      hitLine_.assign(kHitPrefix);
      hitLine_ += question.name;
      log_.WriteLog(hitLine_);
      return;
    }
  }
  log_.WriteLog(question.name);
  if (plain) {
    // The same question is in flight already: wait for its answer rather than ask again.
    const std::uint32_t inFlight = pending_.FindByKey(question.cacheKey);
    if (inFlight != PendingQueries::kNone) {
      if (pending_.Full()) {
        RelayEmpty(counters_.tableFull);
        return;
      }
      pending_.Join(inFlight, IdBytes(datagram), now + kAnswerTimeout);
      counters_.joined.Add();
      return;
    }
  }
  Forward(datagram, question, now);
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
                              RelayClock::time_point now) {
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
                 now + kAnswerTimeout);
}

void DatagramHandler::UpstreamRead(std::size_t socket, std::span<const std::uint8_t> data,
                                   const platform::Ipv4Endpoint& from) {
  // Only an answer on the socket its query left from, from where the query went, with the
  // relay's ID and the query's question completes it; anything else (late, forged, stray) is
  // dropped.
  // Most junk ends at the route, before its question is read.
  const std::uint32_t exchange =
      pending_.FindByRoute(RouteOf(static_cast<std::uint32_t>(socket), data));
  if (exchange == PendingQueries::kNone) {
    counters_.unmatched.Add();
    return;
  }
  if (!pending_.Answers(exchange, from, ReadQuestionKey(data, question_).question)) {
    counters_.unmatched.Add();
    return;
  }
  if (dumps_) dumps_->Put(DumpFiles::File::kResponse, data);
  const Exchange& x = pending_.ExchangeAt(exchange);
  const bool cacheable = !x.key.empty() && IsCacheableAnswer(data);
  if (cacheable) answerKey_.assign(x.key);
  outgoing_.assign(data.begin(), data.end());
  bool delivered = false;
  pending_.Complete(exchange, [&](const Waiter& waiter) {
    PutIdBytes(outgoing_, std::span(waiter.id).first(waiter.idSize));
    if (!SendToAnswerEndpoint(outgoing_)) return;
    counters_.answered.Add();
    delivered = true;
  });
  if (cacheable && delivered) cache_.Lock().Add(answerKey_, data);
}

void DatagramHandler::CompleteDue(RelayClock::time_point now) {
  pending_.ExpireDue(now, [&](const Waiter&, const Exchange&) { RelayEmpty(counters_.timedOut); });
}

void DatagramHandler::CompleteAll() {
  pending_.ExpireAll([&](const Waiter&, const Exchange&) { RelayEmpty(counters_.timedOut); });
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
