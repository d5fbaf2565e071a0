#pragma once
// The cache as the handler meets it: hits served in the client's own ID, spelling and time
// left, kept answers standing in for a failed upstream, and upstream answers kept for as long
// as their records allow.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/base/LogSink.h"
#include "relay/base/RelayClock.h"
#include "relay/cache/AnswerCache.h"
#include "relay/cache/AnswerLifetime.h"
#include "relay/forward/AnswerSender.h"
#include "relay/forward/PendingQueries.h"
#include "relay/forward/RelayCounters.h"
#include "relay/wire/Wire.h"

namespace relay {

/// Serves from and keeps into an AnswerCache under the lifetime rules. A cached answer larger
/// than the client's UDP payload size is no answer for it, unless `anySize`: with TCP retries
/// the client would have had it over TCP all the same.
class CacheFront {
 public:
  /// A front to `cache`, logging its hits to `log`, sending through `sender` and counting in
  /// `counters` (all must outlive it).
  CacheFront(AnswerCache& cache, LogSink& log, AnswerSender& sender, RelayCounters& counters,
             const LifetimeRules& rules, bool anySize)
      : cache_(cache),
        log_(log),
        sender_(sender),
        counters_(counters),
        rules_(rules),
        anySize_(anySize) {}

  /// Answers the query `datagram`, whose question `question` read, from the cache at `now`
  /// when a fresh answer that fits is kept: in the client's ID and spelling, its TTLs aged,
  /// counted as a hit and logged. True when one was kept (also when it could not be sent: then
  /// nothing is logged); false for a query that is not plain, or one that must go upstream.
  bool ServeHit(std::span<const std::uint8_t> datagram, const QuestionView& question,
                RelayClock::time_point now);

  /// Whether a kept answer may stand in for an upstream that fails: only where answers expire,
  /// so that with expiry off nothing differs from a cache without serve-stale.
  bool ServesStale() const { return rules_.expireByTtl && rules_.serveStaleSeconds > 0; }
  /// Holds the answer kept under `key` ready to stand in for an upstream that failed at `now`
  /// when it may: fresh or stale, and fitting `udpPayloadSize`; its TTLs already set.
  bool FindStandIn(std::string_view key, std::uint16_t udpPayloadSize, RelayClock::time_point now);
  /// Sends the answer FindStandIn found to `waiter` in its ID and spelling, counted as
  /// stale-served.
  void SendStandIn(const Waiter& waiter);

  /// How long an answer whose records `times` read may be kept: 0 when it must not be.
  std::uint32_t LifetimeFor(const RecordTimes& times) const {
    return rules_.expireByTtl ? LifetimeOf(times, rules_) : kForever;
  }
  /// Keeps `answer` (which carries no client's cookie) under `key`, cached at `now`, for
  /// `lifetime` seconds.
  void Keep(std::string_view key, std::span<const std::uint8_t> answer, RelayClock::time_point now,
            std::uint32_t lifetime);

 private:
  /// Whether a cached answer of `size` bytes may go to a client whose UDP payload size is
  /// `udpPayloadSize`.
  bool Fits(std::size_t size, std::uint16_t udpPayloadSize) const {
    return anySize_ || size <= udpPayloadSize;
  }
  /// How old a cached answer is at `now`, by the rules.
  AnswerAge AgeOf(const CachedAnswer& entry, RelayClock::time_point now) const;

  AnswerCache& cache_;
  LogSink& log_;
  AnswerSender& sender_;
  RelayCounters& counters_;
  const LifetimeRules rules_;
  const bool anySize_;
  // Reused for every datagram so that the hot paths allocate nothing once warm.
  std::vector<std::uint8_t> outgoing_;
  std::vector<std::uint8_t> standIn_;  ///< a kept answer standing in for a failed upstream
  std::string hitLine_;
  std::string question_;
};

}  // namespace relay
