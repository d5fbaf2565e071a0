/*
 * Turns what became of each datagram into an up or down state per upstream, mirrored in the
 * counters. A run of misses or a failed send takes an upstream down and starts its probe schedule,
 * which each further probe stretches. An answer ends the run of misses and brings the upstream up
 * again.
 */
#include "relay/forward/UpstreamHealth.h"

#include <algorithm>

namespace relay {

UpstreamHealth::UpstreamHealth(std::size_t count, RelayCounters& counters)
    : count_(std::clamp<std::size_t>(count, 1, kMaxUpstreams)), counters_(counters) {
  counters_.upstreamCount = count_;
  for (std::size_t i = 0; i < count_; ++i) counters_.upstreams[i].up.store(true);
}

UpstreamHealth::Clock::duration UpstreamHealth::RetryTime(std::size_t upstream) const {
  const State& state = state_[upstream];
  if (!state.measured) return kLongestRetry;
  // A smoothed time of 20 ms gives 80 ms; 5 ms is raised to 50 ms, and 200 ms is cut to 400 ms.
  return std::clamp<Clock::duration>(state.srtt * kRttsToRetry, kShortestRetry, kLongestRetry);
}

bool UpstreamHealth::ProbeDue(std::size_t upstream, Clock::time_point now) const {
  const State& state = state_[upstream];
  return !state.up && state.nextProbe <= now;
}

void UpstreamHealth::Sent(std::size_t upstream, bool probe, Clock::time_point now) {
  counters_.upstreams[upstream].queries.Add();
  if (probe) Probed(state_[upstream], now);
}

void UpstreamHealth::Unreachable(std::size_t upstream, bool probe, Clock::time_point now) {
  State& state = state_[upstream];
  // One failed send is enough here, without waiting for misses. When already down, an ordinary
  // query leaves the schedule alone, so it cannot put off the next probe.
  if (state.up) {
    GoDown(state, counters_.upstreams[upstream], now);
  } else if (probe) {
    Probed(state, now);
  }
}

void UpstreamHealth::Answered(std::size_t upstream, Clock::duration rtt, bool failure) {
  State& state = state_[upstream];
  UpstreamCounters& counters = counters_.upstreams[upstream];
  counters.answers.Add();
  if (failure) counters.failures.Add();
  // Smoothed as TCP does (RFC 6298): an eighth of each new sample.
  rtt = std::max(rtt, Clock::duration::zero());
  // The first sample is taken whole; later, 40 ms and a sample of 80 ms give 45 ms.
  state.srtt = state.measured ? state.srtt + (rtt - state.srtt) / 8 : rtt;
  state.measured = true;
  counters.srttMicroseconds.store(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(state.srtt).count()));
  state.misses = 0;
  if (!state.up) {
    state.up = true;
    counters.up.store(true);
  }
}

void UpstreamHealth::Missed(std::size_t upstream, Clock::time_point now) {
  State& state = state_[upstream];
  UpstreamCounters& counters = counters_.upstreams[upstream];
  counters.timeouts.Add();
  // Misses while down are not counted, so they cannot restart the probe schedule.
  if (state.up && ++state.misses >= kMissesToGoDown) GoDown(state, counters, now);
}

void UpstreamHealth::GoDown(State& state, UpstreamCounters& counters, Clock::time_point now) {
  state.up = false;
  state.probeInterval = kFirstProbeAfter;
  state.nextProbe = now + kFirstProbeAfter;
  counters.up.store(false);
}

void UpstreamHealth::Probed(State& state, Clock::time_point now) {
  // Doubled before use: from the 1 s set by GoDown, successive probes wait 2, 4, 8, 16 and then 30
  // s.
  state.probeInterval = std::min<Clock::duration>(state.probeInterval * 2, kLongestProbeInterval);
  state.nextProbe = now + state.probeInterval;
}

}  // namespace relay
