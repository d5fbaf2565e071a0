#pragma once
// Who may ask the relay, and how much: the allow list, the rate of each client and its share
// of the waiting places, the first and the last checks a query meets before it waits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/IpAddress.h"
#include "relay/admission/ClientKey.h"
#include "relay/admission/ClientRateLimiter.h"
#include "relay/admission/ClientRules.h"
#include "relay/base/KeyedHash.h"
#include "relay/base/RelayClock.h"
#include "relay/forward/PendingQueries.h"
#include "relay/forward/RelayCounters.h"
#include "relay/wire/Wire.h"

namespace relay {

/// Holds every datagram from the listener to the client rules, counting what it turns away.
class Admission {
 public:
  /// Admission under `rules`, with a rate bucket for up to `rateLimitedClients` clients (whose
  /// table hashes under `hashKey`) when the rules set a rate, counting in `counters` (which
  /// must outlive it).
  Admission(const ClientRules& rules, const HashKey& hashKey, std::size_t rateLimitedClients,
            RelayCounters& counters);

  /// The client of `datagram`, sent by `source` at `now`, counted as a query taken; none when
  /// it is dropped unseen, counted as such: a sender outside the allowed networks (not a byte of
  /// its datagram is read), an answer arriving where queries do, or a client past its rate.
  /// Inline: it is the first step of every datagram.
  std::optional<ClientKey> Admit(std::span<const std::uint8_t> datagram,
                                 const platform::Endpoint& source, RelayClock::time_point now) {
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
  /// Counts a datagram from `source` too long to be read: as not allowed, or as oversized.
  void CountOversized(const platform::Endpoint& source);

  /// Whether `client` holds as many of `pending`'s waiting places as one client may.
  bool ShareFull(const PendingQueries& pending, const ClientKey& client) const {
    return maxPendingPerClient_ != 0 && pending.WaitingFor(client) >= maxPendingPerClient_;
  }

 private:
  RelayCounters& counters_;
  const AllowList allowFrom_;
  const std::uint32_t maxPendingPerClient_;
  const unsigned clientPrefixV6_;
  std::unique_ptr<ClientRateLimiter> rateLimiter_;  ///< with a rate limit only
};

}  // namespace relay
