// The per-client token buckets, driven with made-up times: the burst a new client gets, the
// rate they fill at, how full they get, queries closer together than the clock's steps, the
// bound on the clients kept, and the rates at the ends of the setting's range.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/IpAddress.h"
#include "relay/admission/ClientKey.h"
#include "relay/admission/ClientRateLimiter.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

const Time kT0 = Time{} + 1h;
const HashKey kKey{0x0f1e2d3c4b5a6978ULL, 0x8796a5b4c3d2e1f0ULL};

// Client number `n`: an IPv4 sender from 198.18.0.0 up, the range set aside for tests of
// network devices (RFC 2544), room for 131,072: never sent to.
ClientKey Client(std::uint32_t n) { return ClientKeyOf(platform::IpAddress::Ipv4(0xc6120000 + n)); }

// How many of `count` queries of `client` at `at` are let through.
std::uint64_t Admitted(ClientRateLimiter& limiter, const ClientKey& client, Time at,
                       std::uint64_t count) {
  std::uint64_t admitted = 0;
  for (std::uint64_t i = 0; i < count; ++i) admitted += limiter.Admit(client, at) ? 1 : 0;
  return admitted;
}

TEST(ClientRateLimiter, NewClientGetsOneSecondsWorthAtOnceThenNothingUntilTimePasses) {
  for (const std::uint32_t rate : {1u, 5u, 1000u}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    ClientRateLimiter limiter(rate, kKey);
    EXPECT_EQ(Admitted(limiter, Client(1), kT0, rate), rate) << "the whole burst";
    EXPECT_EQ(Admitted(limiter, Client(1), kT0, 3), 0u) << "past the burst, at the same moment";
    EXPECT_EQ(limiter.ClientCount(), 1u);
  }
}

