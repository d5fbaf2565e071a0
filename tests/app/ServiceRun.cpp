#include "app/ServiceRun.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <utility>

#include "app/ProcessSockets.h"
#include "platform/SystemTexts.h"
#include "relay/forward/UpstreamLimits.h"
#include "support/DnsMessages.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Banner(const std::string& listen, const std::string& forward,
                                const std::string& answer, int discardSize, int cleanSeconds) {
  return {kRule,
          "Vellomir v1.03",
          "Listen on " + listen,
          "Forward from " + forward + " to " + answer,
          "Discard entry list = " + std::to_string(discardSize),
          "Cleanup discard entry list after " + std::to_string(cleanSeconds) + " seconds"};
}

ServiceRun::ServiceRun(int cleanSeconds, bool silentUpstream, bool abstractNotify)
    : upstream_(silentUpstream ? testsupport::FakeUpstream::Silent
                               : testsupport::FakeUpstream::Answer),
      notify_(abstractNotify ? "@vellomir-test-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(Clock::now().time_since_epoch().count())
                             : machine_.NotifyPath()),
      listenPort_(FreePort()),
      cleanSeconds_(cleanSeconds) {
  machine_.PlantRootPath();
  WriteSettings();
}

testing::AssertionResult ServiceRun::Start() {
  if (!notify_.Bound() || upstream_.Port() == 0 || answers_.Port() == 0) {
    return testing::AssertionFailure()
           << "not started: notification socket " << notify_.Name()
           << (notify_.Bound() ? " bound" : " not bound") << ", upstream port " << upstream_.Port()
           << ", answer port " << answers_.Port();
  }
  // The port was free when it was picked, but another program (a relay of a test running
  // beside this one opens a thousand sockets on ports of the system's choosing) may take it
  // before this one binds it: then the run ends at once, and it is tried on another port.
  std::error_code ignored;
  const bool planted =
      std::filesystem::exists(std::filesystem::symlink_status(machine_.LogPath(), ignored));
  std::string attempts;
  for (int attempt = 1;; ++attempt) {
    const std::size_t earlier = notify_.Messages().size();
    launchedAt_ = Clock::now();
    process_.emplace(std::vector<std::string>{}, machine_.Environment(notify_.Name()),
                     machine_.OutputStem());
    const bool ready = notify_.WaitFor("READY=1", 5s);
    const std::string end = ready ? process_->Wait(0ms) : process_->Wait(1s);
    attempts += AttemptReport(attempt, earlier, end);
    if (ready) break;
    const bool portTaken =
        end == "exit 1" &&
        process_->Stderr().find(platform::texts::kAddressInUse) != std::string::npos;
    if (!portTaken || attempt == 3) return testing::AssertionFailure() << attempts;
    // Only a log the run wrote: what stood there before is the test's own.
    if (!planted) std::filesystem::remove(machine_.LogPath(), ignored);
    listenPort_ = FreePort();
    WriteSettings();
  }
  // Looked at once, not waited for: READY=1 promises a port that is bound already.
  const bool listening = UdpPortBound(listenPort_);
  listeningSince_ = Clock::now();
  if (!listening) {
    return testing::AssertionFailure()
           << attempts << "READY=1 came, but nothing is bound to 127.0.0.1:" << listenPort_;
  }
  return TakeOnlyTheRelays();
}

testing::AssertionResult ServiceRun::TakeOnlyTheRelays() {
  const pid_t pid = process_->Pid();
  const std::vector<platform::Endpoint> answering =
      WaitForUdpSocketsConnectedTo(pid, answers_.LocalEndpoint(), 1);
  if (answering.size() != 1) {
    return testing::AssertionFailure()
           << "the relay has " << answering.size() << " sockets connected to the answer endpoint";
  }
  answers_.ExpectFrom(answering[0]);
  const std::size_t pool = relay::SocketsPerUpstream(upstreams_.size());
  for (testsupport::FakeUpstream* upstream : upstreams_) {
    std::vector<platform::Endpoint> sockets =
        WaitForUdpSocketsConnectedTo(pid, upstream->LocalEndpoint(), pool);
    if (sockets.size() != pool) {
      return testing::AssertionFailure()
             << "the relay has " << sockets.size() << " of its " << pool
             << " sockets connected to the upstream at " << upstream->LocalEndpoint();
    }
    upstream->ExpectFrom(std::move(sockets));
  }
  client_.ExpectFrom({listenPort_});
  return testing::AssertionSuccess();
}

