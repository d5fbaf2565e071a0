#pragma once
// The datagram handler: every query is answered from the cache or forwarded upstream, and
// every answer goes to the answer endpoint. It sends through a DatagramOutput and is given the
// time, so that it runs as well in memory as on the relay thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/IpAddress.h"
#include "relay/admission/ClientKey.h"
#include "relay/admission/ClientRateLimiter.h"
#include "relay/base/KeyedHash.h"
#include "relay/base/LogSink.h"
#include "relay/base/RelayClock.h"
#include "relay/cache/AnswerCache.h"
#include "relay/forward/Admission.h"
#include "relay/forward/AnswerSender.h"
#include "relay/forward/CacheFront.h"
#include "relay/forward/DatagramOutput.h"
#include "relay/forward/DumpFiles.h"
#include "relay/forward/HandlerSettings.h"
#include "relay/forward/PendingQueries.h"
#include "relay/forward/RelayCounters.h"
#include "relay/forward/TcpRefetch.h"
#include "relay/forward/UpstreamLimits.h"
#include "relay/forward/UpstreamSelector.h"
#include "relay/wire/Wire.h"

namespace relay {

/// How many sockets a single upstream's client sends from: each forwarded query leaves from one
/// of them picked at random, with a transaction ID of the relay's own, so that a forger off the
/// path has to guess both. Several upstreams share them (SocketsPerUpstream).
inline constexpr std::size_t kUpstreamPoolSize = SocketsPerUpstream(1);

/// The sizes of a handler's own tables and the key their indexes hash under: the service's by
/// default. Tests and fuzz targets take small tables, which are quick to make, and a fixed key,
/// so that a run repeats exactly.
struct HandlerTables {
  std::size_t waitingPlaces = PendingQueries::kCapacity;         ///< clients that can wait at once
  std::size_t rateLimitedClients = ClientRateLimiter::kClients;  ///< buckets kept, with a rate
  HashKey hashKey = RandomHashKey();
};

/// Handles the datagrams of the listener and of the upstream sockets on one thread. A miss
/// never blocks: it is kept pending until its answer or its deadline completes it. Nothing it
/// does on a datagram throws for a failure it expects: a refused send is counted (sendFailed).
///
/// It runs the steps of its parts, each of one job: Admission, CacheFront, UpstreamSelector,
/// TcpRefetch and AnswerSender. With several upstreams, a miss goes to the first that is up,
/// and to a down one as a probe when one is due. A query its upstream leaves unanswered past
/// the upstream's retry time goes once more to the next one that is up, and one that an
/// upstream answers with a failure goes on at once to the next; the failure is relayed only
/// when nothing better comes by the deadline, or when no upstream is left to answer. Every
/// route of a query is matched as the first is, and the first acceptable answer by any
/// completes it.
class DatagramHandler {
 public:
  /// A handler over the service's cache, log and network (all must outlive it) under
  /// `settings`, drawing its transaction IDs and source sockets from `random`, with tables of
  /// the sizes `tables` asks.
  DatagramHandler(AnswerCache& cache, LogSink& log, DatagramOutput& output,
                  const HandlerSettings& settings = {}, RandomNumbers random = RandomNumbers(),
                  const HandlerTables& tables = {});

  /// The end of the TCP exchange asked under `ticket` at `now`: the answer, or empty when it
  /// got none. An end whose query was completed meanwhile completes nothing.
  void TcpExchangeEnded(std::uint64_t ticket, std::span<const std::uint8_t> answer,
                        RelayClock::time_point now);
  /// Forgets the TCP exchanges whose ends will not come, as once the asker has stopped: each
  /// counts as failed.
  void AbandonTcpRetries() { tcp_.Abandon(); }
  /// How many TCP exchanges were asked whose ends have not come.
  std::size_t TcpRetriesInFlight() const { return tcp_.InFlight(); }

  /// Waits until the dump files hold what was given them, `limit` at most; true when they do
  /// (or when there are none).
  bool FlushDumps(std::chrono::milliseconds limit) {
    return dumps_ == nullptr || dumps_->Flush(limit);
  }

