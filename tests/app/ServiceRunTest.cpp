// The executable run as systemd runs it: the banner, queries relayed end to end over loopback,
// the answer cache and its ageing, pause, continue, stop and the counters by signal, and the
// runs that end on their own because the record, the settings or the port are not usable.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/ExecutableFixture.h"
#include "platform/SystemTexts.h"
#include "support/Loopback.h"

namespace e2e {
namespace {

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Sends `query` and returns what reaches the answer endpoint for it.
std::optional<Bytes> Ask(ServiceRun& run, const Bytes& query) {
  if (!run.Query(query)) return std::nullopt;
  return run.Answers().Receive(3s);
}

// The counters' line with every upstream's smoothed round-trip time written `*`: it is measured,
// and differs from run to run.
std::string WithoutRoundTrips(std::string journal) {
  static const std::regex kRoundTrip("srtt-us=[0-9]+");
  return std::regex_replace(journal, kRoundTrip, "srtt-us=*");
}

// Stops the run with SIGTERM: STOPPING=1, then exit 0, and standard error (the journal) holds
// `journal` and nothing else (round-trip times written `*`).
void ExpectStops(ServiceRun& run, const std::string& journal = "") {
  ASSERT_TRUE(run.Program().Signal(SIGTERM));
  EXPECT_TRUE(run.Notify().WaitFor("STOPPING=1", 3s));
  EXPECT_EQ(run.Program().Wait(3s), "exit 0");
  EXPECT_EQ(WithoutRoundTrips(run.Program().Stderr()), journal);
}

// Asks for the counters with SIGUSR1 and waits, a tick and more, until standard error holds
// `lines` lines.
bool AskForCounters(ServiceRun& run, std::size_t lines) {
  if (!run.Program().Signal(SIGUSR1)) return false;
  return WaitUntil(
      [&] {
        const std::string journal = run.Program().Stderr();
        return static_cast<std::size_t>(std::count(journal.begin(), journal.end(), '\n')) >= lines;
      },
      3s);
}

TEST(ExecutableServiceTest, RelaysAMissAndAnswersTheHitFromTheCache) {
  ServiceRun run;
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.Notify().Messages().at(0), "READY=1\nSTATUS=Running");
  // Asked the moment READY=1 arrived: by then the listener and both clients are active.

  const Bytes miss = BuildQuery(0x1111, "www.Example.com");
  const std::optional<Bytes> first = Ask(run, miss);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, BuildAnswer(miss));
  // The query goes upstream under a transaction ID of the relay's own, put back in the answer.
  const std::vector<Bytes> forwarded = run.Upstream().QueryBytes();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(WithoutId(forwarded[0]), WithoutId(miss));
  // Debug is on: the last query forwarded and the last answer received are kept beside the log,
  // as they went over the wire.
  // They are written a moment after the exchange.
  EXPECT_TRUE(WaitUntil([&] {
    return testsupport::ReadFile(run.Box().LogPath() + ".incoming.bin") == Text(forwarded[0]) &&
           testsupport::ReadFile(run.Box().LogPath() + ".response.bin") ==
               Text(BuildAnswer(forwarded[0]));
  }));

  // Names match without regard to case; the cached answer carries the new transaction ID.
  const std::optional<Bytes> hit = Ask(run, BuildQuery(0x2222, "WWW.EXAMPLE.COM"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, BuildAnswer(BuildQuery(0x2222, "WWW.EXAMPLE.COM")));  // its own spelling

  // Another type of the same name is another entry.
  const Bytes other = BuildQuery(0x3333, "www.example.com", kTypeAAAA);
  const std::optional<Bytes> third = Ask(run, other);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, BuildAnswer(other));
  EXPECT_EQ(WithoutIds(run.Upstream().QueryBytes()), WithoutIds({miss, other}));

  // Answers go to the answer endpoint only, never back to whoever asked.
  EXPECT_FALSE(run.Client().Receive(100ms));

  ASSERT_TRUE(run.WaitForRelayed(3));
  std::vector<std::string> expected = run.ExpectedBanner();
  expected.insert(expected.end(),
                  {"www.Example.com", "Cache Hit WWW.EXAMPLE.COM", "www.example.com"});
  EXPECT_EQ(run.Box().LogMessages(), expected);
  ExpectStops(run);
}

