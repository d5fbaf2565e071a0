/*
 * Turns an answer's record times into a lifetime, and a lifetime with two clock readings into
 * fresh, stale or gone; kForever bypasses the aging.
 */
#include "relay/cache/AnswerLifetime.h"

#include <algorithm>

namespace relay {

std::uint32_t LifetimeOf(const RecordTimes& times, const LifetimeRules& rules) {
  if (!rules.expireByTtl) return kForever;
  if (!times.walked) return 0;
  if (!times.negative) return std::min(times.smallestTtl, rules.maxTtl);
  if (!times.hasSoa) return 0;
  return std::min({times.smallestTtl, times.soaMinimum, rules.maxNegativeTtl});
}

AnswerAge AgeAt(std::int64_t cachedAt, std::uint32_t lifetime, std::int64_t now,
                const LifetimeRules& rules) {
  AnswerAge age;
  if (lifetime == kForever) {
    age.state = AnswerAge::State::kFresh;
    return age;
  }
  constexpr std::int64_t kMilliseconds = 1000;
  const std::int64_t since = now > cachedAt ? now - cachedAt : 0;
  const std::int64_t lifetimeMs = std::int64_t{lifetime} * kMilliseconds;
  const std::int64_t staleMs = std::int64_t{rules.serveStaleSeconds} * kMilliseconds;
  age.aged = true;
  // Capping at the lifetime keeps the count within 32 bits however old the entry is. With a
  // lifetime of 30 and 29,999 ms gone, elapsed is 29 and left is 1, so a fresh answer has at least
  // one second left.
  age.elapsed = static_cast<std::uint32_t>(std::min<std::int64_t>(since / kMilliseconds, lifetime));
  if (since < lifetimeMs) {
    age.state = AnswerAge::State::kFresh;
    age.left = lifetime - age.elapsed;
  } else if (since - lifetimeMs < staleMs) {
    age.state = AnswerAge::State::kStale;
  }
  return age;
}

}  // namespace relay