void ServiceRun::ForwardTo(std::vector<testsupport::FakeUpstream*> upstreams) {
  upstreams_ = std::move(upstreams);
  WriteSettings();
}

std::string ServiceRun::UpstreamList() const {
  std::string list;
  for (const testsupport::FakeUpstream* upstream : upstreams_) {
    if (!list.empty()) list += ", ";
    list += "127.0.0.1:" + std::to_string(upstream->Port());
  }
  return list;
}

std::string ServiceRun::AttemptReport(int attempt, std::size_t earlier,
                                      const std::string& end) const {
  const std::vector<std::string>& all = notify_.Messages();
  const std::vector<std::string> received(all.begin() + static_cast<std::ptrdiff_t>(earlier),
                                          all.end());
  return "attempt " + std::to_string(attempt) + " on listening port " +
         std::to_string(listenPort_) + ": the notification socket received " +
         testing::PrintToString(received) + ", the wait for READY=1 " + notify_.LastWait() +
         "; the program: " + end +
         "; its standard error: " + testing::PrintToString(process_->Stderr()) + "\n";
}

void ServiceRun::SaveSettingsAs(SettingsForm form) {
  form_ = form;
  WriteSettings();
}

void ServiceRun::LogTo(std::string name) {
  machine_.SetLogName(std::move(name));
  WriteSettings();
}

std::vector<std::string> ServiceRun::ExpectedBanner() const {
  const std::string loop = "127.0.0.1:";
  return Banner(loop + std::to_string(listenPort_), UpstreamList(),
                loop + std::to_string(answers_.Port()), 100, cleanSeconds_);
}

std::vector<std::string> ServiceRun::Relayed() const {
  std::vector<std::string> messages = machine_.LogMessages();
  const std::size_t banner = ExpectedBanner().size();
  messages.erase(messages.begin(),
                 messages.begin() + static_cast<std::ptrdiff_t>(std::min(banner, messages.size())));
  return messages;
}

bool ServiceRun::WaitForRelayed(std::size_t count) {
  return testsupport::WaitUntil([&] { return Relayed().size() >= count; }, 3s);
}

void ServiceRun::Override(std::vector<std::string> lines) {
  overrides_ = std::move(lines);
  WriteSettings();
}

void ServiceRun::WriteSettings() {
  std::vector<std::string> lines = overrides_;
  const std::vector<std::string> own = {
      "LogFile=" + machine_.LogName(),
      "Debug=true",
      "ListenIP=127.0.0.1",
      "ListenPort=" + std::to_string(listenPort_),
      upstreams_.size() == 1 && upstreams_[0] == &upstream_
          ? "ForwardDNSQueryToHost=127.0.0.1"
          : "ForwardDNSQueryToHost=" + UpstreamList(),
      "ForwardDNSQueryToPort=" + std::to_string(upstreams_.at(0)->Port()),
      "SendDNSResponseToHost=127.0.0.1",
      "SendDNSResponseToPort=" + std::to_string(answers_.Port()),
      "DiscardLogSize=100",
      "DiscardLogCleanSeconds=" + std::to_string(cleanSeconds_)};
  lines.insert(lines.end(), own.begin(), own.end());
  machine_.WriteSettings(lines, form_);
}

std::string ServiceRun::AskForCountersLine() {
  const auto lines = [&] {
    const std::string journal = Program().Stderr();
    return std::count(journal.begin(), journal.end(), '\n');
  };
  const auto before = lines();
  if (!Program().Signal(SIGUSR1)) return "";
  if (!testsupport::WaitUntil([&] { return lines() > before; })) return "";
  std::string line;
  std::istringstream journal(Program().Stderr());
  for (std::string next; std::getline(journal, next);) {
    if (next.find("queries=") != std::string::npos) line = next;
  }
  return line;
}

}  // namespace e2e