TEST(ExecutableServiceTest, SilentUpstreamGetsAnEmptyAnswerAndNothingIsCached) {
  ServiceRun run(60, /*silentUpstream=*/true);
  ASSERT_TRUE(run.Start());

  for (const std::uint16_t id : {std::uint16_t{0x0101}, std::uint16_t{0x0202}}) {
    const auto asked = Clock::now();
    const std::optional<Bytes> answer = Ask(run, BuildQuery(id, "quiet.example"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Bytes{});
    EXPECT_GE(Clock::now() - asked, 900ms);
  }
  EXPECT_EQ(run.Upstream().QueryBytes().size(), 2u);
  // The log is written off the relay thread: its lines may come a moment after the answers.
  ASSERT_TRUE(run.WaitForRelayed(2));
  EXPECT_EQ(run.Relayed(), (std::vector<std::string>{"quiet.example", "quiet.example"}));
  ExpectStops(run);
}

// DiscardLogCleanSeconds=2: every third second of the run the oldest answer leaves the cache.
// A query for a name that left is a miss again.
// The service counts its seconds from a moment between the launch and the test's sight of
// READY=1 (ListeningSince), so its second second ends before ListeningSince + 2 s, its third
// after LaunchedAt + 3 s and its sixth after LaunchedAt + 6 s, however late READY=1 is seen.
// The oldest answer is asked for again and again until it is gone: it must outlive the second
// second, leave after the third, and leave alone.
TEST(ExecutableServiceTest, OldestAnswerLeavesAfterThreeSeconds) {
  ServiceRun run(2);
  ASSERT_TRUE(run.Start());
  const std::vector<std::string> names = {"one.example", "two.example", "three.example",
                                          "four.example"};
  std::uint16_t id = 0x4000;
  for (const std::string& name : names) ASSERT_TRUE(Ask(run, BuildQuery(++id, name)));

  std::this_thread::sleep_until(run.ListeningSince() + 2200ms);
  std::vector<std::string> expected(names);
  // Bounded from READY=1: a start slowed down (a sanitizer build on a loaded machine) would
  // otherwise leave less than the three seconds the removal needs.
  const auto giveUp = run.ListeningSince() + 5500ms;
  Clock::time_point gone{};
  while (gone == Clock::time_point{} && Clock::now() < giveUp) {
    ASSERT_TRUE(Ask(run, BuildQuery(++id, names[0])));
    const auto answered = Clock::now();
    ASSERT_TRUE(run.WaitForRelayed(expected.size() + 1));
    if (run.Relayed().back() == names[0]) gone = answered;
    expected.push_back(run.Relayed().back());
    if (gone == Clock::time_point{}) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(gone, Clock::time_point{}) << "the oldest answer was still kept 5.5 s after READY=1";
  EXPECT_GT(gone, run.LaunchedAt() + 3s) << "the oldest answer left before the third second";
  ASSERT_TRUE(Ask(run, BuildQuery(++id, names[1])));
  ASSERT_TRUE(run.WaitForRelayed(expected.size() + 1));

  // At least one hit after the second second, then the miss, then the next answer still kept.
  std::vector<std::string> shape(names);
  shape.insert(shape.end(), expected.size() - names.size() - 1, "Cache Hit one.example");
  shape.push_back("one.example");
  shape.push_back("Cache Hit two.example");
  EXPECT_GE(expected.size(), names.size() + 2);
  EXPECT_EQ(run.Relayed(), shape);
  ExpectStops(run);
}

// DiscardLogCleanSeconds=0: every second the oldest answer leaves, but not while paused, not
// even after the counters were asked for.
TEST(ExecutableServiceTest, PausedRelayGoesOnRelayingAndNothingAges) {
  ServiceRun run(0);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Program().Signal(SIGTSTP));
  ASSERT_TRUE(run.Notify().WaitFor("STATUS=Paused", 3s));

  const Bytes query = BuildQuery(0x5001, "paused.example");
  const std::optional<Bytes> first = Ask(run, query);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, BuildAnswer(query));
  ASSERT_TRUE(AskForCounters(run, 1));
  const std::string counters =
      "Service1: queries=1 hits=0 forwarded=1 joined=0 answered=1 timeouts=0 table-full=0 "
      "dropped-oversized=0 dropped-answer-flag=0 dropped-unmatched=0 send-failed=0 "
      "send-dropped=0 receive-failed=0 handling-failed=0 wake-failed=0 send-retried=0 "
      "expired=0 stale-served=0 upstream1-queries=1 upstream1-answers=1 upstream1-timeouts=0 "
      "upstream1-failures=0 upstream1-up=1 upstream1-srtt-us=* dropped-not-allowed=0 "
      "dropped-rate-limited=0 client-full=0 tcp-retries=0 tcp-answered=0 "
      "tcp-failed=0 evicted=0 dnstap-dropped=0\n";
  EXPECT_EQ(WithoutRoundTrips(run.Program().Stderr()), counters);
  std::this_thread::sleep_for(1500ms);
  const std::optional<Bytes> kept = Ask(run, BuildQuery(0x5002, "paused.example"));
  ASSERT_TRUE(kept);
  // Served from the cache, its TTL aged by the second and more that passed.
  EXPECT_LT(AnswerTtl(*kept), 60u);
  EXPECT_EQ(*kept, WithAnswerTtl(WithId(BuildAnswer(query), 0x5002), AnswerTtl(*kept)));

  ASSERT_TRUE(run.Program().Signal(SIGCONT));
  ASSERT_TRUE(run.Notify().WaitFor("STATUS=Running", 3s));
  std::this_thread::sleep_for(1200ms);
  const Bytes again = BuildQuery(0x5003, "paused.example");
  const std::optional<Bytes> aged = Ask(run, again);
  ASSERT_TRUE(aged);
  EXPECT_EQ(*aged, BuildAnswer(again));
  EXPECT_EQ(WithoutIds(run.Upstream().QueryBytes()), WithoutIds({query, again}));

  ASSERT_TRUE(run.WaitForRelayed(3));
  EXPECT_EQ(run.Relayed(), (std::vector<std::string>{"paused.example", "Cache Hit paused.example",
                                                     "paused.example"}));
  ExpectStops(run, counters);
}

