#include "relay/forward/HostAddress.h"

#include <atomic>
#include <condition_variable>
#include <string>
#include <utility>

#include "platform/AsciiText.h"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Shared by the object and its lookup thread: a lookup that hangs past Stop still finds it alive
// when it returns, sees that it is stopped, and drops its result. The worker's `wake` tells the
// thread of a new text and of the stop.
struct HostAddress::State : WorkerState {
  explicit State(platform::HostResolver resolver) : lookUp(std::move(resolver)) {}
  void Run(std::chrono::milliseconds period);

  const platform::HostResolver lookUp;
  PublishedAddress current;  // written under `mutex`, read by any thread without it

  std::string text;  // as last set
  std::string name;  // to look up; empty when the text is no host name
  // Counts the texts set, so that a result for a text already replaced is dropped.
  std::uint64_t generation = 0;
};

void HostAddress::State::Run(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex);
  // Kept across changes of the name too: setting names in quick succession must not let the
  // resolver be asked more often than once a period.
  Clock::time_point notBefore = Clock::time_point::min();
  while (!stopping) {
    if (name.empty()) {
      wake.wait(lock);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now < notBefore) {
      wake.wait_until(lock, notBefore);
      continue;
    }
    notBefore = now + period;
    const std::string asked = name;
    const std::uint64_t askedGeneration = generation;
    std::optional<platform::IpAddress> found;
    BackgroundWorker::RunUnlocked(*this, lock, [&] {
      try {
        found = lookUp(asked);
      } catch (...) {
        // Counts as a failed lookup: the thread must go on serving the next period.
      }
    });
    // A failure keeps the last good address: a resolver's hiccup must not make a working
    // relay stop sending.
    if (found && generation == askedGeneration && !stopping) current.Store(found);
  }
}

HostAddress::HostAddress(platform::HostResolver lookUp, std::chrono::milliseconds period)
    : state_(std::make_shared<State>(std::move(lookUp))), period_(period), lookups_(state_) {}

HostAddress::~HostAddress() { Stop(); }

void HostAddress::Set(std::string_view host) {
  const std::optional<platform::IpAddress> literal = platform::ParseLiteralHost(host);
  const bool isName = platform::IsHostName(host);

  std::lock_guard control(control_);
  bool startThread = false;
  {
    std::lock_guard lock(state_->mutex);
    if (host == state_->text) return;
    startThread = isName && !state_->stopping && !lookups_.Running();
  }
  // Started before the text changes, so that a failure to start leaves everything as it was.
  if (startThread) lookups_.Start([&state = *state_, period = period_] { state.Run(period); });
  {
    std::lock_guard lock(state_->mutex);
    state_->text.assign(host);
    state_->name = isName ? state_->text : std::string();
    ++state_->generation;
    state_->current.Store(literal);
  }
  state_->wake.notify_all();
}

std::optional<platform::IpAddress> HostAddress::Current() const { return state_->current.Load(); }

void HostAddress::Stop() {
  std::lock_guard control(control_);
  // A hanging lookup is left to finish on its own, with the state it shares.
  lookups_.Stop();
}

}  // namespace relay
