#include "relay/RelayCounters.h"

#include <initializer_list>
#include <utility>

namespace relay {

std::string FormatCounters(const RelayCounters& c, std::uint64_t sendDropped,
                           std::uint64_t sendRetried) {
  const std::initializer_list<std::pair<const char*, std::uint64_t>> fields = {
      {"queries", c.queries.Value()},
      {"hits", c.hits.Value()},
      {"forwarded", c.forwarded.Value()},
      {"joined", c.joined.Value()},
      {"answered", c.answered.Value()},
      {"timeouts", c.timedOut.Value()},
      {"table-full", c.tableFull.Value()},
      {"dropped-oversized", c.oversized.Value()},
      {"dropped-answer-flag", c.answerFlagged.Value()},
      {"dropped-unmatched", c.unmatched.Value()},
      {"send-failed", c.sendFailed.Value()},
      {"send-dropped", sendDropped},
      {"receive-failed", c.receiveFailed.Value()},
      {"handling-failed", c.handlingFailed.Value()},
      {"wake-failed", c.wakeFailed.Value()},
      {"send-retried", sendRetried},
      {"expired", c.expired.Value()},
      {"stale-served", c.staleServed.Value()},
  };
  std::string line;
  for (const auto& [name, value] : fields) {
    if (!line.empty()) line += ' ';
    line += name;
    line += '=';
    line += std::to_string(value);
  }
  for (std::size_t i = 0; i < c.upstreamCount && i < c.upstreams.size(); ++i) {
    const UpstreamCounters& u = c.upstreams[i];
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "..." + std::string.
    std::string prefix(" upstream");
    prefix += std::to_string(i + 1);
    prefix += '-';
    const std::initializer_list<std::pair<const char*, std::uint64_t>> upstreamFields = {
        {"queries", u.queries.Value()},
        {"answers", u.answers.Value()},
        {"timeouts", u.timeouts.Value()},
        {"failures", u.failures.Value()},
        {"up", u.up.load(std::memory_order_relaxed) ? 1u : 0u},
        {"srtt-us", u.srttMicroseconds.load(std::memory_order_relaxed)},
    };
    for (const auto& [name, value] : upstreamFields) {
      line += prefix;
      line += name;
      line += '=';
      line += std::to_string(value);
    }
  }
  // After the upstreams', which readers of the earlier fields may take to end the line.
  const std::initializer_list<std::pair<const char*, std::uint64_t>> laterFields = {
      {"dropped-not-allowed", c.notAllowed.Value()},
      {"dropped-rate-limited", c.rateLimited.Value()},
      {"client-full", c.clientFull.Value()},
  };
  for (const auto& [name, value] : laterFields) {
    line += ' ';
    line += name;
    line += '=';
    line += std::to_string(value);
  }
  return line;
}

}  // namespace relay