// SIGUSR1 writes the counters once, as one entry in the journal; they count what was sent,
// and the activity log does not hear of it.
TEST(ExecutableServiceTest, CountersGoToTheJournalOnSigusr1) {
  ServiceRun run;
  ASSERT_TRUE(run.Start());
  const Bytes one = BuildQuery(0x6001, "one.example");
  const Bytes two = BuildQuery(0x6004, "two.example");
  EXPECT_EQ(Ask(run, one), BuildAnswer(one));
  const Bytes again = BuildQuery(0x6002, "ONE.example");
  EXPECT_EQ(Ask(run, again), BuildAnswer(again));  // a hit, in its own spelling
  EXPECT_EQ(Ask(run, BuildQuery(0x6003, "one.example")), WithId(BuildAnswer(one), 0x6003));
  EXPECT_EQ(Ask(run, two), BuildAnswer(two));
  // An answer sent to the listener is dropped; the query after it, from the same socket, is
  // only answered once the relay has seen it.
  ASSERT_TRUE(run.Query(BuildAnswer(BuildQuery(0x6005, "three.example"))));
  EXPECT_EQ(Ask(run, BuildQuery(0x6006, "two.example")), WithId(BuildAnswer(two), 0x6006));
  EXPECT_EQ(run.Program().Stderr(), "");

  ASSERT_TRUE(AskForCounters(run, 1));
  // queries = hits + answered + timeouts + table-full.
  const std::string counters =
      "Service1: queries=5 hits=3 forwarded=2 joined=0 answered=2 timeouts=0 table-full=0 "
      "dropped-oversized=0 dropped-answer-flag=1 dropped-unmatched=0 send-failed=0 "
      "send-dropped=0 receive-failed=0 handling-failed=0 wake-failed=0 send-retried=0 "
      "expired=0 stale-served=0 upstream1-queries=2 upstream1-answers=2 upstream1-timeouts=0 "
      "upstream1-failures=0 upstream1-up=1 upstream1-srtt-us=* dropped-not-allowed=0 "
      "dropped-rate-limited=0 client-full=0 tcp-retries=0 tcp-answered=0 "
      "tcp-failed=0 evicted=0 dnstap-dropped=0\n";
  EXPECT_EQ(WithoutRoundTrips(run.Program().Stderr()), counters);
  ASSERT_TRUE(run.WaitForRelayed(5));
  EXPECT_EQ(run.Relayed(), (std::vector<std::string>{"one.example", "Cache Hit ONE.example",
                                                     "Cache Hit one.example", "two.example",
                                                     "Cache Hit two.example"}));
  // The stop comes a tick later at least: by then a second line would be there.
  ExpectStops(run, counters);
}

