// The background worker's stop: a waiting thread is joined, a stalled one is let go at once and
// drops its state when its work returns, and no work starts after the stop.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "relay/base/BackgroundWorker.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// How long any wait for the worker's thread may take before the test gives up.
constexpr auto kPatience = 3s;

/// A loop that runs one piece of work per `jobs`, which the test can hold stalled until it
/// releases it; what the loop did is read under the lock.
struct TestState : WorkerState {
  void Run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [this] { return stopping || jobs > 0; });
      if (stopping) break;
      --jobs;
      BackgroundWorker::RunUnlocked(*this, lock, [this] {
        std::unique_lock held(holdMutex);
        started = true;
        holdChanged.notify_all();
        // Bounded, so that a failing test still ends.
        holdChanged.wait_for(held, kPatience * 2, [this] { return released; });
      });
      ++done;
      progress.notify_all();
    }
    returned = true;
  }
  std::condition_variable progress;
  // Under `mutex`.
  int jobs = 0;
  int done = 0;
  bool returned = false;
  // Under `holdMutex`, which the stalled work holds apart from the worker's lock.
  std::mutex holdMutex;
  std::condition_variable holdChanged;
  bool started = false;
  bool released = true;
};

struct BackgroundWorkerTest : testing::Test {
  void GiveJob() {
    {
      std::lock_guard lock(state->mutex);
      ++state->jobs;
    }
    state->wake.notify_all();
  }
  void Release() {
    {
      std::lock_guard lock(state->holdMutex);
      state->released = true;
    }
    state->holdChanged.notify_all();
  }
  bool WaitForWorkDone(int count) {
    std::unique_lock lock(state->mutex);
    return state->progress.wait_for(lock, kPatience, [&] { return state->done == count; });
  }
  bool WaitForWorkStarted() {
    std::unique_lock lock(state->holdMutex);
    return state->holdChanged.wait_for(lock, kPatience, [this] { return state->started; });
  }

  std::shared_ptr<TestState> state = std::make_shared<TestState>();
};

TEST_F(BackgroundWorkerTest, StopJoinsAThreadThatWaitsForWork) {
  BackgroundWorker worker(state);
  worker.Start([s = state.get()] { s->Run(); });
  GiveJob();
  ASSERT_TRUE(WaitForWorkDone(1));
  worker.Stop();
  EXPECT_FALSE(worker.Running());
  // Joined: the loop has returned, and the thread holds the state no more (the test and the
  // worker do).
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->returned);
  EXPECT_FALSE(state->detached);
  EXPECT_EQ(state.use_count(), 2);
}

// Work that is slow but returns (a write to a busy disk) is waited for, and its thread joined:
// a thread let go without need would outlive the program's state.
TEST_F(BackgroundWorkerTest, StopJoinsAThreadWhoseWorkReturnsWithinThePatience) {
  state->released = false;
  BackgroundWorker worker(state);
  worker.Start([s = state.get()] { s->Run(); });
  GiveJob();
  ASSERT_TRUE(WaitForWorkStarted());
  // Released once the stop waits (it has set `stopping` and let go of the lock to wait), so
  // that the work comes back during the stop's wait and not before it.
  std::thread releaser([this] {
    for (const auto end = Clock::now() + kPatience; Clock::now() < end;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->stopping) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    Release();
  });
  worker.Stop();
  releaser.join();
  std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->detached) << "the thread was let go although its work came back";
  EXPECT_TRUE(state->returned);
  EXPECT_EQ(state->done, 1);
}

TEST_F(BackgroundWorkerTest, StopLetsAStalledThreadGoAndItDropsTheStateOnceItsWorkReturns) {
  // The state tells when it is freed, and what its loop did by then.
  struct Freed {
    bool returned = false;
    int done = 0;
  };
  // Owned by the deleter too, which may run on the thread after this test gave up.
  auto freed = std::make_shared<std::promise<Freed>>();
  std::future<Freed> whenFreed = freed->get_future();
  state.reset(new TestState, [freed](TestState* gone) {
    const Freed seen{gone->returned, gone->done};
    delete gone;
    freed->set_value(seen);
  });
  state->released = false;
  {
    BackgroundWorker worker(state);
    worker.Start([s = state.get()] { s->Run(); });
    GiveJob();
    ASSERT_TRUE(WaitForWorkStarted());
    const Clock::time_point before = Clock::now();
    worker.Stop();
    EXPECT_LT(Clock::now() - before, kPatience) << "Stop waited for the stalled work";
    EXPECT_FALSE(worker.Running());
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->detached);
  }
  // More work given now must not run once the stalled work returns.
  GiveJob();
  Release();
  state.reset();
  // Only the detached thread holds the state now; it lets go when its loop returns.
  ASSERT_EQ(whenFreed.wait_for(kPatience), std::future_status::ready)
      << "the detached thread never dropped the state";
  const Freed seen = whenFreed.get();
  EXPECT_TRUE(seen.returned);
  EXPECT_EQ(seen.done, 1) << "work started after the stop";
}

TEST_F(BackgroundWorkerTest, NoThreadStartsAfterTheStop) {
  BackgroundWorker worker(state);
  worker.Stop();
  worker.Start([s = state.get()] { s->Run(); });
  EXPECT_FALSE(worker.Running());
  EXPECT_EQ(state.use_count(), 2) << "a thread holds the state";
}

}  // namespace
}  // namespace relay
