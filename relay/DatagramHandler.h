#pragma once
// The datagram handler: every query is answered from the cache or forwarded upstream, and
// every answer goes to the answer endpoint.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/Udp.h"
#include "relay/AnswerCache.h"
#include "relay/LogSink.h"
#include "relay/PendingQueries.h"
#include "relay/UdpClient.h"

namespace relay {

/// How long a forwarded query waits for its answer.
inline constexpr std::chrono::milliseconds kAnswerTimeout{1000};

/// Handles the datagrams of the listener and of the upstream socket on one thread. A miss never
/// blocks: it is kept pending until its answer or its deadline completes it.
class DatagramHandler {
 public:
  /// A handler over the service's cache, log and clients (all must outlive it).
  DatagramHandler(AnswerCache& cache, LogSink& log, UdpClient& upstream, UdpClient& answer);

  /// In debug mode the last forwarded query and the last answer are kept in the files
  /// `logFile` + ".incoming.bin" and `logFile` + ".response.bin".
  void SetDumps(bool enabled, const std::string& logFile);

  /// One datagram from the listening socket, received at `now`.
  void QueryArrived(std::span<const std::uint8_t> datagram, RelayClock::time_point now);

  /// One datagram that arrived on the upstream client's socket from `from`.
  void UpstreamRead(std::span<const std::uint8_t> data, const platform::Ipv4Endpoint& from);

  /// Relays an empty datagram for every pending query whose deadline has passed at `now`.
  void CompleteDue(RelayClock::time_point now);

  /// The earliest deadline of a pending query; false when none is pending.
  bool NextDeadline(RelayClock::time_point& deadline) { return pending_.NextDeadline(deadline); }

  /// The number of forwarded queries still waiting for their answers.
  std::size_t PendingCount() const { return pending_.Count(); }

 private:
  void AnswerFromCache(CachedAnswer& entry, std::span<const std::uint8_t> query);
  void Forward(std::span<const std::uint8_t> query, QuestionKind kind, RelayClock::time_point now);
  void RelayTimeOut();
  bool SendToAnswerEndpoint(std::span<const std::uint8_t> bytes);

  AnswerCache& cache_;
  LogSink& log_;
  UdpClient& upstream_;
  UdpClient& answer_;
  PendingQueries pending_;
  bool dumps_ = false;
  std::string incomingDump_;
  std::string responseDump_;
  // Reused for every datagram so that the hit path allocates nothing.
  std::string name_;
  std::string answerName_;
  std::string hitLine_;
};

}  // namespace relay