  /// One datagram from the listening socket, sent by `source` and received at `now`. One from
  /// a sender the rules do not allow, or past its client's rate, is dropped unseen.
  void QueryArrived(std::span<const std::uint8_t> datagram, const platform::Endpoint& source,
                    RelayClock::time_point now);
  /// The same from a sender that does not matter: 0.0.0.0, port 0.
  void QueryArrived(std::span<const std::uint8_t> datagram, RelayClock::time_point now) {
    QueryArrived(datagram, platform::Endpoint{}, now);
  }
  /// A datagram from the listening socket too long to be read, from `source`: dropped unseen,
  /// and counted as not allowed or as oversized.
  void OversizedQueryArrived(const platform::Endpoint& source) {
    admission_.CountOversized(source);
  }

  /// One datagram that arrived on upstream socket number `socket` from `from` at `now`.
  void UpstreamRead(std::size_t socket, std::span<const std::uint8_t> data,
                    const platform::Endpoint& from, RelayClock::time_point now);

  /// Relays an empty datagram, or with serve-stale on the expired answer still kept, for every
  /// waiting client whose deadline has passed at `now`, after judging the datagrams whose
  /// upstreams have not answered by their retry time at `judgeAt` (if earlier than `now`): the
  /// relay thread judges at the moment its wait ended, since answers that came after it may not
  /// have been read yet.
  void CompleteDue(RelayClock::time_point now,
                   RelayClock::time_point judgeAt = RelayClock::time_point::max());

  /// Relays an empty datagram for every client still waiting, as at the end of a stop; their
  /// waits count as ending at the last datagram or deadline round handled.
  void CompleteAll();

  /// The earliest moment CompleteDue has something to do: a waiting client's deadline, or an
  /// upstream's retry time for the oldest datagram it has not answered; false when there is
  /// none.
  bool NextDeadline(RelayClock::time_point& deadline) const {
    return selector_.NextRetryTime(deadline, pending_.NextDeadline(deadline));
  }

  /// The number of clients still waiting for their answers; on the relay thread, or once it
  /// has stopped.
  std::size_t PendingCount() const { return pending_.Count(); }

  /// What became of the datagrams so far; the relay loop adds the ones it drops unseen and the
  /// errors it meets.
  RelayCounters& Counters() { return counters_; }
  const RelayCounters& Counters() const { return counters_; }

 private:
  /// Whether the query joined an exchange in flight, or may be joined by later ones.
  enum class Joining : std::uint8_t { kJoined, kJoinable, kAlone };

  /// A waiting place for a query from `client` that arrived at `now`, made in a full table by
  /// taking the busiest client's oldest; false when there is none, the query answered empty.
  bool FindPlace(const ClientKey& client, RelayClock::time_point now);
  /// Joins the query to the exchange in flight for its question, if one is and takes it.
  Joining JoinInFlight(std::span<const std::uint8_t> datagram, const QuestionView& question,
                       const ClientKey& client, RelayClock::time_point now);
  /// Sends the query upstream as a new exchange, waited for by `client`.
  void Forward(std::span<const std::uint8_t> query, const QuestionView& question,
               const ClientKey& client, RelayClock::time_point now, bool joinable);
  /// Completes `exchange` with an upstream's answer `data` as `read` read it: every client
  /// gets it, or a kept answer standing in for a failure, and it is cached where the rules let
  /// it.
  void RelayAnswer(ExchangeNumber exchange, std::span<const std::uint8_t> data,
                   const UpstreamAnswerView& read, RelayClock::time_point now);
  /// Sets the time of the datagram or deadline round being handled.
  void Start(RelayClock::time_point now) { sender_.SetNow(now); }

  LogSink& log_;
  RandomNumbers random_;
  RelayCounters counters_;
  std::unique_ptr<DumpFiles> dumps_;  ///< debug mode only
  PendingQueries pending_;
  Admission admission_;
  MessageTap* const tap_;  ///< where every message is reported; nullptr: nowhere
  /// The sender of the query being handled, for the tap.
  platform::Endpoint source_;
  AnswerSender sender_;
  CacheFront cache_;
  UpstreamSelector selector_;  ///< after counters_, which its health writes
  TcpRefetch tcp_;
  // Reused for every datagram so that the hot paths allocate nothing once warm.
  std::string name_;
  std::string key_;
  std::string question_;
  std::string answerKey_;
};

}  // namespace relay
