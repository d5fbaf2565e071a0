// The address of a configured host, against a resolver the tests answer for: literals never
// reach it, a name resolves once it answers and follows its changes, a failure keeps the last
// good address, a hanging lookup never holds anything up, and the resolver is asked at a bounded
// rate.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "relay/forward/HostAddress.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPeriod = 20ms;
/// How long any wait for the lookup thread may take before the test gives up.
constexpr auto kPatience = 3s;
/// How long a held call waits for its release, so that a failed test still ends.
constexpr auto kHoldLimit = 5s;

constexpr platform::IpAddress V4(std::uint32_t bits) { return platform::IpAddress::Ipv4(bits); }
constexpr platform::IpAddress kFirst = platform::IpAddress::Ipv4(0xC0000201);  // 192.0.2.1
// 2001:db8::2: a lookup may change the family
constexpr platform::IpAddress kSecond =
    platform::IpAddress::Ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});

// "<prefix><number>", built by appending (GCC 12 misreports a literal plus std::to_string).
std::string Numbered(std::string_view prefix, int number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

/// How a lookup goes wrong.
enum class Failure { kNoAddress, kThrows };

void PrintTo(Failure failure, std::ostream* out) {
  *out << (failure == Failure::kThrows ? "Throws" : "NoAddress");
}

/// A resolver the tests answer for: per name an address, none, or an exception; calls for a
/// held name block until it is released. Shared with the lookup thread, which may outlive the
/// object under test.
class FakeResolver {
 public:
  std::optional<platform::IpAddress> LookUp(std::string_view name) {
    std::unique_lock lock(mutex_);
    const std::string key(name);
    ++calls_;
    changed_.notify_all();
    if (held_.count(key) != 0) {
      ++hanging_;
      changed_.notify_all();
      changed_.wait_for(lock, kHoldLimit, [&] { return held_.count(key) == 0; });
      --hanging_;
    }
    if (throws_.count(key) != 0) throw std::runtime_error("resolver failed");
    const auto answer = answers_.find(key);
    return answer == answers_.end() ? std::nullopt : answer->second;
  }

  void Answer(const std::string& name, std::optional<platform::IpAddress> address) {
    std::lock_guard lock(mutex_);
    answers_[name] = address;
    throws_.erase(name);
  }
  void Fail(const std::string& name, Failure failure) {
    std::lock_guard lock(mutex_);
    answers_[name] = std::nullopt;
    if (failure == Failure::kThrows) throws_.insert(name);
  }
  void Hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  void Release(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.erase(name);
    changed_.notify_all();
  }

  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  /// How many calls are blocked on a held name right now.
  int Hanging() {
    std::lock_guard lock(mutex_);
    return hanging_;
  }
  /// Waits until `count` calls have started; false after kPatience.
  bool WaitForCalls(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return calls_ >= count; });
  }
  /// Waits until a call blocks on a held name; false after kPatience.
  bool WaitForHangingCall() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return hanging_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::optional<platform::IpAddress>> answers_;
  std::set<std::string> throws_;
  std::set<std::string> held_;
  int calls_ = 0;
  int hanging_ = 0;
};

platform::HostResolver ResolverOf(std::shared_ptr<FakeResolver> fake) {
  return [fake = std::move(fake)](std::string_view name) { return fake->LookUp(name); };
}

/// Waits until nothing but the test holds `fake`: the lookup thread has ended.
bool WaitForLookupThreadGone(const std::shared_ptr<FakeResolver>& fake) {
  const auto deadline = Clock::now() + kPatience;
  while (fake.use_count() > 1) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class HostAddressTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeResolver> fake = std::make_shared<FakeResolver>();
  HostAddress address{ResolverOf(fake), kPeriod};
};

