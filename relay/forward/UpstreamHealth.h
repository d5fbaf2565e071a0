#pragma once
// Which upstreams answer: each one is up until it leaves queries unanswered, and is tried again
// now and then while it is down.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "relay/forward/RelayCounters.h"
#include "relay/forward/UpstreamLimits.h"

namespace relay {

/// The health of the upstreams, in the order of the settings, kept on the relay thread and
/// shown through each one's counters.
///
/// An upstream goes down after kMissesToGoDown datagrams in a row that it did not answer by its
/// retry time, and is up again at its next acceptable answer. While it is down, a query may go
/// to it as a probe beside its real route: the first a second after it went down, each further
/// one twice as long after the previous probe, 30 s apart at most. Every probe is judged by its
/// retry time, which is shorter than a second, so one probe at most is on its way: nothing has
/// to be told when a probe's query is answered by another upstream first.
class UpstreamHealth {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kMissesToGoDown = 3;
  static constexpr std::chrono::milliseconds kFirstProbeAfter{1000};
  static constexpr std::chrono::milliseconds kLongestProbeInterval{30000};
  /// The retry time: kLongestRetry, or kRttsToRetry round trips if that is shorter, and never
  /// under kShortestRetry.
  static constexpr std::chrono::milliseconds kLongestRetry{400};
  static constexpr std::chrono::milliseconds kShortestRetry{50};
  static constexpr int kRttsToRetry = 4;

  /// `count` upstreams (1 to kMaxUpstreams), all up, shown in `counters`.
  UpstreamHealth(std::size_t count, RelayCounters& counters);

  std::size_t Count() const { return count_; }
  bool IsUp(std::size_t upstream) const { return state_[upstream].up; }

  /// How long a datagram to `upstream` may go unanswered before it counts as a miss and its
  /// query goes once more to another upstream.
  Clock::duration RetryTime(std::size_t upstream) const;
  /// Whether a probe may go to `upstream` at `now`: it is down and its time has come.
  bool ProbeDue(std::size_t upstream, Clock::time_point now) const;

  /// A datagram went to `upstream`; `probe` when it went as a probe.
  void Sent(std::size_t upstream, bool probe, Clock::time_point now);
  /// `upstream` could not be sent to at all (its name does not resolve, say): it counts as down,
  /// and a probe that could not go counts as one that failed.
  void Unreachable(std::size_t upstream, bool probe, Clock::time_point now);
  /// An acceptable answer came from `upstream`, `rtt` after its datagram went; `failure` when it
  /// said SERVFAIL or REFUSED. Either way the upstream is up.
  void Answered(std::size_t upstream, Clock::duration rtt, bool failure);
  /// A datagram to `upstream` had no answer by its retry time.
  void Missed(std::size_t upstream, Clock::time_point now);

 private:
  struct State {
    bool up = true;
    int misses = 0;         ///< in a row
    bool measured = false;  ///< an answer came, so srtt holds a time
    Clock::duration srtt{};
    Clock::duration probeInterval{};
    Clock::time_point nextProbe{};
  };

  void GoDown(State& state, UpstreamCounters& counters, Clock::time_point now);
  /// A probe went, or would have gone, at `now`: the next waits twice as long as this one did.
  static void Probed(State& state, Clock::time_point now);

  std::size_t count_;
  std::array<State, kMaxUpstreams> state_{};
  RelayCounters& counters_;
};

}  // namespace relay
