#include "relay/admission/ClientRateLimiter.h"

#include <algorithm>

namespace relay {
namespace {

constexpr std::int64_t kMicroTokensPerQuery = 1000000;

}  // namespace

ClientRateLimiter::ClientRateLimiter(std::uint32_t perSecond, const HashKey& hashKey,
                                     std::size_t clients)
    : perSecond_(std::max<std::uint32_t>(perSecond, 1)),
      fullBucket_(perSecond_ * kMicroTokensPerQuery),
      buckets_(std::max<std::size_t>(clients, 1), hashKey) {}

bool ClientRateLimiter::Admit(const ClientKey& client, std::chrono::steady_clock::time_point now) {
  bool added = false;
  Bucket& bucket = buckets_.At(buckets_.Use(client, added));
  if (added) {
    bucket.microTokens = fullBucket_;
    bucket.filledAt = now;
  } else if (bucket.microTokens < fullBucket_) {
    // Filled by the whole microseconds passed: the rest still counts at the next query, so
    // that queries closer together than a microsecond do not keep the bucket from filling. A
    // second fills it whatever the rate, which also keeps the product in range.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(now - bucket.filledAt);
    const std::int64_t micros = std::clamp<std::int64_t>(elapsed.count(), 0, 1000000);
    bucket.microTokens = std::min(fullBucket_, bucket.microTokens + micros * perSecond_);
    bucket.filledAt += std::chrono::microseconds(micros);
    if (bucket.microTokens == fullBucket_) bucket.filledAt = now;
  } else {
    bucket.filledAt = now;
  }
  if (bucket.microTokens < kMicroTokensPerQuery) return false;
  bucket.microTokens -= kMicroTokensPerQuery;
  return true;
}

}  // namespace relay