TEST_F(HostAddressTest, LiteralsTakeEffectAtOnceWithoutAskingTheResolver) {
  struct Case {
    const char* text;
    std::optional<platform::IpAddress> expected;
  };
  const Case cases[] = {
      {"192.0.2.40", V4(0xC0000228)},
      {"255.255.255.255", V4(0xFFFFFFFF)},
      {"0.0.0.0", V4(0)},  // address 0 is an address, not "none"
      {"localhost", V4(0x7F000001)},
      {"LocalHost", V4(0x7F000001)},
      {"LOCALHOST", V4(0x7F000001)},
      {"::1", platform::IpAddress::Ipv6Loopback()},
      {"[::]", platform::IpAddress::Ipv6Any()},  // as 0.0.0.0: an address
      {"::ffff:192.0.2.40", V4(0xC0000228)},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    address.Set(c.text);
    EXPECT_EQ(address.Current(), c.expected);
  }
  // A few periods in which a lookup thread, had one been started, would have asked.
  std::this_thread::sleep_for(3 * kPeriod);
  EXPECT_EQ(fake->Calls(), 0);
}

TEST_F(HostAddressTest, NameResolvesOnceTheResolverAnswers) {
  fake->Answer("upstream.example", kFirst);
  fake->Hold("upstream.example");
  address.Set("upstream.example");
  ASSERT_TRUE(fake->WaitForHangingCall());
  EXPECT_EQ(address.Current(), std::nullopt);

  fake->Release("upstream.example");
  // The second call starts only after the first one's answer is in place.
  ASSERT_TRUE(fake->WaitForCalls(2));
  EXPECT_EQ(address.Current(), kFirst);
}

TEST_F(HostAddressTest, ChangedAddressIsPickedUpByTheNextLookups) {
  fake->Answer("upstream.example", kFirst);
  address.Set("upstream.example");
  ASSERT_TRUE(fake->WaitForCalls(2));
  EXPECT_EQ(address.Current(), kFirst);

  fake->Answer("upstream.example", kSecond);
  // The call under way may still have seen the old address; the one after it cannot have.
  const int calls = fake->Calls();
  ASSERT_TRUE(fake->WaitForCalls(calls + 2));
  EXPECT_EQ(address.Current(), kSecond);
}

TEST_F(HostAddressTest, SettingTheSameNameAgainKeepsItsAddress) {
  fake->Answer("upstream.example", kFirst);
  address.Set("upstream.example");
  ASSERT_TRUE(fake->WaitForCalls(2));
  address.Set("upstream.example");
  EXPECT_EQ(address.Current(), kFirst);
}

TEST_F(HostAddressTest, ResultForAReplacedNameIsDropped) {
  fake->Answer("old.example", kFirst);
  fake->Answer("new.example", kSecond);
  fake->Hold("old.example");
  fake->Hold("new.example");
  address.Set("old.example");
  ASSERT_TRUE(fake->WaitForHangingCall());
  address.Set("new.example");

  fake->Release("old.example");
  // The call for the new name is held, so what Current shows is the old name's late answer.
  ASSERT_TRUE(fake->WaitForCalls(2));
  EXPECT_EQ(address.Current(), std::nullopt);

  fake->Release("new.example");
  ASSERT_TRUE(fake->WaitForCalls(3));
  EXPECT_EQ(address.Current(), kSecond);
}

class HostAddressFailureTest : public HostAddressTest,
                               public ::testing::WithParamInterface<Failure> {};

TEST_P(HostAddressFailureTest, FailedLookupsGiveNoneFirstAndKeepTheLastGoodAddressLater) {
  fake->Fail("upstream.example", GetParam());
  address.Set("upstream.example");
  ASSERT_TRUE(fake->WaitForCalls(2));
  EXPECT_EQ(address.Current(), std::nullopt);

  fake->Answer("upstream.example", kFirst);
  int calls = fake->Calls();
  ASSERT_TRUE(fake->WaitForCalls(calls + 2));
  EXPECT_EQ(address.Current(), kFirst);

  fake->Fail("upstream.example", GetParam());
  calls = fake->Calls();
  ASSERT_TRUE(fake->WaitForCalls(calls + 3));
  EXPECT_EQ(address.Current(), kFirst);
}

INSTANTIATE_TEST_SUITE_P(HostAddress, HostAddressFailureTest,
                         ::testing::Values(Failure::kNoAddress, Failure::kThrows),
                         [](const ::testing::TestParamInfo<Failure>& param) {
                           return ::testing::PrintToString(param.param);
                         });

struct HangCase {
  const char* label;
  bool answeredBefore;  // a good address was found before the lookup that hangs
  bool byDestruction;   // ended by the destructor rather than by Stop
};

