// The pending queries' record numbers are of three types that do not mix: an exchange's number
// handed where a route's is wanted, or a bare integer where either is, does not compile.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <type_traits>

#include "relay/forward/PendingQueries.h"

namespace relay {
namespace {

static_assert(!std::is_convertible_v<RouteNumber, ExchangeNumber>);
static_assert(!std::is_constructible_v<ExchangeNumber, RouteNumber>);
static_assert(!std::is_constructible_v<RouteNumber, WaiterNumber>);
static_assert(!std::is_convertible_v<std::uint32_t, ExchangeNumber>);
static_assert(!std::equality_comparable_with<ExchangeNumber, RouteNumber>);

// Each call of the table takes its own kind of number and no other.
template <typename Number>
concept HoldsFailureOf = requires(PendingQueries& table, Number n,
                                  std::span<const std::uint8_t> a) {
  table.HoldFailure(n, a);
};
static_assert(HoldsFailureOf<ExchangeNumber> && !HoldsFailureOf<RouteNumber> &&
              !HoldsFailureOf<std::uint32_t>);
template <typename Number>
concept RetiresRouteOf = requires(PendingQueries& table, Number n) {
  table.RetireRoute(n);
};
static_assert(RetiresRouteOf<RouteNumber> && !RetiresRouteOf<ExchangeNumber>);

TEST(TypedIndex, NoneIsTheDefaultAndComparesEqualToNoRecord) {
  EXPECT_TRUE(ExchangeNumber().IsNone());
  EXPECT_TRUE(ExchangeNumber() == kNoRecord);
  EXPECT_FALSE(ExchangeNumber(0) == kNoRecord);
  EXPECT_TRUE(RouteNumber(kNoRecord).IsNone());
  EXPECT_LT(RouteNumber(1), RouteNumber(2));
}

}  // namespace
}  // namespace relay
