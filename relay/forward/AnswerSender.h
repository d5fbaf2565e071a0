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
#include "relay/forward/MessageTap.h"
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
  /// Every datagram sent is told to `tap` when given.
  AnswerSender(DatagramOutput& output, RelayCounters& counters, DumpFiles* dumps,
               MessageTap* tap = nullptr)
      : output_(output), counters_(counters), dumps_(dumps), tap_(tap) {}

  /// The time of the datagram or deadline round being handled; a stop's drain takes the last.
  void SetNow(RelayClock::time_point now) { now_ = now; }
  /// The sender of the query being handled, whose answers Send and SendEmpty send.
  void SetClient(const platform::Endpoint& client) { client_ = client; }

  /// Keeps `bytes` as the last answer in the dump files, in debug mode.
  void DumpAnswer(std::span<const std::uint8_t> bytes) {
    if (dumps_) dumps_->Put(DumpFiles::File::kResponse, bytes);
  }

  /// Sends `bytes`, which came from `source`, to the answer endpoint for the query being
  /// handled, which arrived at `arrived`; false, counted as sendFailed, when it did not go.
  bool Send(std::span<const std::uint8_t> bytes, RelayClock::time_point arrived,
            AnswerSource source) {
    return Deliver(bytes, arrived, client_, source);
  }
  /// Sends `bytes`, which came from `source`, to the answer endpoint for `waiter`.
  bool SendFor(const Waiter& waiter, std::span<const std::uint8_t> bytes, AnswerSource source) {
    return Deliver(bytes, ArrivalOf(waiter), waiter.client, source);
  }
  /// Relays an empty datagram for the query being handled, which arrived at `arrived`, counted
  /// under `reason`; `why` says why to the tap.
  void SendEmpty(RelayCount& reason, RelayClock::time_point arrived, AnswerSource why);
  /// Relays an empty datagram for `waiter`, counted under `reason`.
  void SendEmptyFor(const Waiter& waiter, RelayCount& reason, AnswerSource why);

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
  /// Sends `bytes` for `client`'s query that arrived at `arrived`, its wait counted in the
  /// answer latency and the datagram told to the tap when it went.
  bool Deliver(std::span<const std::uint8_t> bytes, RelayClock::time_point arrived,
               const platform::Endpoint& client, AnswerSource source) {
    const SendResult sent = output_.SendAnswer(bytes);
    if (sent.Sent()) {
      if (tap_) tap_->ClientResponse(client, sent.to, bytes, source, arrived, now_);
      counters_.answerLatency.Record(now_ - arrived);
      return true;
    }
    counters_.sendFailed.Add();
    return false;  // ends the handling of this answer only; the relay goes on
  }

  DatagramOutput& output_;
  RelayCounters& counters_;
  DumpFiles* const dumps_;
  MessageTap* const tap_;
  RelayClock::time_point now_{};
  platform::Endpoint client_;
  // Reused for every answer so that the hot paths allocate nothing once warm.
  std::vector<std::uint8_t> outgoing_;
  std::vector<std::uint8_t> withoutCookie_;
  std::string question_;
};

}  // namespace relay
