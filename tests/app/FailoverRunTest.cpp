// The executable with two upstreams, the first one silent: the banner names both, every query is
// answered by the second within the client's second, three unanswered queries take the first
// out of use, and once it answers again a probe brings it back, so that misses go to it again.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ExecutableFixture.h"

namespace e2e {
namespace {

using testsupport::FakeUpstream;

// A counters line with its smoothed round-trip times written `*`: they are measured, and differ
// from run to run.
std::string WithoutRoundTrips(const std::string& line) {
  static const std::regex kRoundTrip("srtt-us=[0-9]+");
  return std::regex_replace(line, kRoundTrip, "srtt-us=*");
}

// The fields of a counters line ("Service1: queries=4 hits=0 …") by name.
std::map<std::string, std::string> FieldsOf(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line.substr(std::min(line.size(), line.find(": ") + 2)));
  for (std::string word; words >> word;) {
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

// The counters line that SIGUSR1 gives, without its round-trip times.
std::string AskForCounters(ServiceRun& run) { return WithoutRoundTrips(run.AskForCountersLine()); }

// How the second upstream answers: 150 ms later than the first, so that the probe's answer comes
// first, or at once, so that the two race.
struct FailoverCase {
  const char* name;
  std::chrono::milliseconds secondDelay;  // how long the second upstream holds each answer
  friend void PrintTo(const FailoverCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableFailoverTest : public testing::TestWithParam<FailoverCase> {};

TEST_P(ExecutableFailoverTest, SecondAnswersWhileTheFirstIsSilentAndTheFirstIsUsedOnceBack) {
  // Declared before the upstream that reads it, so that it outlives that upstream's thread.
  std::atomic<bool> firstAnswers{false};
  FakeUpstream first([&](const Bytes& query) -> std::optional<Bytes> {
    if (!firstAnswers) return std::nullopt;
    return BuildAnswer(query);
  });
  FakeUpstream second(FakeUpstream::Answer, GetParam().secondDelay);
  const std::string list =
      "127.0.0.1:" + std::to_string(first.Port()) + ", 127.0.0.1:" + std::to_string(second.Port());
  ServiceRun run;
  run.ForwardTo({&first, &second});
  ASSERT_TRUE(run.Start());
  std::vector<std::string> banner = run.ExpectedBanner();
  banner[3] = "Forward from " + list + " to 127.0.0.1:" + std::to_string(run.Answers().Port());
  EXPECT_TRUE(WaitUntil([&] { return run.Box().LogMessages().size() >= banner.size(); }));
  EXPECT_EQ(run.Box().LogMessages(), banner);

  std::uint16_t id = 0x2100;
  // Sends a query for a name of its own and returns what reached the answer endpoint for it.
  const auto ask = [&](const std::string& name) -> std::optional<std::pair<Bytes, Bytes>> {
    const Bytes query = BuildQuery(++id, name);
    if (!run.Query(query)) return std::nullopt;
    const std::optional<Bytes> answer = run.Answers().Receive(3s);
    if (!answer) return std::nullopt;
    return std::make_pair(query, *answer);
  };

  // Each of the first three goes to the first upstream, which keeps silent, and then to the
  // second, whose answer comes within the client's deadline: no empty datagram.
  Clock::time_point thirdSent;
  for (std::size_t n = 1; n <= 3; ++n) {
    const std::string name = "silent-first-" + std::to_string(n) + ".example";
    thirdSent = Clock::now();
    const auto asked = ask(name);
    ASSERT_TRUE(asked) << name << ": nothing reached the answer endpoint";
    EXPECT_EQ(asked->second, BuildAnswer(asked->first)) << name;
    EXPECT_EQ(first.QueryCount(), n) << name;
    EXPECT_EQ(second.QueryCount(), n) << name;
  }
  // After three in a row unanswered the first is down: the next query goes to the second alone.
  const auto straight = ask("straight-to-second.example");
  ASSERT_TRUE(straight);
  EXPECT_EQ(straight->second, BuildAnswer(straight->first));
  EXPECT_EQ(first.QueryCount(), 3u) << "a query went to the upstream that is down";
  EXPECT_EQ(second.QueryCount(), 4u);
  EXPECT_EQ(AskForCounters(run),
            "Service1: queries=4 hits=0 forwarded=4 joined=0 answered=4 timeouts=0 table-full=0 "
            "dropped-oversized=0 dropped-answer-flag=0 dropped-unmatched=0 send-failed=0 "
            "send-dropped=0 receive-failed=0 handling-failed=0 wake-failed=0 send-retried=0 "
            "expired=0 stale-served=0 upstream1-queries=3 upstream1-answers=0 "
            "upstream1-timeouts=3 upstream1-failures=0 upstream1-up=0 upstream1-srtt-us=* "
            "upstream2-queries=4 upstream2-answers=4 upstream2-timeouts=0 upstream2-failures=0 "
            "upstream2-up=1 upstream2-srtt-us=* dropped-not-allowed=0 dropped-rate-limited=0 "
            "client-full=0 tcp-retries=0 tcp-answered=0 tcp-failed=0 evicted=0 dnstap-dropped=0");

  // The first answers again. Misses keep going to the second, and one of them goes to the first
  // as well, as a probe, a second after the first went down (the third query's retry time after
  // it was sent, at the earliest) or two seconds after a probe before it. Bounded: by then a
  // probe has been due twice.
  firstAnswers = true;
  std::size_t probing = 0;  // misses sent since the first answers again
  Clock::time_point probeSeen;
  while (first.QueryCount() == 3u && Clock::now() - thirdSent < 6s) {
    const std::string name = "probing-" + std::to_string(++probing) + ".example";
    const auto asked = ask(name);
    ASSERT_TRUE(asked) << name << ": nothing reached the answer endpoint";
    EXPECT_EQ(asked->second, BuildAnswer(asked->first)) << name;
    probeSeen = Clock::now();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(first.QueryCount(), 4u) << "no probe went to the first upstream in 6 s";
  EXPECT_GE(probeSeen - thirdSent, 1400ms) << "the probe came before its second was up";
  EXPECT_EQ(WithoutId(first.QueryBytes().back()), WithoutId(second.QueryBytes().back()))
      << "the probe is a real query, which goes to the second upstream as well";

  // Its answer brought the first back: the next miss goes to it alone.
  const auto back = ask("first-again.example");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second, BuildAnswer(back->first));
  EXPECT_EQ(first.QueryCount(), 5u) << "the miss after the probe did not go to the first";
  EXPECT_EQ(second.QueryCount(), 4u + probing) << "the miss after the probe went to the second";
  const std::map<std::string, std::string> fields = FieldsOf(AskForCounters(run));
  EXPECT_EQ(fields.at("upstream1-up"), "1");
  EXPECT_EQ(fields.at("upstream1-queries"), "5");
  EXPECT_EQ(fields.at("upstream1-answers"), "2");
  EXPECT_EQ(fields.at("upstream1-timeouts"), "3");
  EXPECT_EQ(fields.at("upstream2-up"), "1");
  EXPECT_EQ(fields.at("upstream2-queries"), std::to_string(4 + probing));

  ASSERT_TRUE(run.Program().Signal(SIGTERM));
  EXPECT_EQ(run.Program().Wait(3s), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(SecondUpstream, ExecutableFailoverTest,
                         testing::Values(FailoverCase{"Answers150msLater", 150ms}),
                         [](const testing::TestParamInfo<FailoverCase>& param) {
                           return std::string(param.param.name);
                         });

// The second as quick as the first: over loopback their answers race, and the probe's answer
// often comes after the second's has completed the query. It must still bring the first back.
INSTANTIATE_TEST_SUITE_P(SecondUpstreamRacingTheProbe, ExecutableFailoverTest,
                         testing::Values(FailoverCase{"AnswersAtOnce", 0ms}),
                         [](const testing::TestParamInfo<FailoverCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace e2e
