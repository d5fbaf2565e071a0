#pragma once
// A service run of the real program on loopback, for the executable tests: its machine, the
// tests' fake upstream and answer endpoint, a client socket and the notification socket.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/Machine.h"
#include "app/NotifyReceiver.h"
#include "app/Process.h"
#include "app/UdpPeer.h"
#include "support/AnswerEndpoint.h"
#include "support/FakeUpstream.h"

namespace e2e {

/// The rule that opens the banner.
inline constexpr const char* kRule = "-------------------------------------------";

/// The banner a run writes before it relays.
std::vector<std::string> Banner(const std::string& listen, const std::string& forward,
                                const std::string& answer, int discardSize, int cleanSeconds);

/// A service run on loopback: the machine with its settings, the fake upstream, the answer
/// endpoint and the notification socket; Start() runs the program and waits until it listens.
class ServiceRun {
 public:
  using Bytes = std::vector<std::uint8_t>;

  /// The settings written at once: the debug log, DiscardLogCleanSeconds `cleanSeconds`, an
  /// upstream that answers every query unless `silentUpstream`, and the notification socket
  /// at an abstract name when `abstractNotify`, else at a path.
  explicit ServiceRun(int cleanSeconds = 60, bool silentUpstream = false,
                      bool abstractNotify = false);

  /// Starts the program; succeeds once it reported ready, its listening port bound by then, and
  /// the peers take datagrams only from the relay's sockets that send to them: the answer
  /// endpoint from its answer socket, each upstream from its pool, the client from its
  /// listener (so that a datagram another test run sends to their ports is never read as the
  /// relay's). A failure says why: for every attempt the port, what the notification socket
  /// received and how long that was waited for, how the program ended and what it wrote on
  /// standard error; or how many of the relay's sockets were found.
  testing::AssertionResult Start();

  /// The relay forwards to `upstreams`, in this order, instead of the run's own (before Start;
  /// they must outlive the run's program).
  void ForwardTo(std::vector<testsupport::FakeUpstream*> upstreams);

  /// Settings saved in `form` (before Start).
  void SaveSettingsAs(SettingsForm form);
  /// LogFile set to `name`, relative to the install folder (before Start).
  void LogTo(std::string name);
  /// Settings lines ("Key=value") written ahead of the run's own, so that they win, the first
  /// of two equal keys being the one read (before Start).
  void Override(std::vector<std::string> lines);

  /// Sends `query` to the relay from the client socket.
  bool Query(const Bytes& query) { return client_.SendTo(listenPort_, query); }

  /// The banner this run's settings make the program write.
  std::vector<std::string> ExpectedBanner() const;
  /// The log's messages after the banner.
  std::vector<std::string> Relayed() const;
  /// Waits until the log holds `count` messages after the banner.
  bool WaitForRelayed(std::size_t count);
  /// Asks for the counters with SIGUSR1 and returns the last counters line on standard error once
  /// one more line came for it; empty when none came within three seconds.
  std::string AskForCountersLine();

  Machine& Box() { return machine_; }
  testsupport::FakeUpstream& Upstream() { return upstream_; }
  testsupport::AnswerEndpoint& Answers() { return answers_; }
  UdpPeer& Client() { return client_; }
  NotifyReceiver& Notify() { return notify_; }
  Process& Program() { return *process_; }
  std::uint16_t ListenPort() const { return listenPort_; }
  /// When the listening port was first seen bound, just after READY=1 came: the service counts
  /// its seconds from just before it sends READY=1, so from a moment before this one.
  std::chrono::steady_clock::time_point ListeningSince() const { return listeningSince_; }
  /// When the program that is running was launched: the service's seconds cannot count from
  /// earlier than this.
  std::chrono::steady_clock::time_point LaunchedAt() const { return launchedAt_; }

 private:
  /// What one start attempt saw: the notifications that arrived after the first `earlier`,
  /// why the wait for READY=1 ended, how the program ended (`end`) and its standard error.
  std::string AttemptReport(int attempt, std::size_t earlier, const std::string& end) const;
  void WriteSettings();
  /// The value of ForwardDNSQueryToHost for more than the run's own upstream.
  std::string UpstreamList() const;
  /// Has the peers take datagrams from the relay's sockets alone (see Start).
  testing::AssertionResult TakeOnlyTheRelays();

  Machine machine_;
  testsupport::FakeUpstream upstream_;
  testsupport::AnswerEndpoint answers_;
  UdpPeer client_;
  NotifyReceiver notify_;
  std::vector<testsupport::FakeUpstream*> upstreams_{&upstream_};
  std::uint16_t listenPort_;
  int cleanSeconds_;
  SettingsForm form_ = SettingsForm::Utf8;
  std::vector<std::string> overrides_;
  std::optional<Process> process_;
  std::chrono::steady_clock::time_point launchedAt_{};
  std::chrono::steady_clock::time_point listeningSince_;
};

}  // namespace e2e
