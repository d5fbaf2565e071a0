// The executable relaying over IPv6 loopback: a listener, an upstream and an answer endpoint of
// either family, each written in the settings in one of its forms, the banner naming an IPv6
// endpoint in brackets and in its short form, and an empty ListenIP taking queries of both
// families on one port. Skipped where no socket can be bound to ::1.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/ExecutableFixture.h"
#include "app/ProcessSockets.h"
#include "platform/SystemTexts.h"
#include "relay/forward/UpstreamLimits.h"
#include "support/Loopback.h"

namespace e2e {
namespace {

constexpr const char* kNoIpv6 = "no IPv6 loopback here: no socket can be bound to ::1";

/// The relay's endpoints: what each setting says, where its peer sits, and how the banner
/// writes it (without the port).
struct FamilyCase {
  const char* name;
  const char* listenIp;
  Loopback client;  // where the queries come from, and go to
  const char* listenShown;
  const char* upstreamHost;
  Loopback upstream;
  const char* upstreamShown;
  const char* answerHost;
  Loopback answer;
  const char* answerShown;
  friend void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }
};

/// A run of the real program on the endpoints of a FamilyCase, with its peers.
class FamiliesRun {
 public:
  explicit FamiliesRun(const FamilyCase& c)
      : case_(c),
        client_(c.client),
        upstream_(c.upstream),
        answers_(c.answer),
        notify_(machine_.NotifyPath()) {
    machine_.PlantRootPath();
  }

  /// Starts the program and waits until it reported ready. A listening port another program
  /// took between its pick and the program's bind (the relays of the tests beside this one
  /// open a thousand sockets each) is picked anew, up to three times; a failure says what each
  /// attempt saw.
  testing::AssertionResult Start() {
    if (client_.Port() == 0 || upstream_.Port() == 0 || answers_.Port() == 0 || !notify_.Bound()) {
      return testing::AssertionFailure() << "the peers or the notification socket are not bound";
    }
    std::string attempts;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      listenPort_ = testsupport::BoundBelowEphemeralPorts(case_.client == Loopback::kIpv4
                                                              ? testsupport::kLoopback
                                                              : testsupport::kIpv6Loopback)
                        .LocalEndpoint()
                        .port;
      WriteSettings();
      process_ = std::make_unique<Process>(
          std::vector<std::string>{}, machine_.Environment(notify_.Name()), machine_.OutputStem());
      if (notify_.WaitFor("READY=1", 5s)) return TakeOnlyTheRelays();
      const std::string end = process_->Wait(1s);
      attempts += "attempt " + std::to_string(attempt) + " on port " + std::to_string(listenPort_) +
                  ": " + end + ", standard error " + testing::PrintToString(process_->Stderr()) +
                  "\n";
      if (process_->Stderr().find(platform::texts::kAddressInUse) == std::string::npos) break;
      // The attempt wrote its banner before its bind failed: the next run's log starts afresh.
      std::error_code ignored;
      std::filesystem::remove(machine_.LogPath(), ignored);
    }
    return testing::AssertionFailure() << attempts;
  }

  /// Has the peers take datagrams only from the relay's sockets that send to them (its pool
  /// sockets, its answer socket, its listener), so that another test run's datagram to their
  /// ports is never taken for the relay's.
  testing::AssertionResult TakeOnlyTheRelays() {
    const std::size_t pool = relay::SocketsPerUpstream(1);
    const auto upstreams =
        WaitForUdpSocketsConnectedTo(process_->Pid(), upstream_.LocalEndpoint(), pool);
    const auto answering =
        WaitForUdpSocketsConnectedTo(process_->Pid(), answers_.LocalEndpoint(), 1);
    if (upstreams.size() != pool || answering.size() != 1) {
      return testing::AssertionFailure()
             << "the relay has " << upstreams.size() << " sockets connected to the upstream (of "
             << pool << ") and " << answering.size() << " to the answer endpoint (of 1)";
    }
    upstream_.ExpectFrom(PortsOf(upstreams));
    answers_.ExpectFrom(PortsOf(answering));
    client_.ExpectFrom({listenPort_});
    return testing::AssertionSuccess();
  }

  /// Sends `query` from `client` to the listening port, answers it at the upstream as it
  /// arrives there and returns what reaches the answer endpoint; none when a step failed.
  std::optional<Bytes> RelayMiss(const UdpPeer& client, const Bytes& query) {
    if (!client.SendTo(listenPort_, query)) return std::nullopt;
    std::uint16_t relayPort = 0;
    const std::optional<Bytes> forwarded = upstream_.Receive(3s, &relayPort);
    if (!forwarded) return std::nullopt;
    EXPECT_EQ(WithoutId(*forwarded), WithoutId(query));
    if (!upstream_.SendTo(relayPort, BuildAnswer(*forwarded))) return std::nullopt;
    return answers_.Receive(3s);
  }

  /// The banner the settings make, with `listenShown` for the listener.
  std::vector<std::string> ExpectedBanner() const {
    return Banner(case_.listenShown + (":" + std::to_string(listenPort_)),
                  case_.upstreamShown + (":" + std::to_string(upstream_.Port())),
                  case_.answerShown + (":" + std::to_string(answers_.Port())), 100, 60);
  }

  /// Stops the program with SIGTERM: exit 0, and nothing on standard error.
  void ExpectStops() {
    ASSERT_TRUE(process_->Signal(SIGTERM));
    EXPECT_EQ(process_->Wait(3s), "exit 0");
    EXPECT_EQ(process_->Stderr(), "");
  }

