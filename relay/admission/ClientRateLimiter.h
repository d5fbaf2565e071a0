#pragma once
// How many queries a second one client may send: a token bucket for each client.

#include <chrono>
#include <cstdint>

#include "relay/admission/ClientKey.h"
#include "relay/admission/ClientTable.h"
#include "relay/base/KeyedHash.h"

namespace relay {

/// A token bucket for each client that fills at `perSecond` queries a second and holds one
/// second's worth, so a client may send a burst of that many at once. A new client starts with
/// a full bucket. The buckets of a fixed number of clients are kept; past that, the
/// least recently seen client's bucket makes room, and that client starts afresh when it comes
/// back, which costs an attacker nothing it could not have with a full bucket of its own.
class ClientRateLimiter {
 public:
  /// The most clients whose buckets the service keeps.
  static constexpr std::size_t kClients = 65536;

  /// Buckets that fill at `perSecond` (at least 1) queries a second, for `clients` clients at
  /// most (at least 1).
  ClientRateLimiter(std::uint32_t perSecond, const HashKey& hashKey = RandomHashKey(),
                    std::size_t clients = kClients);

  /// Whether `client` may send one more query at `now`; takes its token when it may. The times
  /// of one client's queries must not go back (the relay clock's do not).
  bool Admit(const ClientKey& client, std::chrono::steady_clock::time_point now);

  /// The number of clients whose buckets are kept.
  std::size_t ClientCount() const { return buckets_.Count(); }

 private:
  struct Bucket {
    std::int64_t microTokens = 0;  ///< millionths of a query
    std::chrono::steady_clock::time_point filledAt{};
  };

  const std::int64_t perSecond_;
  const std::int64_t fullBucket_;  ///< one second's worth, in millionths
  ClientTable<Bucket> buckets_;
};

}  // namespace relay
