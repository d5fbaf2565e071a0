#pragma once
// Where the datagram handler reports the messages it takes and sends, for a copy to a collector
// (the service's dnstap stream). The handler calls it on the relay thread, and a null tap is
// none: every call is then skipped.

#include <cstdint>
#include <span>

#include "platform/IpAddress.h"
#include "relay/base/RelayClock.h"

namespace relay {

/// What the datagram sent to the answer endpoint for a query is.
enum class AnswerSource : std::uint8_t {
  kUpstream,    ///< an upstream's answer (over UDP, or over TCP after a truncated one)
  kCacheHit,    ///< a fresh answer from the cache
  kStale,       ///< a kept answer standing in for an upstream that failed or did not answer
  kTimedOut,    ///< empty: no answer came in time, or the relay stopped meanwhile
  kTableFull,   ///< empty: no room to wait
  kClientFull,  ///< empty: its client held its share of waiting places
  kEvicted,     ///< empty: its place went to a lighter client
};

/// Receives a copy of every message. Each call copies what it needs before it returns, never
/// waits, never throws and, once warm, takes no lock and makes no system call: a tap that
/// cannot keep up drops and counts (DroppedMessages).
class MessageTap {
 public:
  virtual ~MessageTap() = default;

  /// A query taken from `client` at `at`.
  virtual void ClientQuery(const platform::Endpoint& client, std::span<const std::uint8_t> query,
                           RelayClock::time_point at) = 0;
  /// The datagram `answer` (empty for an empty one) sent to the answer endpoint `to` at `at`
  /// for the query that `client` sent at `askedAt`.
  virtual void ClientResponse(const platform::Endpoint& client, const platform::Endpoint& to,
                              std::span<const std::uint8_t> answer, AnswerSource source,
                              RelayClock::time_point askedAt, RelayClock::time_point at) = 0;
  /// A query sent to the upstream at `upstream` at `at`, over TCP when `tcp`.
  virtual void ForwarderQuery(const platform::Endpoint& upstream, bool tcp,
                              std::span<const std::uint8_t> query, RelayClock::time_point at) = 0;
  /// An upstream's answer, taken at `at`, to the query sent to it at `askedAt`.
  virtual void ForwarderResponse(const platform::Endpoint& upstream, bool tcp,
                                 std::span<const std::uint8_t> answer,
                                 RelayClock::time_point askedAt, RelayClock::time_point at) = 0;

  /// How many messages were not delivered so far; read from any thread.
  virtual std::uint64_t DroppedMessages() const = 0;
  /// Delivers what it holds within a bounded time and ends; called once the relay thread has
  /// stopped, after which only DroppedMessages is called.
  virtual void Close() {}
};

}  // namespace relay
