// What a log line costs the thread that writes it: the file opened, appended to and closed for
// each line, against the line queued for the log's writer thread. A file in /tmp, stamped by
// the system's clock, in the C locale's formats.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/LocalTime.h"
#include "platform/SilentFile.h"
#include "shell/ActivityLog.h"

namespace {

using Clock = std::chrono::steady_clock;

// A line as the relay writes one for each cache hit.
constexpr std::string_view kMessage = "Cache Hit www.example.com";
// The file is removed every so many lines, outside the timing, so that /tmp stays small.
constexpr std::int64_t kLinesPerFile = 1 << 16;

std::string BenchLogPath() {
  std::string path = "/tmp/vellomir-bench-";
  path += std::to_string(::getpid());
  path += ".log";
  return path;
}

platform::RegionalFormat CFormat() { return platform::RegionalFormat("%m/%d/%y", "%H:%M:%S"); }

// Spins for `gap`, as the relay thread is busy with the datagrams between two lines.
void BusyFor(std::chrono::nanoseconds gap) {
  const auto until = Clock::now() + gap;
  while (Clock::now() < until) {
  }
}

// The line formatted, then the file opened, appended to and closed, on the caller's thread.
void BM_LineOpenAppendClose(benchmark::State& state) {
  const std::string path = BenchLogPath();
  shell::ActivityLog log(CFormat());
  std::int64_t lines = 0;
  for (auto _ : state) {
    platform::AppendSilently(path, log.FormatLine(platform::LocalNow(), kMessage));
    if (++lines % kLinesPerFile == 0) {
      state.PauseTiming();
      ::unlink(path.c_str());
      state.ResumeTiming();
    }
  }
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}

// Lines queued one after the other as fast as the caller can: the writer thread takes them in
// large batches.
void BM_LineQueued(benchmark::State& state) {
  const std::string path = BenchLogPath();
  shell::ActivityLog log(CFormat());
  std::int64_t lines = 0;
  for (auto _ : state) {
    log.Write(path, kMessage);
    if (++lines % kLinesPerFile == 0) {
      state.PauseTiming();
      log.Flush(std::chrono::seconds(5));
      ::unlink(path.c_str());
      state.ResumeTiming();
    }
  }
  log.Flush(std::chrono::seconds(5));
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}

// One line every `range(0)` microseconds, the rest of the time busy elsewhere: the writer thread
// is mostly idle, so nearly every line has to wake it. Only the Write calls are timed.
void BM_LineQueuedPaced(benchmark::State& state) {
  const std::string path = BenchLogPath();
  const std::chrono::microseconds gap(state.range(0));
  shell::ActivityLog log(CFormat());
  std::int64_t lines = 0;
  for (auto _ : state) {
    BusyFor(gap);
    const auto start = Clock::now();
    log.Write(path, kMessage);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (++lines % kLinesPerFile == 0) {
      log.Flush(std::chrono::seconds(5));
      ::unlink(path.c_str());
    }
  }
  log.Flush(std::chrono::seconds(5));
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}

// CPU time: the caller's thread alone; with process_time, the writer thread's added.
BENCHMARK(BM_LineOpenAppendClose);
BENCHMARK(BM_LineQueued);
BENCHMARK(BM_LineQueued)->MeasureProcessCPUTime();
BENCHMARK(BM_LineQueuedPaced)->Arg(20)->Arg(200)->UseManualTime()->Iterations(20000);

}  // namespace