struct FormCase {
  const char* name;
  SettingsForm form;
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableSettingsFormTest : public testing::TestWithParam<FormCase> {};

// Settings saved by a Windows editor: the run relays from them as from plain ones, and a log
// name beyond ASCII becomes a UTF-8 file name.
TEST_P(ExecutableSettingsFormTest, RelaysFromTheFileAsFromAPlainOne) {
  ServiceRun run;
  run.SaveSettingsAs(GetParam().form);
  run.LogTo("protokoll-\xC3\xBC.log");
  ASSERT_TRUE(run.Start());

  const Bytes miss = BuildQuery(0x1212, "utf16.example");
  const std::optional<Bytes> first = Ask(run, miss);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, BuildAnswer(miss));
  const Bytes again = BuildQuery(0x3434, "UTF16.example");
  const std::optional<Bytes> hit = Ask(run, again);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, BuildAnswer(again));  // from the cache, in its own spelling
  EXPECT_EQ(WithoutIds(run.Upstream().QueryBytes()), WithoutIds({miss}));

  ASSERT_TRUE(run.WaitForRelayed(2));
  std::vector<std::string> expected = run.ExpectedBanner();
  expected.insert(expected.end(), {"utf16.example", "Cache Hit UTF16.example"});
  EXPECT_EQ(run.Box().LogMessages(), expected);
  ExpectStops(run);
}

INSTANTIATE_TEST_SUITE_P(Forms, ExecutableSettingsFormTest,
                         testing::Values(FormCase{"Utf16", SettingsForm::Utf16},
                                         FormCase{"Utf8WithMark", SettingsForm::Utf8WithMark}),
                         [](const testing::TestParamInfo<FormCase>& param) {
                           return std::string(param.param.name);
                         });

struct StopCase {
  const char* name;
  int signal;
  bool abstractNotify;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableStopTest : public testing::TestWithParam<StopCase> {};

// A stop waits for the service's next second at most.
TEST_P(ExecutableStopTest, StopsWithinASecond) {
  ServiceRun run(60, false, GetParam().abstractNotify);
  ASSERT_TRUE(run.Start());
  const auto signalled = Clock::now();
  ASSERT_TRUE(run.Program().Signal(GetParam().signal));
  EXPECT_TRUE(run.Notify().WaitFor("STOPPING=1", 3s));
  EXPECT_EQ(run.Program().Wait(3s), "exit 0");
  EXPECT_LT(Clock::now() - signalled, 2s);
  EXPECT_EQ(run.Program().Stdout(), "");
  EXPECT_EQ(run.Program().Stderr(), "");
  EXPECT_EQ(run.Box().LogMessages(), run.ExpectedBanner());
}

INSTANTIATE_TEST_SUITE_P(Signals, ExecutableStopTest,
                         testing::Values(StopCase{"TermNotifyingAPath", SIGTERM, false},
                                         StopCase{"IntNotifyingAnAbstractName", SIGINT, true}),
                         [](const testing::TestParamInfo<StopCase>& param) {
                           return std::string(param.param.name);
                         });

// systemd must see the start fail: no READY=1, and exit status 1.
TEST(ExecutableListenTest, PortInUseFailsTheRunWithAnEventLogEntry) {
  Machine machine;
  const UdpPeer held, upstream, answers;
  machine.PlantRootPath();
  const std::string listen = "127.0.0.1:" + std::to_string(held.Port());
  const std::string forward = "127.0.0.1:" + std::to_string(upstream.Port());
  const std::string answer = "127.0.0.1:" + std::to_string(answers.Port());
  machine.WriteSettings(
      {"LogFile=relay.log", "ListenIP=127.0.0.1", "ListenPort=" + std::to_string(held.Port()),
       "ForwardDNSQueryToHost=127.0.0.1",
       "ForwardDNSQueryToPort=" + std::to_string(upstream.Port()),
       "SendDNSResponseToHost=127.0.0.1", "SendDNSResponseToPort=" + std::to_string(answers.Port()),
       "DiscardLogSize=10", "DiscardLogCleanSeconds=5"});

  const Machine::Run run = machine.RunToEnd({}, 5s);
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.notified, std::vector<std::string>{});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Service1: " +
                         platform::texts::ServiceFailed("execute", platform::texts::kAddressInUse) +
                         "\n");
  EXPECT_EQ(machine.LogMessages(), Banner(listen, forward, answer, 10, 5));
}

