#pragma once
// The last step of every query the relay takes: its datagram to the answer endpoint, an answer
// in its waiter's own ID and letter case, or an empty one, counted and timed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay/base/RelayClock.h"
#include "relay/forward/DatagramOutput.h"
#include "relay/forward/DumpFiles.h"
#include "relay/forward/PendingQueries.h"
#include "relay/forward/RelayCounters.h"
#include "relay/wire/Wire.h"

namespace relay {

/// How long a client waits for the answer to its query.
inline constexpr std::chrono::milliseconds kAnswerTimeout{1000};

/// When a waiter's query arrived: its deadline is one fixed time after.
inline RelayClock::time_point ArrivalOf(const Waiter& waiter) {
  return waiter.deadline - kAnswerTimeout;
}

/// Sends the answers of the queries taken to the answer endpoint through a DatagramOutput. The
/// wait of every answer sent is counted in the answer latency, up to the time of the datagram
/// or deadline round being handled; a refused send is counted as sendFailed and ends the
/// handling of that answer only.
class AnswerSender {
 public:
  /// A sender through `output`, counting in `counters`, dumping the answers it relays from
  /// upstream into `dumps` when given (all must outlive it).
  AnswerSender(DatagramOutput& output, RelayCounters& counters, DumpFiles* dumps)
      : output_(output), counters_(counters), dumps_(dumps) {}

  /// The time of the datagram or deadline round being handled; a stop's drain takes the last.
  void SetNow(RelayClock::time_point now) { now_ = now; }

  /// Keeps `bytes` as the last answer in the dump files, in debug mode.
  void DumpAnswer(std::span<const std::uint8_t> bytes) {
    if (dumps_) dumps_->Put(DumpFiles::File::kResponse, bytes);
  }

  /// Sends `bytes` to the answer endpoint for a query that arrived at `arrived`; false,
  /// counted as sendFailed, when it did not go.
  bool Send(std::span<const std::uint8_t> bytes, RelayClock::time_point arrived) {
    if (output_.SendAnswer(bytes).Sent()) {
      counters_.answerLatency.Record(now_ - arrived);
      return true;
    }
    counters_.sendFailed.Add();
    return false;  // ends the handling of this answer only; the relay goes on
  }
  /// Relays an empty datagram for a query that arrived at `arrived`, counted under `reason`.
  void SendEmpty(RelayCount& reason, RelayClock::time_point arrived);

  /// Keeps `answer` without the COOKIE option `view` found, for the waiters whose query did
  /// not go upstream (AnswerWithoutCookie).
  void KeepWithoutCookie(std::span<const std::uint8_t> answer, const AnswerView& view) {
    CopyWithoutCookie(answer, view, withoutCookie_);
  }
  /// The answer KeepWithoutCookie kept last.
  std::span<const std::uint8_t> AnswerWithoutCookie() const { return withoutCookie_; }

  /// Sends `answer` to `waiter` in its ID and, for a plain query, in its letter case over the
  /// name that ends at `nameEnd`, counted as answered; the COOKIE option `view` found only to
  /// the waiter whose query went upstream, the others getting AnswerWithoutCookie, which must
  /// hold this answer. False when it did not go.
  bool SendTo(const Waiter& waiter, std::span<const std::uint8_t> answer, const AnswerView& view,
              std::size_t nameEnd, bool plain);
  /// Relays `held`, an upstream's answer kept back for a query (plain or not), to `waiter`,
  /// counted as answered.
  void SendHeld(const Waiter& waiter, std::span<const std::uint8_t> held, bool plain);

 private:
  DatagramOutput& output_;
  RelayCounters& counters_;
  DumpFiles* const dumps_;
  RelayClock::time_point now_{};
  // Reused for every answer so that the hot paths allocate nothing once warm.
  std::vector<std::uint8_t> outgoing_;
  std::vector<std::uint8_t> withoutCookie_;
  std::string question_;
};

}  // namespace relay
