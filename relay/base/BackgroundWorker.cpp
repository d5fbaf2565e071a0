#include "relay/base/BackgroundWorker.h"

namespace relay {

void BackgroundWorker::Start(std::function<void()> loop) {
  if (stopped_ || thread_.joinable()) return;
  // The thread holds the state itself, so that a thread detached while stalled finds it alive
  // when its work returns.
  thread_ = std::thread([state = state_, run = std::move(loop)] { run(); });
}

void BackgroundWorker::Stop() {
  stopped_ = true;
  bool stalled = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    // A piece of work that is merely slow comes back within the patience, and its thread is
    // joined like a waiting one; a detached thread would outlive its owner for no cause.
    if (!state_->detached && thread_.joinable())
      state_->idle.wait_for(lock, kStopPatience, [this] { return !state_->busy; });
    // Decided here once: a thread no longer busy is joined, one still busy let go for good.
    if (!state_->detached) state_->detached = state_->busy && thread_.joinable();
    stalled = state_->detached;
  }
  state_->wake.notify_all();
  if (!thread_.joinable()) return;
  // A thread that is not busy waits on `wake` or is about to see `stopping`, so joining it is
  // prompt; waiting for a stalled one could hang the process's end forever.
  if (stalled)
    thread_.detach();
  else
    thread_.join();
}

}  // namespace relay