  std::uint16_t ListenPort() const { return listenPort_; }
  UdpPeer& Client() { return client_; }
  UdpPeer& Upstream() { return upstream_; }
  UdpPeer& Answers() { return answers_; }
  const Machine& Box() const { return machine_; }

 private:
  void WriteSettings() {
    machine_.WriteSettings({"LogFile=relay.log", std::string("ListenIP=") + case_.listenIp,
                            "ListenPort=" + std::to_string(listenPort_),
                            std::string("ForwardDNSQueryToHost=") + case_.upstreamHost,
                            "ForwardDNSQueryToPort=" + std::to_string(upstream_.Port()),
                            std::string("SendDNSResponseToHost=") + case_.answerHost,
                            "SendDNSResponseToPort=" + std::to_string(answers_.Port()),
                            "DiscardLogSize=100"});
  }

  const FamilyCase& case_;
  Machine machine_;
  UdpPeer client_;
  UdpPeer upstream_;
  UdpPeer answers_;
  NotifyReceiver notify_;
  std::uint16_t listenPort_ = 0;
  std::unique_ptr<Process> process_;
};

class ExecutableFamiliesTest : public testing::TestWithParam<FamilyCase> {};

// A miss goes upstream and its answer to the answer endpoint, each over its own family, and a
// repeat in other letters is a hit; the banner writes the endpoints as the settings name them,
// an IPv6 one in brackets and short.
TEST_P(ExecutableFamiliesTest, RelaysAMissAndAHitAndNamesTheEndpointsInTheBanner) {
  if (!Ipv6LoopbackUsable()) GTEST_SKIP() << kNoIpv6;
  const FamilyCase& c = GetParam();
  FamiliesRun run(c);
  ASSERT_TRUE(run.Start());

  const Bytes miss = BuildQuery(0x7101, "six.example");
  EXPECT_EQ(run.RelayMiss(run.Client(), miss), BuildAnswer(miss));
  const Bytes again = BuildQuery(0x7102, "SIX.example");
  ASSERT_TRUE(run.Client().SendTo(run.ListenPort(), again));
  EXPECT_EQ(run.Answers().Receive(3s), BuildAnswer(again));
  EXPECT_FALSE(run.Upstream().Receive(100ms)) << "the hit went upstream";
  EXPECT_FALSE(run.Client().Receive(0ms)) << "an answer came back to the sender";

  std::vector<std::string> expected = run.ExpectedBanner();
  expected.insert(expected.end(), {"six.example", "Cache Hit SIX.example"});
  EXPECT_TRUE(WaitUntil([&] { return run.Box().LogMessages().size() >= expected.size(); }));
  EXPECT_EQ(run.Box().LogMessages(), expected);
  run.ExpectStops();
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ExecutableFamiliesTest,
    testing::Values(
        // ::1 in three of its forms.
        FamilyCase{"AllOnIpv6", "::1", Loopback::kIpv6, "[::1]", "[::1]", Loopback::kIpv6, "[::1]",
                   "0:0:0:0:0:0:0:1", Loopback::kIpv6, "[::1]"},
        FamilyCase{"Ipv6ListenerIpv4Upstream", "[::1]", Loopback::kIpv6, "[::1]", "127.0.0.1",
                   Loopback::kIpv4, "127.0.0.1", "::1", Loopback::kIpv6, "[::1]"},
        FamilyCase{"Ipv4ListenerIpv6Upstream", "127.0.0.1", Loopback::kIpv4, "127.0.0.1", "0::1",
                   Loopback::kIpv6, "[::1]", "LOCALHOST", Loopback::kIpv4, "LOCALHOST"}),
    [](const testing::TestParamInfo<FamilyCase>& param) { return std::string(param.param.name); });

// An empty ListenIP listens on every local address of both families: a query over 127.0.0.1
// and one over ::1 reach the same port, and nothing else can bind it on either loopback.
TEST(ExecutableEmptyListenIpTest, TakesQueriesOverBothLoopbacksOnOnePort) {
  if (!Ipv6LoopbackUsable()) GTEST_SKIP() << kNoIpv6;
  const FamilyCase c{"EmptyListenIp", "",    Loopback::kIpv4, "",     "::1", Loopback::kIpv6,
                     "[::1]",         "::1", Loopback::kIpv6, "[::1]"};
  FamiliesRun run(c);
  ASSERT_TRUE(run.Start());
  EXPECT_TRUE(UdpPortBound(run.ListenPort(), Loopback::kIpv4));
  EXPECT_TRUE(UdpPortBound(run.ListenPort(), Loopback::kIpv6));

  const UdpPeer overIpv6(Loopback::kIpv6);
  const Bytes four = BuildQuery(0x7201, "four.example");
  const Bytes six = BuildQuery(0x7202, "six.example");
  EXPECT_EQ(run.RelayMiss(run.Client(), four), BuildAnswer(four));
  EXPECT_EQ(run.RelayMiss(overIpv6, six), BuildAnswer(six));
  // The cache knows no family: the answer fetched for a query over IPv4 serves one over IPv6.
  const Bytes hit = BuildQuery(0x7203, "Four.example");
  ASSERT_TRUE(overIpv6.SendTo(run.ListenPort(), hit));
  EXPECT_EQ(run.Answers().Receive(3s), BuildAnswer(hit));

  std::vector<std::string> expected = run.ExpectedBanner();
  expected.insert(expected.end(), {"four.example", "six.example", "Cache Hit Four.example"});
  EXPECT_TRUE(WaitUntil([&] { return run.Box().LogMessages().size() >= expected.size(); }));
  EXPECT_EQ(run.Box().LogMessages(), expected);
  run.ExpectStops();
}

}  // namespace
}  // namespace e2e
