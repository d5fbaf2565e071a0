#pragma once
// The relay's figures in the Prometheus text exposition format, version 0.0.4.

#include <cstdint>
#include <string>
#include <vector>

#include "relay/cache/AnswerCache.h"
#include "relay/forward/RelayCounters.h"

namespace shell {

/// What a scrape shows, read on the metrics thread without holding up the relay thread.
struct MetricsSnapshot {
  const relay::RelayCounters* counters = nullptr;
  std::uint64_t sendDropped = 0;
  std::uint64_t sendRetried = 0;
  std::uint64_t dnstapDropped = 0;
  relay::AnswerCache::Sizes cache;
  /// Each upstream's address as the banner writes it, in the order of the settings.
  std::vector<std::string> upstreamAddresses;
  std::string version;
  /// When the process started, in seconds since 1970 (UTC).
  double startTimeSeconds = 0;
};

/// The page for GET /metrics: every counter of the counters line as vellomir_NAME_total (its
/// '-' written '_'), the answer latency histogram vellomir_answer_seconds, each upstream's
/// figures labelled with its place (from 1) and address, the cache's size and limits, the
/// clients waiting, the send queues' depth, vellomir_build_info and process_start_time_seconds.
std::string FormatMetrics(const MetricsSnapshot& snapshot);

/// The media type of that page.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace shell
