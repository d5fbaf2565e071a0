#pragma once
// What the relay did with every datagram since its run began, for an operator to read.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/forward/UpstreamLimits.h"

namespace relay {

/// A count raised by the relay thread alone and read from any thread.
class RelayCount {
 public:
  /// Raises the count; only ever called on one thread, so no locked instruction is needed.
  void Add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  /// The count now.
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// How long queries waited for their datagram at the answer endpoint, counted in buckets by
/// upper bound, as a Prometheus histogram is. Raised by the relay thread alone, read from any.
class AnswerLatency {
 public:
  /// The buckets' upper bounds, in microseconds: 0.1 ms to 1 s; a last bucket takes the rest.
  static constexpr std::array<std::int64_t, 13> kBoundsMicroseconds = {
      100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000};
  static constexpr std::size_t kBuckets = kBoundsMicroseconds.size() + 1;

  /// Counts one query that waited `waited` (a negative wait counts as none).
  void Record(std::chrono::nanoseconds waited) {
    const std::int64_t nanoseconds = std::max<std::int64_t>(waited.count(), 0);
    std::size_t bucket = 0;
    while (bucket < kBoundsMicroseconds.size() && nanoseconds > kBoundsMicroseconds[bucket] * 1000)
      ++bucket;
    buckets_[bucket].Add();
    sumNanoseconds_.Add(static_cast<std::uint64_t>(nanoseconds));
  }
  /// How many waits fell into bucket `i` itself (not counting the ones below it).
  std::uint64_t InBucket(std::size_t i) const { return buckets_[i].Value(); }
  /// The sum of the waits counted, in nanoseconds.
  std::uint64_t SumNanoseconds() const { return sumNanoseconds_.Value(); }

 private:
  std::array<RelayCount, kBuckets> buckets_;
  RelayCount sumNanoseconds_;
};

/// A figure the relay thread stores once a turn, for readers on other threads.
using RelayGauge = std::atomic<std::uint64_t>;

/// What became of the datagrams sent to one upstream, and its health.
struct UpstreamCounters {
  RelayCount queries;   ///< datagrams sent to it: first routes, retries, probes, failovers
  RelayCount answers;   ///< acceptable answers from it, failures among them
  RelayCount timeouts;  ///< datagrams it did not answer by its retry time
  RelayCount failures;  ///< answers that said SERVFAIL or REFUSED
  std::atomic<bool> up{true};
  std::atomic<std::uint64_t> srttMicroseconds{0};  ///< 0 until its first answer
  RelayGauge queuedDatagrams{0};  ///< in its send queue, at the relay thread's last turn
};

/// Where the queries went, which datagrams were dropped and which errors the relay went on
/// after. Where no send and no handling fails, every query taken ends in exactly one datagram
/// at the answer endpoint: queries = hits + answered + timedOut + tableFull + staleServed +
/// clientFull + evicted. A datagram dropped unseen (notAllowed, rateLimited, oversized,
/// answerFlagged) is no query taken. All are raised on the relay thread, but for wakeFailed, raised
/// only by the thread that stops the relay.
struct RelayCounters {
  RelayCount queries;         ///< datagrams taken as queries
  RelayCount hits;            ///< answered from the cache
  RelayCount forwarded;       ///< sent upstream
  RelayCount joined;          ///< waited for the answer of the same question in flight
  RelayCount answered;        ///< upstream answers relayed, one per waiting client
  RelayCount timedOut;        ///< empty datagrams after the time-out, or at a stop
  RelayCount tableFull;       ///< empty datagrams at once: no room to wait for an answer, its
                              ///< client holding as many places as any other
  RelayCount oversized;       ///< dropped: longer than the listener or an upstream socket takes
  RelayCount answerFlagged;   ///< dropped at the listener: the QR flag set
  RelayCount unmatched;       ///< upstream datagrams that answer no query in flight
  RelayCount sendFailed;      ///< sends refused at once (endpoint unresolved, socket error)
  RelayCount receiveFailed;   ///< receives the system refused (listener, upstream, wake socket)
  RelayCount handlingFailed;  ///< datagrams, deadline rounds and stop drains cut short by an
                              ///< unexpected error (memory ran out, say)
  RelayCount wakeFailed;      ///< stops whose wake-up the relay thread could not be sent
  RelayCount expired;         ///< queries that found their answer past its lifetime
  RelayCount staleServed;     ///< expired answers served for an upstream that failed
  RelayCount notAllowed;      ///< dropped at the listener: the sender is in no allowed network
  RelayCount rateLimited;     ///< dropped at the listener: past its client's queries a second
  RelayCount clientFull;      ///< empty datagrams at once: its client held its share of waiting
  /// Truncated answers asked for again over TCP; each ends as tcpAnswered (its answer relayed)
  /// or tcpFailed (the truncated one relayed instead, or another answer came first), so that
  /// tcpRetries = tcpAnswered + tcpFailed once none is in flight. The clients' datagrams count
  /// in `answered` either way.
  RelayCount tcpRetries;
  RelayCount tcpAnswered;
  RelayCount tcpFailed;
  /// Empty datagrams at once for a waiting query whose place, in a full table, went to a
  /// client that held fewer than its client.
  RelayCount evicted;
  /// How long each query waited for its datagram at the answer endpoint, by the relay's clock:
  /// from its batch's arrival to the moment its datagram was handed to the answer client.
  AnswerLatency answerLatency;
  RelayGauge waitingClients{0};         ///< at the relay thread's last turn
  RelayGauge answerQueuedDatagrams{0};  ///< in the answer client's send queue, likewise
  /// Each upstream's, in the order of the settings; the first upstreamCount are in use (none
  /// before a relay runs).
  std::array<UpstreamCounters, kMaxUpstreams> upstreams;
  std::size_t upstreamCount = 0;
};

/// One figure of the counters line: its name there, what it counts, and its value.
struct CounterField {
  const char* name;
  const char* help;
  std::uint64_t value;
};

/// The relay's own fields of the counters line, in its order (see FormatCounters), with
/// `sendDropped`, `sendRetried` and `dnstapDropped` as there.
std::vector<CounterField> CounterFields(const RelayCounters& counters, std::uint64_t sendDropped,
                                        std::uint64_t sendRetried, std::uint64_t dnstapDropped = 0);
/// How many of CounterFields come before the upstreams' fields; the rest follow them.
inline constexpr std::size_t kCounterFieldsBeforeUpstreams = 18;
/// One upstream's fields of the counters line, named without their `upstreamN-` prefix.
std::vector<CounterField> UpstreamCounterFields(const UpstreamCounters& upstream);

/// The counters as one line of `name=value` pairs, `sendDropped` being the datagrams the
/// clients dropped from their send queues and `sendRetried` the sends they tried once more
/// after a closed port's report, and `dnstapDropped` the messages the dnstap stream did not
/// deliver (the tap's, outside the relay's own counts). Each upstream's fields follow, numbered
/// from 1 in the order of the settings (`upstream1-queries=…`), then the fields added after them
/// (`dropped-not-allowed=…`). New fields go at the end, so that readers of the earlier ones
/// keep working.
std::string FormatCounters(const RelayCounters& counters, std::uint64_t sendDropped,
                           std::uint64_t sendRetried, std::uint64_t dnstapDropped = 0);

}  // namespace relay
