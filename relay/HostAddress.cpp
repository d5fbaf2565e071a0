#include "relay/HostAddress.h"

#include <atomic>
#include <condition_variable>
#include <string>
#include <utility>

#include "platform/AsciiText.h"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;

// The address and whether there is one, in one word, so that the relay thread reads both with a
// single lock-free load.
constexpr std::uint64_t kNone = 0;
constexpr std::uint64_t kFound = std::uint64_t{1} << 32;
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

constexpr std::uint64_t Encode(std::uint32_t address) { return kFound | address; }

}  // namespace

// Shared by the object and its lookup thread: a lookup that hangs past Stop still finds it alive
// when it returns, sees that it is stopped, and drops its result. The worker's `wake` tells the
// thread of a new text and of the stop.
struct HostAddress::State : WorkerState {
  explicit State(platform::HostResolver resolver) : lookUp(std::move(resolver)) {}
  void Run(std::chrono::milliseconds period);

  const platform::HostResolver lookUp;
  std::atomic<std::uint64_t> current{kNone};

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
    std::optional<std::uint32_t> found;
    BackgroundWorker::RunUnlocked(*this, lock, [&] {
      try {
        found = lookUp(asked);
      } catch (...) {
        // Counts as a failed lookup: the thread must go on serving the next period.
      }
    });
    // A failure keeps the last good address: a resolver's hiccup must not make a working
    // relay stop sending.
    if (found && generation == askedGeneration && !stopping)
      current.store(Encode(*found), std::memory_order_release);
  }
}

HostAddress::HostAddress(platform::HostResolver lookUp, std::chrono::milliseconds period)
    : state_(std::make_shared<State>(std::move(lookUp))), period_(period), lookups_(state_) {}

HostAddress::~HostAddress() { Stop(); }

void HostAddress::Set(std::string_view host) {
  const std::optional<std::uint32_t> literal = platform::ParseLiteralHostIpv4(host);
  const bool isName = !host.empty() && !literal;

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
    state_->current.store(literal ? Encode(*literal) : kNone, std::memory_order_release);
  }
  state_->wake.notify_all();
}

std::optional<std::uint32_t> HostAddress::Current() const {
  const std::uint64_t current = state_->current.load(std::memory_order_acquire);
  if (current == kNone) return std::nullopt;
  return static_cast<std::uint32_t>(current);
}

void HostAddress::Stop() {
  std::lock_guard control(control_);
  // A hanging lookup is left to finish on its own, with the state it shares.
  lookups_.Stop();
}

}  // namespace relay
