// The executable with AllowFrom: an entry that names no network ends the run after the banner,
// exit status 1 and the entry named on standard error, before anything listens; a list that
// reads has the relay take only its senders, dropping the others unseen and counting them.
// The senders are sockets bound to addresses of their own on loopback (127.0.0.2, 127.0.0.3, and
// ::1 where it can be bound).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/ExecutableFixture.h"
#include "platform/ProfileReader.h"
#include "platform/SystemTexts.h"
#include "platform/Udp.h"
#include "support/Loopback.h"

namespace e2e {
namespace {

using testsupport::BoundTo;
using testsupport::kIpv6Loopback;
using testsupport::kLoopback;

constexpr platform::IpAddress Loopback4(std::uint8_t last) {
  return platform::IpAddress::Ipv4(0x7f000000u | last);
}

/// The message the run stops with, byte for byte as administrators read it.
std::string NotANetwork(const std::string& entry) {
  return "AllowFrom: \"" + entry +
         "\" ist weder eine IP-Adresse noch ein Netz (Adresse/Pr\xC3\xA4"
         "fixl\xC3\xA4nge).";
}

struct MalformedCase {
  const char* name;
  std::string line;      ///< the setting as written
  std::string badEntry;  ///< the AllowFrom entry named; empty for another setting
  std::string message;   ///< the message for another setting
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableMalformedClientRulesTest : public testing::TestWithParam<MalformedCase> {};

// The run reads its settings, writes its banner, and stops on the first AllowFrom entry that is
// no network, or on a ClientPrefixV6 out of its range: no READY=1, nothing bound, nothing
// relayed. The listening port lies below the system's range for port 0, so that no other
// socket takes it while the run goes on.
TEST_P(ExecutableMalformedClientRulesTest, StopsTheRunBeforeAnythingListens) {
  const MalformedCase& c = GetParam();
  Machine machine;
  testsupport::FakeUpstream upstream;
  testsupport::AnswerEndpoint answers;
  const UdpPeer client;
  machine.PlantRootPath();
  const std::uint16_t port = testsupport::BoundBelowEphemeralPorts().LocalEndpoint().port;
  machine.WriteSettings({"LogFile=relay.log", "ListenIP=127.0.0.1",
                         "ListenPort=" + std::to_string(port), "ForwardDNSQueryToHost=127.0.0.1",
                         "ForwardDNSQueryToPort=" + std::to_string(upstream.Port()),
                         "SendDNSResponseToHost=127.0.0.1",
                         "SendDNSResponseToPort=" + std::to_string(answers.Port()),
                         "DiscardLogSize=10", c.line});

  const Machine::Run run = machine.RunToEnd({}, 5s);
  EXPECT_EQ(run.end, "exit 1");
  EXPECT_EQ(run.notified, std::vector<std::string>{});
  EXPECT_EQ(run.out, "");
  const std::string message = c.badEntry.empty() ? c.message : NotANetwork(c.badEntry);
  EXPECT_EQ(run.err, "Service1: " + platform::texts::ServiceFailed("execute", message) + "\n");
  if (!c.badEntry.empty()) {
    EXPECT_EQ(platform::texts::AllowFromEntryInvalid(c.badEntry), NotANetwork(c.badEntry));
  }
  const std::string loop = "127.0.0.1:";
  EXPECT_EQ(machine.LogMessages(),
            Banner(loop + std::to_string(port), loop + std::to_string(upstream.Port()),
                   loop + std::to_string(answers.Port()), 10, 60));

  // Nothing takes queries on the port, and the port is free for anyone. No relay runs, so the
  // peers have none to take datagrams from alone: what tells a relay's is the query's ID or its
  // question, which another program's datagram does not carry.
  const Bytes closed = BuildQuery(0x7301, "closed.example");
  ASSERT_TRUE(client.SendTo(port, closed));
  const Clock::time_point end = Clock::now() + 300ms;
  for (auto left = 300ms; left.count() > 0;
       left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now())) {
    const std::optional<Bytes> got = answers.Receive(left);
    if (!got) break;
    EXPECT_FALSE(got->size() >= 12 && testsupport::IdOf(*got) == 0x7301)
        << "something answered a query to the port";
  }
  for (const Bytes& query : upstream.QueryBytes())
    EXPECT_NE(WithoutId(query), WithoutId(closed)) << "something forwarded a query to the port";
  EXPECT_FALSE(UdpPortBound(port)) << "the port " << port << " is still bound";
}

// Good networks and blanks that fill the reader's limit but for the first `keep` bytes of
// `last`, and then the whole of `last`: the value is longer than the reader takes.
std::string PastTheLimit(const std::string& last, std::size_t keep) {
  std::string value;
  while (value.size() + 14 + keep <= platform::kProfileValueLimit) value += "192.0.2.0/24, ";
  value.append(platform::kProfileValueLimit - keep - value.size(), ' ');
  return value + last;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ExecutableMalformedClientRulesTest,
    testing::Values(MalformedCase{"Name", "AllowFrom=localhost", "localhost", ""},
                    MalformedCase{"LengthPastFullAfterAGoodEntry",
                                  "AllowFrom=127.0.0.0/8, 127.0.0.0/33", "127.0.0.0/33", ""},
                    MalformedCase{"Zone", "AllowFrom=::1 fe80::1%1", "fe80::1%1", ""},
                    // Octal to other readers: 87.0.0.1.
                    MalformedCase{"LeadingZero", "AllowFrom=0127.0.0.1", "0127.0.0.1", ""},
                    // Only the empty value takes every sender.
                    MalformedCase{"OnlySeparators", "AllowFrom=\" , \"", " , ", ""},
                    // Cut at the limit, 0.0.0.0/16 would be 0.0.0.0/1: half of all senders.
                    MalformedCase{"PastTheReadersLimit",
                                  "AllowFrom=" + PastTheLimit("0.0.0.0/16", 9), "0.0.0.0/1...", ""},
                    MalformedCase{"PrefixBelow32", "ClientPrefixV6=31", "",
                                  "ClientPrefixV6: 31 liegt nicht zwischen 32 und 128."},
                    MalformedCase{"PrefixAbove128", "ClientPrefixV6=129", "",
                                  "ClientPrefixV6: 129 liegt nicht zwischen 32 und 128."},
                    MalformedCase{"PrefixNegative", "ClientPrefixV6=-64", "",
                                  "ClientPrefixV6: -64 liegt nicht zwischen 32 und 128."}),
    [](const testing::TestParamInfo<MalformedCase>& param) {
      return std::string(param.param.name);
    });

// The fields of the last counters line on standard error ("Service1: queries=4 hits=0 …").
std::map<std::string, std::string> LastCounters(const std::string& journal) {
  std::string line;
  std::istringstream lines(journal);
  for (std::string next; std::getline(lines, next);) {
    if (next.find("queries=") != std::string::npos) line = next;
  }
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

/// A list, where the relay listens, and which senders it must take and which drop.
struct AllowedCase {
  const char* name;
  const char* allowFrom;
  const char* listenIp;  // "" for both families
  std::vector<platform::IpAddress> inside;
  std::vector<platform::IpAddress> outside;
  bool needsIpv6;
  friend void PrintTo(const AllowedCase& c, std::ostream* os) { *os << c.name; }
};

class ExecutableAllowFromTest : public testing::TestWithParam<AllowedCase> {};

// Every sender outside sends first; then each one inside asks a name of its own and is answered.
// The relay reads its socket in order, so once the last answer came, every query from outside
// has been seen and dropped: nothing of them went upstream, to the answer endpoint or into the
// log, and the counters hold each of them as dropped-not-allowed, none as a query.
TEST_P(ExecutableAllowFromTest, RelaysTheSendersInsideAndDropsTheOthersUnseen) {
  const AllowedCase& c = GetParam();
  if (c.needsIpv6 && !Ipv6LoopbackUsable())
    GTEST_SKIP() << "no IPv6 loopback here: no socket can be bound to ::1";
  ServiceRun run;
  run.Override({std::string("AllowFrom=") + c.allowFrom, std::string("ListenIP=") + c.listenIp});
  ASSERT_TRUE(run.Start());
  const auto relayAt = [&](const platform::IpAddress& sender) {
    return platform::Endpoint{sender.IsIpv4() ? kLoopback : kIpv6Loopback, run.ListenPort()};
  };

  std::uint16_t id = 0x7400;
  for (const platform::IpAddress& sender : c.outside) {
    platform::UdpSocket socket = BoundTo({sender, 0});
    ++id;
    const Bytes query = BuildQuery(id, "outside-" + std::to_string(id) + ".example");
    socket.SendTo(relayAt(sender), query);
  }
  std::vector<std::string> names;
  for (const platform::IpAddress& sender : c.inside) {
    platform::UdpSocket socket = BoundTo({sender, 0});
    ++id;
    names.push_back("inside-" + std::to_string(id) + ".example");
    const Bytes query = BuildQuery(id, names.back());
    socket.SendTo(relayAt(sender), query);
    EXPECT_EQ(run.Answers().Receive(3s), BuildAnswer(query))
        << "the query from " << sender << " was not relayed";
  }
  EXPECT_FALSE(run.Answers().Receive(100ms)) << "a sender outside was answered";
  std::vector<Bytes> expectedUpstream;
  for (const std::string& name : names) expectedUpstream.push_back(BuildQuery(0, name));
  EXPECT_EQ(WithoutIds(run.Upstream().QueryBytes()), WithoutIds(expectedUpstream));

  const auto lines = [&] {
    const std::string journal = run.Program().Stderr();
    return std::count(journal.begin(), journal.end(), '\n');
  };
  ASSERT_TRUE(run.Program().Signal(SIGUSR1));
  ASSERT_TRUE(WaitUntil([&] { return lines() >= 1; })) << "no counters line came";
  std::map<std::string, std::string> counters = LastCounters(run.Program().Stderr());
  const std::string inside = std::to_string(c.inside.size());
  EXPECT_EQ(counters["dropped-not-allowed"], std::to_string(c.outside.size()));
  EXPECT_EQ(counters["queries"], inside);
  EXPECT_EQ(counters["answered"], inside);
  EXPECT_EQ(counters["dropped-rate-limited"], "0");
  EXPECT_EQ(counters["client-full"], "0");

  ASSERT_TRUE(run.WaitForRelayed(names.size()));
  EXPECT_EQ(run.Relayed(), names) << "the log names a query from outside";
  ASSERT_TRUE(run.Program().Signal(SIGTERM));
  EXPECT_EQ(run.Program().Wait(3s), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ExecutableAllowFromTest,
    testing::Values(
        AllowedCase{"OneIpv4Address",
                    "127.0.0.3",
                    "127.0.0.1",
                    {Loopback4(3), Loopback4(3)},
                    {Loopback4(2), Loopback4(1), Loopback4(4)},
                    false},
        // One dual-stack socket takes both families: ::1 is in, 127.0.0.3 is in as IPv4.
        AllowedCase{"BothFamilies",
                    "::1, 127.0.0.3",
                    "",
                    {kIpv6Loopback, Loopback4(3)},
                    {Loopback4(2)},
                    true},
        // A network of IPv4 holds no IPv6 sender, and IPv4 senders outside its prefix are out.
        AllowedCase{"Ipv4NetworkAndAnIpv6Sender",
                    "127.0.0.0/31 127.0.0.2/31",
                    "",
                    {Loopback4(1), Loopback4(2), Loopback4(3)},
                    {kIpv6Loopback, Loopback4(4)},
                    true},
        AllowedCase{"Ipv6OnlyDropsEveryIpv4Sender",
                    "::/0",
                    "",
                    {kIpv6Loopback},
                    {Loopback4(1), Loopback4(3)},
                    true}),
    [](const testing::TestParamInfo<AllowedCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace e2e
