/*
 * Turns the live counters into named figures and writes them as one line of text. Two functions
 * each list a set of fields in a fixed order, one for the relay and one for a single upstream, and
 * FormatCounters joins them: the relay's first fields, then each upstream's in turn, then the
 * relay's remaining fields. Values are read one by one while the relay thread may still be raising
 * them, so figures in one result can be slightly out of step with each other.
 */
#include "relay/forward/RelayCounters.h"

#include <utility>

namespace relay {

// The order here is the order of the line, and kCounterFieldsBeforeUpstreams cuts it by position:
// stale-served is the 18th field and dropped-not-allowed the 19th. A field inserted before that
// cut would push stale-served behind the upstreams unless the constant were raised too. Names and
// help texts are string literals, so the pointers stay valid after the vector is gone.
std::vector<CounterField> CounterFields(const RelayCounters& c, std::uint64_t sendDropped,
                                        std::uint64_t sendRetried, std::uint64_t dnstapDropped) {
  return {
      {"queries", "Datagrams taken as queries.", c.queries.Value()},
      {"hits", "Queries answered from the cache.", c.hits.Value()},
      {"forwarded", "Queries sent upstream.", c.forwarded.Value()},
      {"joined", "Queries that waited for the answer to the same question on its way.",
       c.joined.Value()},
      {"answered", "Upstream answers relayed, one for each query that waited for it.",
       c.answered.Value()},
      {"timeouts", "Empty datagrams sent because no answer came in time, or at a stop.",
       c.timedOut.Value()},
      {"table-full", "Empty datagrams sent at once: no room to wait for an answer.",
       c.tableFull.Value()},
      {"dropped-oversized", "Datagrams dropped as longer than the listener or an upstream takes.",
       c.oversized.Value()},
      {"dropped-answer-flag", "Datagrams dropped at the listener as answers (QR flag set).",
       c.answerFlagged.Value()},
      {"dropped-unmatched", "Upstream datagrams that answer no query on its way.",
       c.unmatched.Value()},
      {"send-failed", "Sends the system refused at once.", c.sendFailed.Value()},
      {"send-dropped", "Datagrams the send queues dropped: queue full, or refused when sent.",
       sendDropped},
      {"receive-failed", "Reads the system refused.", c.receiveFailed.Value()},
      {"handling-failed", "Datagrams and rounds cut short by an unexpected error.",
       c.handlingFailed.Value()},
      {"wake-failed", "Stops whose wake-up could not be sent to the relay thread.",
       c.wakeFailed.Value()},
      {"send-retried", "Sends tried once more after an earlier datagram's closed port.",
       sendRetried},
      {"expired", "Queries that found their answer in the cache past its lifetime.",
       c.expired.Value()},
      {"stale-served", "Kept answers sent in place of an upstream that failed.",
       c.staleServed.Value()},
      {"dropped-not-allowed", "Datagrams dropped unseen: the sender is in no allowed network.",
       c.notAllowed.Value()},
      {"dropped-rate-limited", "Datagrams dropped unseen: the client was past its rate.",
       c.rateLimited.Value()},
      {"client-full", "Empty datagrams sent at once: the client held its waiting places.",
       c.clientFull.Value()},
      {"tcp-retries", "Truncated upstream answers asked for again over TCP.", c.tcpRetries.Value()},
      {"tcp-answered", "TCP retries whose whole answer was relayed.", c.tcpAnswered.Value()},
      {"tcp-failed", "TCP retries that ended without their answer relayed.", c.tcpFailed.Value()},
      {"evicted",
       "Empty datagrams sent at once for waiting queries whose places went to lighter clients.",
       c.evicted.Value()},
      {"dnstap-dropped",
       "Messages the dnstap stream did not deliver: its queue full, or its collector away.",
       dnstapDropped},
  };
}

// Reads one upstream's figures, with its health flag turned into 1 or 0 so that every value is a
// plain number. The round-trip time reads 0 until the first answer. The queue gauge,
// queuedDatagrams, is not among the fields.
std::vector<CounterField> UpstreamCounterFields(const UpstreamCounters& u) {
  return {
      {"queries", "Datagrams sent to the upstream.", u.queries.Value()},
      {"answers", "Acceptable answers from the upstream, failures among them.", u.answers.Value()},
      {"timeouts", "Datagrams the upstream did not answer by its retry time.", u.timeouts.Value()},
      {"failures", "Answers of SERVFAIL or REFUSED.", u.failures.Value()},
      {"up", "1 while the upstream is up, 0 while it is down.",
       u.up.load(std::memory_order_relaxed) ? 1u : 0u},
      {"srtt-us", "The upstream's smoothed round-trip time in microseconds.",
       u.srttMicroseconds.load(std::memory_order_relaxed)},
  };
}

std::string FormatCounters(const RelayCounters& c, std::uint64_t sendDropped,
                           std::uint64_t sendRetried, std::uint64_t dnstapDropped) {
  const std::vector<CounterField> fields =
      CounterFields(c, sendDropped, sendRetried, dnstapDropped);
  // The fields added after the upstreams' come after them, where readers of the earlier fields
  // never looked.
  const std::size_t beforeUpstreams = kCounterFieldsBeforeUpstreams;
  std::string line;
  // Writes no separator; each loop below puts its own space in front of a pair.
  const auto append = [&line](const char* name, std::uint64_t value) {
    line += name;
    line += '=';
    line += std::to_string(value);
  };
  for (std::size_t i = 0; i < beforeUpstreams && i < fields.size(); ++i) {
    // The very first pair gets no space, so the line never starts with one.
    if (!line.empty()) line += ' ';
    append(fields[i].name, fields[i].value);
  }
  // Bounded by the array as well as by upstreamCount, so a count larger than kMaxUpstreams cannot
  // read past the end.
  for (std::size_t i = 0; i < c.upstreamCount && i < c.upstreams.size(); ++i) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "..." + std::string.
    std::string prefix(" upstream");
    // The prefix already carries the separating space: for i = 0 it is " upstream1-", and a
    // queries count of 5 adds " upstream1-queries=5".
    prefix += std::to_string(i + 1);
    prefix += '-';
    for (const CounterField& field : UpstreamCounterFields(c.upstreams[i])) {
      line += prefix;
      append(field.name, field.value);
    }
  }
  // Continues at the index where the first loop stopped, so each relay field appears exactly once,
  // starting here with dropped-not-allowed.
  for (std::size_t i = beforeUpstreams; i < fields.size(); ++i) {
    line += ' ';
    append(fields[i].name, fields[i].value);
  }
  return line;
}

}  // namespace relay
