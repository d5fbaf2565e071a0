#include "relay/forward/Admission.h"

#include "relay/wire/Wire.h"

namespace relay {

Admission::Admission(const ClientRules& rules, const HashKey& hashKey,
                     std::size_t rateLimitedClients, RelayCounters& counters)
    : counters_(counters),
      allowFrom_(rules.allowFrom),
      maxPendingPerClient_(rules.maxPendingPerClient),
      clientPrefixV6_(rules.clientPrefixV6) {
  if (rules.maxQueriesPerSecondPerClient != 0)
    rateLimiter_ = std::make_unique<ClientRateLimiter>(rules.maxQueriesPerSecondPerClient, hashKey,
                                                       rateLimitedClients);
}

std::optional<ClientKey> Admission::Admit(std::span<const std::uint8_t> datagram,
                                          const platform::Endpoint& source,
                                          RelayClock::time_point now) {
  // A sender outside the allowed networks is not heard at all: not a byte of its datagram is
  // read.
  if (!allowFrom_.Allows(source.address)) {
    counters_.notAllowed.Add();
    return std::nullopt;
  }
  // An answer arriving where queries do is nobody's query: dropped unseen.
  if (HasAnswerFlag(datagram)) {
    counters_.answerFlagged.Add();
    return std::nullopt;
  }
  const ClientKey client = ClientKeyOf(source.address, clientPrefixV6_);
  if (rateLimiter_ && !rateLimiter_->Admit(client, now)) {
    counters_.rateLimited.Add();
    return std::nullopt;
  }
  counters_.queries.Add();
  return client;
}

void Admission::CountOversized(const platform::Endpoint& source) {
  if (!allowFrom_.Allows(source.address)) {
    counters_.notAllowed.Add();
    return;
  }
  counters_.oversized.Add();
}

}  // namespace relay
