#include "relay/forward/TcpRefetch.h"

#include <algorithm>

#include "relay/wire/Wire.h"

namespace relay {

bool TcpRefetch::Ask(ExchangeNumber exchange, RouteNumber route,
                     std::span<const std::uint8_t> truncated, RelayClock::time_point now) {
  Exchange& x = pending_.ExchangeAt(exchange);
  if (asker_ == nullptr || x.query.size() < kHeaderSize) return false;
  const auto free = std::find_if(retries_.begin(), retries_.end(),
                                 [](const Retry& retry) { return retry.ticket == 0; });
  if (free == retries_.end()) return false;  // as many as may be under way: relayed as it is
  // An ID of its own, as every query upstream has: the TCP answer must repeat it.
  outgoing_.assign(x.query.begin(), x.query.end());
  WriteId(outgoing_, static_cast<std::uint16_t>(random_.Next() & 0xFFFF));
  const TcpQuestion question{x.serial, pending_.RouteAt(route).target, outgoing_, x.question,
                             pending_.FirstDeadline(exchange)};
  if (now >= question.deadline || !asker_->Ask(question)) return false;
  free->ticket = x.serial;
  free->exchange = exchange;
  free->truncated.assign(truncated.begin(), truncated.end());
  free->upstream = question.upstream;
  free->askedAt = now;
  if (tap_) tap_->ForwarderQuery(question.upstream, true, outgoing_, now);
  ++inFlight_;
  x.awaitingTcp = true;
  counters_.tcpRetries.Add();
  pending_.RetireRoute(route);
  return true;
}

const std::vector<std::uint8_t>* TcpRefetch::TruncatedAnswerOf(const Exchange& exchange) const {
  if (!exchange.awaitingTcp) return nullptr;
  for (const Retry& retry : retries_) {
    if (retry.ticket == exchange.serial) return &retry.truncated;
  }
  return nullptr;
}

std::optional<ExchangeNumber> TcpRefetch::End(std::uint64_t ticket,
                                              std::span<const std::uint8_t> answer,
                                              RelayClock::time_point now) {
  const auto retry = std::find_if(retries_.begin(), retries_.end(), [&](const Retry& r) {
    return ticket != 0 && r.ticket == ticket;
  });
  if (retry == retries_.end()) return std::nullopt;  // not asked, or ended already
  retry->ticket = 0;
  --inFlight_;
  if (tap_ && !answer.empty())
    tap_->ForwarderResponse(retry->upstream, true, answer, retry->askedAt, now);
  lastTruncated_.swap(retry->truncated);
  return retry->exchange;
}

void TcpRefetch::Abandon() {
  for (Retry& retry : retries_) {
    if (retry.ticket == 0) continue;
    // A client still waiting then takes whatever else comes, as if no retry had been asked.
    if (pending_.InFlight(retry.exchange, retry.ticket))
      pending_.ExchangeAt(retry.exchange).awaitingTcp = false;
    retry.ticket = 0;
    retry.truncated.clear();
    counters_.tcpFailed.Add();
  }
  inFlight_ = 0;
}

}  // namespace relay
