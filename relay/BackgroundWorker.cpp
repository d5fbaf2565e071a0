#include "relay/BackgroundWorker.h"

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
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Decided here once: a thread found waiting is joined, one found busy let go for good.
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