void PrintTo(const HangCase& c, std::ostream* out) { *out << c.label; }

class HostAddressHangTest : public ::testing::TestWithParam<HangCase> {};

TEST_P(HostAddressHangTest, NothingWaitsForAHangingLookup) {
  const HangCase& c = GetParam();
  auto fake = std::make_shared<FakeResolver>();
  auto address = std::make_optional<HostAddress>(ResolverOf(fake), kPeriod);
  fake->Answer("upstream.example", kFirst);
  // Held from the first lookup, or from one of the repeated lookups after a good one.
  if (!c.answeredBefore) fake->Hold("upstream.example");
  address->Set("upstream.example");
  if (c.answeredBefore) {
    ASSERT_TRUE(fake->WaitForCalls(2));
    fake->Hold("upstream.example");
  }
  ASSERT_TRUE(fake->WaitForHangingCall());
  const int calls = fake->Calls();

  // Each step must be done while the call still hangs (it would end only at kHoldLimit).
  EXPECT_EQ(address->Current(), c.answeredBefore ? std::optional(kFirst) : std::nullopt);
  EXPECT_EQ(fake->Hanging(), 1);
  if (c.byDestruction)
    address.reset();
  else
    address->Stop();
  EXPECT_EQ(fake->Hanging(), 1);

  // The late answer lands on the state the thread kept; nothing is asked after it.
  fake->Answer("upstream.example", kSecond);
  fake->Release("upstream.example");
  address.reset();
  ASSERT_TRUE(WaitForLookupThreadGone(fake));
  EXPECT_EQ(fake->Calls(), calls);
}

INSTANTIATE_TEST_SUITE_P(HostAddress, HostAddressHangTest,
                         ::testing::Values(HangCase{"StopBeforeAnyAnswer", false, false},
                                           HangCase{"StopAfterAnAnswer", true, false},
                                           HangCase{"DestroyBeforeAnyAnswer", false, true},
                                           HangCase{"DestroyAfterAnAnswer", true, true}),
                         [](const auto& param) { return param.param.label; });

TEST_F(HostAddressTest, StoppedBetweenLookupsAsksNoMore) {
  fake->Answer("upstream.example", kFirst);
  address.Set("upstream.example");
  ASSERT_TRUE(fake->WaitForCalls(2));
  address.Stop();
  const int calls = fake->Calls();
  std::this_thread::sleep_for(3 * kPeriod);
  // A lookup already under way when Stop came may still reach the resolver; no later one.
  EXPECT_LE(fake->Calls(), calls + 1);
  EXPECT_EQ(address.Current(), kFirst);
}

struct RateCase {
  const char* label;
  bool answers;      // the resolver answers (else every lookup fails)
  bool renameOften;  // a new name is set every few milliseconds
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.label; }

class HostAddressRateTest : public HostAddressTest,
                            public ::testing::WithParamInterface<RateCase> {};

TEST_P(HostAddressRateTest, ResolverIsAskedAtMostOncePerPeriod) {
  const RateCase& c = GetParam();
  const auto start = Clock::now();
  for (int i = 0; i < 200 && Clock::now() - start < 15 * kPeriod; ++i) {
    if (i == 0 || c.renameOften) {
      const std::string name = Numbered("host", i) + ".example";
      if (c.answers) fake->Answer(name, kFirst);
      address.Set(name);
    }
    std::this_thread::sleep_for(2ms);
  }
  const int calls = fake->Calls();
  const auto elapsed = Clock::now() - start;
  // Lookups start at least one period apart, the first one no earlier than `start`.
  EXPECT_LE(calls, elapsed / kPeriod + 1);
  // And the lookups go on.
  EXPECT_TRUE(fake->WaitForCalls(calls + 1));
}

INSTANTIATE_TEST_SUITE_P(HostAddress, HostAddressRateTest,
                         ::testing::Values(RateCase{"FailingResolver", false, false},
                                           RateCase{"AnsweringResolver", true, false},
                                           RateCase{"NameChangedOften", true, true}),
                         [](const auto& param) { return param.param.label; });

}  // namespace
}  // namespace relay
