#pragma once
// How long the cache may keep an answer and serve it, by DNS's own rules: the TTLs of its
// records, capped by the operator's limits, and how long an expired answer may still stand in
// when the upstream fails.

#include <cstdint>
#include <span>

#include "relay/wire/Wire.h"

namespace relay {

/// The operator's rules for answer lifetimes.
struct LifetimeRules {
  /// Whether answers expire by their TTLs and are served with aged TTLs. When false, an answer
  /// is kept for as long as the cache's limits let it, and served as it came.
  bool expireByTtl = true;
  /// The longest a positive answer lives, in seconds, whatever its TTLs.
  std::uint32_t maxTtl = 86400;
  /// The longest a negative answer (NXDOMAIN or no data) lives, in seconds.
  std::uint32_t maxNegativeTtl = 3600;
  /// How long an expired answer may still be served when the upstream fails; 0 is never.
  std::uint32_t serveStaleSeconds = 0;
};

/// The TTL a stale answer is served with (RFC 8767 §4).
inline constexpr std::uint32_t kStaleTtl = 30;

/// The lifetime of an answer that lives as long as the cache keeps it.
inline constexpr std::uint32_t kForever = UINT32_MAX;

/// How old a cached answer is, and what it is still good for.
struct AnswerAge {
  enum class State { kFresh, kStale, kGone };
  State state = State::kGone;
  /// Whether its TTLs are to be aged when it is served (they are not when it lives kForever).
  bool aged = false;
  /// The whole seconds since it was cached.
  std::uint32_t elapsed = 0;
  /// The whole seconds of its lifetime left, for a fresh answer.
  std::uint32_t left = 0;
};

/// The age at `now` of an answer cached at `cachedAt` (both in milliseconds on one clock) with
/// `lifetime` seconds to live: fresh before its lifetime ends, then stale for
/// serveStaleSeconds, then gone. A time before `cachedAt` counts as `cachedAt`.
AnswerAge AgeAt(std::int64_t cachedAt, std::uint32_t lifetime, std::int64_t now,
                const LifetimeRules& rules);

/// The lifetime in seconds of an answer whose records `times` describes, under `rules`; 0 when
/// it must not be cached. A positive answer lives for its smallest TTL, capped at maxTtl. A
/// negative one needs an SOA record in its authority section, and lives for the smallest of
/// its TTLs and of the SOA's MINIMUM, capped at maxNegativeTtl (RFC 2308 §5). An answer whose
/// records cannot be walked lives 0. With expireByTtl off every answer lives kForever.
std::uint32_t LifetimeOf(const RecordTimes& times, const LifetimeRules& rules);

}  // namespace relay
