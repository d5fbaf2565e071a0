/*
 * Copies the client rules that the header's inline checks apply, and counts datagrams too long to
 * be read.
 */
#include "relay/forward/Admission.h"

namespace relay {

Admission::Admission(const ClientRules& rules, const HashKey& hashKey,
                     std::size_t rateLimitedClients, RelayCounters& counters)
    : counters_(counters),
      allowFrom_(rules.allowFrom),
      maxPendingPerClient_(rules.maxPendingPerClient),
      clientPrefixV6_(rules.clientPrefixV6) {
  // A rate of 0 means no limit: the pointer stays null and Admit skips that check.
  if (rules.maxQueriesPerSecondPerClient != 0)
    rateLimiter_ = std::make_unique<ClientRateLimiter>(rules.maxQueriesPerSecondPerClient, hashKey,
                                                       rateLimitedClients);
}

void Admission::CountOversized(const platform::Endpoint& source) {
  // The sender is checked first, as in Admit, and the datagram is counted once.
  if (!allowFrom_.Allows(source.address)) {
    counters_.notAllowed.Add();
    return;
  }
  counters_.oversized.Add();
}

}  // namespace relay