// A listening address with a leading zero is octal to other readers: it is not bound, nor
// looked up as a name, and the run stops as on any listening address that does not resolve.
TEST(ExecutableListenTest, AddressWithALeadingZeroFailsTheRun) {
  Machine machine;
  const UdpPeer upstream, answers;
  machine.PlantRootPath();
  const std::uint16_t port = testsupport::BoundBelowEphemeralPorts().LocalEndpoint().port;
  machine.WriteSettings({"LogFile=relay.log", "ListenIP=0127.0.0.1",
                         "ListenPort=" + std::to_string(port), "ForwardDNSQueryToHost=127.0.0.1",
                         "ForwardDNSQueryToPort=" + std::to_string(upstream.Port()),
                         "SendDNSResponseToHost=127.0.0.1",
                         "SendDNSResponseToPort=" + std::to_string(answers.Port()),
                         "DiscardLogSize=10"});

  const Machine::Run run = machine.RunToEnd({}, 5s);
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.notified, std::vector<std::string>{});
  EXPECT_EQ(run.err, "Service1: " +
                         platform::texts::ServiceFailed(
                             "execute", platform::texts::HostNotResolved("0127.0.0.1")) +
                         "\n");
  EXPECT_FALSE(UdpPortBound(port)) << "the port " << port << " is bound";
}