// The bucket fills at the rate, to the microsecond: a part of a query's worth is kept until
// the rest comes.
TEST(ClientRateLimiter, BucketFillsAtTheRate) {
  const struct {
    const char* label;
    std::uint32_t rate;
    std::chrono::microseconds waited;
    std::uint64_t admitted;
  } cases[] = {
      {"half a second gives half", 10, 500ms, 5},
      {"a tenth of a second gives one", 10, 100ms, 1},
      {"just short of one query's worth gives none", 3, 333333us, 0},
      {"one query's worth gives one", 3, 333334us, 1},
      {"a rate of 1, a microsecond short of a second", 1, 999999us, 0},
      {"a rate of 1, a second", 1, 1s, 1},
      {"ten seconds give no more than one", 4, 10s, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClientRateLimiter limiter(c.rate, kKey);
    ASSERT_EQ(Admitted(limiter, Client(1), kT0, c.rate), c.rate);
    EXPECT_EQ(Admitted(limiter, Client(1), kT0 + c.waited, c.rate + 10), c.admitted);
  }
}

// What was refused is no debt, and a wait of a second or more fills the bucket, but no more.
TEST(ClientRateLimiter, BucketHoldsNoMoreThanOneSecondsWorthHoweverLongTheWait) {
  ClientRateLimiter limiter(100, kKey);
  EXPECT_EQ(Admitted(limiter, Client(1), kT0, 1000), 100u);
  EXPECT_EQ(Admitted(limiter, Client(1), kT0 + 1s, 1000), 100u);
  EXPECT_EQ(Admitted(limiter, Client(1), kT0 + 1h, 1000), 100u);
  // A bucket partly full fills to the brim and no further: 60 left and half a second's 50.
  EXPECT_EQ(Admitted(limiter, Client(1), kT0 + 1h + 2s, 40), 40u);
  EXPECT_EQ(Admitted(limiter, Client(1), kT0 + 1h + 2500ms, 1000), 100u);
}

// Half a microsecond apart, every step is shorter than the clock's unit the bucket counts in;
// the time between must still add up, or a client that sends fast enough never gets a token
// past its first burst.
TEST(ClientRateLimiter, QueriesLessThanAMicrosecondApartStillRefillAtTheRate) {
  constexpr std::uint32_t kRate = 100000;  // a tenth of a query each microsecond
  constexpr auto kSpacing = 500ns;
  constexpr std::uint64_t kQueries = 500000;  // a quarter of a second's worth at that spacing
  ClientRateLimiter limiter(kRate, kKey);
  std::uint64_t admitted = 0;
  Time at = kT0;
  for (std::uint64_t i = 0; i < kQueries; ++i, at += kSpacing)
    admitted += limiter.Admit(Client(1), at) ? 1 : 0;
  // The burst, then a tenth of a query for each whole microsecond up to the last query, at
  // 249,999.5 us: 24,999 of them. Without the time between, the burst alone.
  EXPECT_EQ(admitted, kRate + 24999u);
}

TEST(ClientRateLimiter, OneClientsFloodLeavesAnothersBucketAlone) {
  ClientRateLimiter limiter(10, kKey);
  for (int step = 0; step < 20; ++step)
    EXPECT_LE(Admitted(limiter, Client(1), kT0 + step * 100ms, 1000), 10u);
  EXPECT_EQ(Admitted(limiter, Client(2), kT0 + 2s, 100), 10u) << "the other's whole burst";
  // An IPv6 sender of another /64 is another client too; one of the same /64 is not.
  const auto a = platform::ParseIpAddress("2001:db8::1");
  const auto b = platform::ParseIpAddress("2001:db8::2");
  const auto c = platform::ParseIpAddress("2001:db8:0:1::1");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(Admitted(limiter, ClientKeyOf(*a), kT0, 100), 10u);
  EXPECT_EQ(Admitted(limiter, ClientKeyOf(*b), kT0, 100), 0u) << "the same /64's bucket";
  EXPECT_EQ(Admitted(limiter, ClientKeyOf(*c), kT0, 100), 10u);
}

// The buckets kept are bounded; the client seen least recently leaves first and comes back as
// a new client, with a full bucket.
TEST(ClientRateLimiter, PastItsClientsTheLeastRecentlySeenLeavesAndStartsAfreshWhenBack) {
  constexpr std::uint32_t kRate = 2;
  ClientRateLimiter limiter(kRate, kKey);
  const ClientKey a = Client(0);
  const ClientKey b = Client(1);
  EXPECT_EQ(Admitted(limiter, a, kT0, 5), kRate);
  EXPECT_EQ(Admitted(limiter, b, kT0, 5), kRate);
  EXPECT_FALSE(limiter.Admit(a, kT0)) << "seen again, refused: a is now seen more recently than b";

  // As many new clients as fill the table: both are still kept, with empty buckets.
  const std::uint32_t fill = static_cast<std::uint32_t>(ClientRateLimiter::kClients) - 2;
  for (std::uint32_t n = 0; n < fill; ++n) ASSERT_TRUE(limiter.Admit(Client(2 + n), kT0));
  EXPECT_EQ(limiter.ClientCount(), ClientRateLimiter::kClients);

  // One more, the 65,537th: b, the least recently seen, makes room for it.
  ASSERT_TRUE(limiter.Admit(Client(2 + fill), kT0));
  EXPECT_EQ(limiter.ClientCount(), ClientRateLimiter::kClients);
  EXPECT_FALSE(limiter.Admit(a, kT0)) << "a is kept, its bucket still empty";
  EXPECT_EQ(Admitted(limiter, b, kT0, 5), kRate) << "b starts afresh";
  EXPECT_EQ(limiter.ClientCount(), ClientRateLimiter::kClients);
}

// The ends of the setting's range: nothing overflows, neither the bucket of the largest rate
// nor the refill after the longest wait.
TEST(ClientRateLimiter, RatesAtTheEndsOfTheirRangeNeitherOverflowNorStall) {
  const struct {
    const char* label;
    std::uint32_t rate;
    std::uint64_t burst;  // let through at once of kTried
  } cases[] = {
      {"0 reads as 1", 0, 1},
      {"1", 1, 1},
      {"4,294,967,295", 4294967295u, 100000},
  };
  constexpr std::uint64_t kTried = 100000;
  constexpr auto kCentury = std::chrono::hours(24 * 365 * 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClientRateLimiter limiter(c.rate, kKey);
    EXPECT_EQ(Admitted(limiter, Client(1), kT0, kTried), c.burst);
    EXPECT_EQ(Admitted(limiter, Client(1), kT0 + 1us, kTried), c.burst == kTried ? kTried : 0u)
        << "a microsecond later";
    EXPECT_EQ(Admitted(limiter, Client(1), kT0 + kCentury, kTried), c.burst) << "a century later";
  }
}

}  // namespace
}  // namespace relay
