#pragma once
// A service run with its metrics endpoint on 127.0.0.1, for the executable tests of the
// endpoint: an upstream that answers every name but those starting with "silent-", and a known
// load of misses, hits and time-outs.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ServiceRun.h"
#include "support/FakeUpstream.h"

namespace e2e {

/// What a known load sent and what came of it at the answer endpoint.
struct KnownLoad {
  int misses = 0;
  int hits = 0;
  int timeouts = 0;
  int Queries() const { return misses + hits + timeouts; }
};

class MetricsRun {
 public:
  /// The settings written: the run's own, its upstream list naming this upstream, MetricsListen
  /// on a TCP port of 127.0.0.1 that was free a moment ago.
  MetricsRun();

  testing::AssertionResult Start() { return run_.Start(); }
  ServiceRun& Run() { return run_; }
  testsupport::FakeUpstream& Upstream() { return upstream_; }
  std::uint16_t MetricsPort() const { return metricsPort_; }
  /// The upstream's address as the page labels it.
  std::string UpstreamAddress() const;

  /// Sends `load`: each miss waits for its answer before the next (so that the hits find them
  /// cached), then the hits, then the time-outs at once; succeeds once every query's datagram
  /// came to the answer endpoint, saying which did not otherwise.
  testing::AssertionResult Send(const KnownLoad& load);

  /// A scrape of /metrics: the page, none when no whole 200 answer came.
  std::optional<std::string> Scrape();

  /// Asks for the counters line with SIGUSR1; empty when none came within three seconds.
  std::string CountersLine();

 private:
  testsupport::FakeUpstream upstream_;
  ServiceRun run_;
  std::uint16_t metricsPort_;
  std::uint16_t nextId_ = 0x5100;
};

}  // namespace e2e