struct SettingsCase {
  const char* name;
  const char* forwardHost;
  const char* forwardPort;
  const char* answerHost;
  const char* answerPort;
  const char* forwardShown;
  const char* answerShown;
  friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableSettingsTest : public testing::TestWithParam<SettingsCase> {};

// Settings that leave an endpoint unknown, or name upstreams in a list that does not read, fail
// the run after the banner, never ready. The listening port is held by the test: had the run
// tried to bind it, the failure would show on stderr.
TEST_P(ExecutableSettingsTest, UnusableEndpointFailsTheRunAfterTheBanner) {
  const SettingsCase& c = GetParam();
  Machine machine;
  const UdpPeer held;
  machine.PlantRootPath();
  machine.WriteSettings({"LogFile=relay.log", "ListenIP=127.0.0.1",
                         "ListenPort=" + std::to_string(held.Port()),
                         std::string("ForwardDNSQueryToHost=") + c.forwardHost,
                         std::string("ForwardDNSQueryToPort=") + c.forwardPort,
                         std::string("SendDNSResponseToHost=") + c.answerHost,
                         std::string("SendDNSResponseToPort=") + c.answerPort});

  const Machine::Run run = machine.RunToEnd({}, 5s);
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.notified, std::vector<std::string>{});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  std::vector<std::string> expected =
      Banner("127.0.0.1:" + std::to_string(held.Port()), c.forwardShown, c.answerShown, 0, 60);
  expected.push_back("error in ini file");
  EXPECT_EQ(machine.LogMessages(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ExecutableSettingsTest,
    testing::Values(
        SettingsCase{"NoUpstreamHost", "", "5301", "127.0.0.1", "5302", ":5301", "127.0.0.1:5302"},
        SettingsCase{"UpstreamPortZero", "127.0.0.1", "0", "127.0.0.1", "5302", "127.0.0.1:0",
                     "127.0.0.1:5302"},
        // An upstream list that does not read is written as it stands, with the port.
        SettingsCase{"UpstreamListWithAnEmptyEntry", "127.0.0.1,,127.0.0.2", "5301", "127.0.0.1",
                     "5302", "127.0.0.1,,127.0.0.2:5301", "127.0.0.1:5302"},
        SettingsCase{"UpstreamListWithAPortOutOfRange", "127.0.0.1, 127.0.0.2:65536", "5301",
                     "127.0.0.1", "5302", "127.0.0.1, 127.0.0.2:65536:5301", "127.0.0.1:5302"},
        SettingsCase{"NoAnswerHost", "127.0.0.1", "5301", "", "5302", "127.0.0.1:5301", ":5302"},
        SettingsCase{"AnswerPortNotANumber", "127.0.0.1", "5301", "127.0.0.1", "53a",
                     "127.0.0.1:5301", "127.0.0.1:0"},
        // Octal to other readers (87.0.0.1): no address, and no name to look up.
        SettingsCase{"UpstreamWithALeadingZero", "0127.0.0.1", "5301", "127.0.0.1", "5302",
                     "0127.0.0.1:5301", "127.0.0.1:5302"},
        SettingsCase{"AnswerHostWithALeadingZero", "127.0.0.1", "5301", "0127.0.0.1", "5302",
                     "127.0.0.1:5301", "0127.0.0.1:5302"},
        SettingsCase{"UpstreamNamedTwice", "127.0.0.1, LOCALHOST", "5301", "127.0.0.1", "5302",
                     "127.0.0.1, LOCALHOST:5301", "127.0.0.1:5302"}),
    [](const testing::TestParamInfo<SettingsCase>& param) {
      return std::string(param.param.name);
    });

struct RecordCase {
  const char* name;
  const char* valueFile;  // planted in the product's key; none when null
  bool quotedFolder;      // the value holds the install folder as text; else four bytes
  friend void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableRecordTest : public testing::TestWithParam<RecordCase> {};

// Without a usable root folder there are no settings: the run fails at once and writes
// nothing anywhere, although the settings beside the executable would be good ones.
TEST_P(ExecutableRecordTest, NoUsableRootPathFailsTheRunWithoutATrace) {
  const RecordCase& c = GetParam();
  Machine machine;
  const UdpPeer upstream, answers;
  machine.WriteSettings({"LogFile=relay.log", "ListenIP=127.0.0.1",
                         "ListenPort=" + std::to_string(FreePort()),
                         "ForwardDNSQueryToHost=127.0.0.1",
                         "ForwardDNSQueryToPort=" + std::to_string(upstream.Port()),
                         "SendDNSResponseToHost=127.0.0.1",
                         "SendDNSResponseToPort=" + std::to_string(answers.Port())});
  machine.PlantValue("Version.REG_SZ", std::string("\"1.03\"") + '\0');
  if (c.valueFile != nullptr) {
    // A reader that ignored the type would find the settings through this text.
    machine.PlantValue(c.valueFile, c.quotedFolder ? "\"" + machine.InstallFolder() + "\""
                                                   : std::string("\x01\x00\x00\x00", 4));
  }
  const auto before = machine.Snapshot();

  const Machine::Run run = machine.RunToEnd({}, 5s);
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.notified, std::vector<std::string>{});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(machine.Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    RootPath, ExecutableRecordTest,
    testing::Values(RecordCase{"Missing", nullptr, false},
                    RecordCase{"DwordHoldingTheFolder", "RootPath.REG_DWORD", true},
                    RecordCase{"Dword", "RootPath.REG_DWORD", false},
                    RecordCase{"Binary", "RootPath.REG_BINARY", true}),
    [](const testing::TestParamInfo<RecordCase>& param) { return std::string(param.param.name); });

TEST(ExecutableNoRegistryTest, FailsTheRunWithoutATrace) {
  Machine machine;
  const Machine::Run run = machine.RunToEnd({}, 5s);
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(machine.Snapshot().empty());
}

}  // namespace
}  // namespace e2e
