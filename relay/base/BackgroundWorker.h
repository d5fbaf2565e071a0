#pragma once
// A thread of its own for work that may stall on the outside world (a write to a stalled disk
// or a FIFO nobody reads, a host lookup that never returns), with a stop that never waits for
// the outside world.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace relay {

/// What a worker's thread shares with its owner: the one lock over the work, the wake-up the
/// thread waits on, and what the stop reads. The owner's state derives from it, so that one lock
/// guards both; the worker keeps it alive for as long as its thread runs.
struct WorkerState {
  /// Guards the owner's state and the two flags.
  std::mutex mutex;
  /// The thread's one wait for more work; Stop notifies it.
  std::condition_variable wake;
  /// Notified when the thread comes back from a piece of work; Stop waits on it a moment.
  std::condition_variable idle;
  /// Set for good by BackgroundWorker::Stop.
  bool stopping = false;
  /// Set while the thread works outside the lock (BackgroundWorker::RunUnlocked), where it may
  /// stall.
  bool busy = false;
  /// Set by the stop when it found the thread busy and let it go: nobody waits for it any more.
  bool detached = false;
};

/// One background thread running a loop over a WorkerState: started once, on demand; stopped
/// promptly, joined when it is waiting or its work returns within kStopPatience, and detached
/// when it is stalled in its work.
///
/// The loop's side of the contract: it waits for work only on `wake`, with `stopping` in what
/// it waits for; it leaves the lock only through RunUnlocked; and it returns once it sees
/// `stopping` between pieces of its work. Then a thread that is not busy at the stop starts no
/// more work and finishes promptly, and Stop can join it. A busy one is given kStopPatience to
/// come back, as a write or a lookup that is merely slow does, and is then joined; one that
/// does not is let go (detached): it may finish the piece of work it is at and the rest of that
/// pass, holding the state alive and nothing else of the owner's, and drops the state when it
/// returns; if its work never returns, only the state stays, reachable from the stalled thread
/// alone. Any bounded wait for the work to catch up (a flush) is the owner's, before Stop.
class BackgroundWorker {
 public:
  /// How long Stop waits for a busy thread's piece of work before it lets the thread go.
  static constexpr std::chrono::milliseconds kStopPatience{500};

  /// A worker over `state`, with no thread yet.
  explicit BackgroundWorker(std::shared_ptr<WorkerState> state) : state_(std::move(state)) {}
  /// Stops the worker (see Stop).
  ~BackgroundWorker() { Stop(); }
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  /// Starts the thread running `loop` unless it runs already or the worker was stopped. Throws
  /// std::system_error when no thread can be had, leaving the worker as it was, so that the
  /// caller can do the work itself and try again later. A thread takes the signal mask of the
  /// thread that starts it. Calls must not overlap each other or Stop; the state's lock may be
  /// held.
  void Start(std::function<void()> loop);

  /// Whether the thread was started and not stopped.
  bool Running() const { return thread_.joinable(); }

  /// Ends the worker for good: sets `stopping`, wakes the thread, and joins it, or detaches it
  /// when it is still busy after kStopPatience. Returns within that, whatever the work does.
  /// Called again, it does nothing more. Must not be called with the state's lock held.
  void Stop();

  /// For the loop, holding `lock` on `state.mutex`: runs `work` with the lock released and
  /// `busy` set, then takes the lock again; once `stopping` is set, only a thread let go while
  /// busy still runs it. True when `work` ran.
  template <typename Work>
  static bool RunUnlocked(WorkerState& state, std::unique_lock<std::mutex>& lock, Work&& work) {
    if (state.stopping && !state.detached) return false;
    state.busy = true;
    lock.unlock();
    std::forward<Work>(work)();
    lock.lock();
    state.busy = false;
    state.idle.notify_all();
    return true;
  }

 private:
  const std::shared_ptr<WorkerState> state_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace relay
