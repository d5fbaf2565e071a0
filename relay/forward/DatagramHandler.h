#pragma once
// The datagram handler: every query is answered from the cache or forwarded upstream, and
// every answer goes to the answer endpoint. It sends through a DatagramOutput and is given the
// time, so that it runs as well in memory as on the relay thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/IpAddress.h"
#include "relay/admission/ClientKey.h"
#include "relay/admission/ClientRateLimiter.h"
#include "relay/admission/ClientRules.h"
#include "relay/base/KeyedHash.h"
#include "relay/base/LogSink.h"
#include "relay/base/RelayClock.h"
#include "relay/cache/AnswerCache.h"
#include "relay/cache/AnswerLifetime.h"
#include "relay/forward/DatagramOutput.h"
#include "relay/forward/DumpFiles.h"
#include "relay/forward/MessageTap.h"
#include "relay/forward/PendingQueries.h"
#include "relay/forward/RelayCounters.h"
#include "relay/forward/TcpAsker.h"
#include "relay/forward/UpstreamHealth.h"
#include "relay/forward/UpstreamLimits.h"
#include "relay/wire/Wire.h"

namespace relay {

/// How long a client waits for the answer to its query.
inline constexpr std::chrono::milliseconds kAnswerTimeout{1000};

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
/// With several upstreams, a miss goes to the first that is up (UpstreamHealth), and to a down
/// one as a probe when one is due. A query its upstream leaves unanswered past the upstream's
/// retry time goes once more to the next one that is up, and one that an upstream answers with
/// a failure goes on at once to the next; the failure is relayed only when nothing better comes
/// by the deadline, or when no upstream is left to answer. Every route of a query is matched as
/// the first is, and the first acceptable answer by any completes it.
class DatagramHandler {
 public:
  /// A handler over the service's cache, log and network (all must outlive it), drawing its
  /// transaction IDs and source sockets from `random`, with tables of the sizes `tables` asks.
  DatagramHandler(AnswerCache& cache, LogSink& log, DatagramOutput& output,
                  RandomNumbers random = RandomNumbers(), const HandlerTables& tables = {});

  /// In debug mode the last forwarded query and the last answer are kept in the files
  /// `logFile` + ".incoming.bin" and `logFile` + ".response.bin", written a moment later by a
  /// thread of their own.
  void SetDumps(bool enabled, const std::string& logFile);
  /// How long answers live in the cache and when an expired one may still be served; the
  /// rules' defaults until set.
  void SetLifetimeRules(const LifetimeRules& rules) { rules_ = rules; }

  /// Who may send queries, and how much one client may take; every sender without limits
  /// until set. Set before the first datagram.
  void SetClientRules(const ClientRules& rules);

  /// Asks the upstream again through `asker` when an answer that would complete a query comes
  /// back truncated (TC set, no failure), and relays the whole answer instead; the truncated one
  /// only when that does not come by the asker's deadline, the asker is full, or the query's
  /// bytes were not kept. nullptr (as until set) relays truncated answers as they came. With
  /// an asker, a cached answer is served whatever the asker's buffer: an asker whose buffer it
  /// exceeds would have had it over TCP all the same. Set before the first datagram; the asker
  /// must outlive the handler's use of it.
  void SetTcpRetries(TcpAsker* asker) { tcpAsker_ = asker; }
  /// The end of the TCP exchange asked under `ticket` at `now`: the answer, or empty when it
  /// got none. An end whose query was completed meanwhile completes nothing.
  void TcpExchangeEnded(std::uint64_t ticket, std::span<const std::uint8_t> answer,
                        RelayClock::time_point now);
  /// Forgets the TCP exchanges whose ends will not come, as once the asker has stopped: each
  /// counts as failed.
  void AbandonTcpRetries();
  /// How many TCP exchanges were asked whose ends have not come.
  std::size_t TcpRetriesInFlight() const { return tcpInFlight_; }

  /// Reports every query taken, every datagram to the answer endpoint and every exchange with an
  /// upstream to `tap`; nullptr (as until set) reports nothing. Set before the first datagram;
  /// the tap must outlive the handler's use of it.
  void SetMessageTap(MessageTap* tap) { tap_ = tap; }

  /// Waits until the dump files hold what was given them, `limit` at most; true when they do
  /// (or when there are none).
  bool FlushDumps(std::chrono::milliseconds limit);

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
  void OversizedQueryArrived(const platform::Endpoint& source);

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
  bool NextDeadline(RelayClock::time_point& deadline) const;

  /// The number of clients still waiting for their answers; on the relay thread, or once it
  /// has stopped.
  std::size_t PendingCount() const { return pending_.Count(); }

  /// What became of the datagrams so far; the relay loop adds the ones it drops unseen and the
  /// errors it meets.
  RelayCounters& Counters() { return counters_; }
  const RelayCounters& Counters() const { return counters_; }

 private:
  enum class SendOutcome : std::uint8_t { kSent, kNoRoute, kRefused };

  void Forward(std::span<const std::uint8_t> query, const QuestionView& question,
               const ClientKey& client, RelayClock::time_point now, bool joinable);
  /// Whether `client` holds as many waiting places as one client may.
  bool ClientFull(const ClientKey& client) const {
    return maxPendingPerClient_ != 0 && pending_.WaitingFor(client) >= maxPendingPerClient_;
  }
  /// Counts the client just added to the pending queries as `client`'s.
  void AssignWaiter(const ClientKey& client) {
    pending_.AssignNewest(client);
    if (tap_) pending_.SetNewestClient(source_);
  }
  /// In a full table, sends the empty datagram (counted as evicted) to the oldest waiting place
  /// of the client holding the most, and frees it, when `client` holds fewer; false when it
  /// holds as many as anyone.
  bool TakeBusiestsOldestPlace(const ClientKey& client);
  /// A fresh route through one of `upstream`'s sockets; false after kRouteDraws collisions.
  bool ChooseRoute(std::span<const std::uint8_t> query, std::size_t upstream, UpstreamRoute& route);
  /// Sends `query` to `upstream` by a fresh route with an ID of its own, as `kind`, and gives in
  /// `sent` the route it went by.
  SendOutcome SendQueryTo(std::size_t upstream, std::span<const std::uint8_t> query, RouteKind kind,
                          RelayClock::time_point now, Route& sent);
  /// Sends the query of `exchange`, if it was kept, once more as `kind` to the next upstream
  /// after `after` that is up and was not tried yet; true when it went.
  bool SendOnward(std::uint32_t exchange, std::size_t after, RouteKind kind,
                  RelayClock::time_point now);
  /// The next upstream after `after`, in order and round, that `exchange`'s query has not gone
  /// to: one that is up, else one that is down; none when there is none.
  std::optional<std::size_t> NextUntried(const Exchange& exchange, std::size_t after) const;
  /// Judges every datagram left unanswered past its upstream's retry time: a miss for the
  /// upstream, and the query goes once more to the next upstream when it was its first route.
  void JudgeOverdue(RelayClock::time_point now);
  /// A failure answer on route `route` of `exchange`: held while another upstream may still
  /// answer (sending to the next one at once); false when it is to be relayed now.
  bool HoldFailure(std::uint32_t exchange, std::uint32_t route,
                   std::span<const std::uint8_t> answer, RelayClock::time_point now);
  /// Relays `held` (an upstream's answer kept back for `exchange`) to `waiter`, counted as
  /// answered.
  void SendHeldAnswer(const Waiter& waiter, const Exchange& exchange,
                      std::span<const std::uint8_t> held);
  /// Completes `exchange` with an upstream's answer `data` (whose question `asked` read, and
  /// which says that the upstream failed when `failed`): every client gets it, or a kept answer
  /// standing in for a failure, and it is cached where the rules let it.
  void RelayAnswer(std::uint32_t exchange, std::span<const std::uint8_t> data,
                   const QuestionView& asked, bool failed, RelayClock::time_point now);
  /// A truncated answer on route `route` of `exchange`: true when it is being asked for over
  /// TCP (the route is retired, and the exchange waits for that), false when it is to be
  /// relayed now.
  bool AskOverTcp(std::uint32_t exchange, std::uint32_t route,
                  std::span<const std::uint8_t> truncated, RelayClock::time_point now);
  /// The TCP exchange asked for `exchange`, while it waits for one; nullptr when none.
  const std::vector<std::uint8_t>* TruncatedAnswerOf(const Exchange& exchange) const;
  /// Whether a cached answer of `size` bytes may go to an asker whose buffer takes `room`.
  bool ServableTo(std::size_t size, std::uint16_t room) const {
    return tcpAsker_ != nullptr || size <= room;
  }
  /// Sends `answer` to `waiter` in its ID and, for a plain query, its letter case; the COOKIE
  /// option only to the client that asked, the others getting `shared_`, which must hold the
  /// answer without it.
  bool SendAnswerTo(const Waiter& waiter, std::span<const std::uint8_t> answer,
                    const AnswerView& view, std::size_t nameEnd, bool plain);
  /// Whether a kept answer may stand in for an upstream that fails: only where answers expire,
  /// so that with expiry off nothing differs from a cache without serve-stale.
  bool ServesStale() const { return rules_.expireByTtl && rules_.serveStaleSeconds > 0; }
  /// How old a cached answer is at `now`, by the rules.
  AnswerAge AgeOf(const CachedAnswer& entry, RelayClock::time_point now) const;
  /// Copies into `stale_` the answer kept under `key` when it may stand in for an upstream that
  /// failed at `now`: fresh or stale, and no larger than `answerRoom`; its TTLs already set.
  bool FindStandIn(std::string_view key, std::uint16_t answerRoom, RelayClock::time_point now);
  /// Sends `stale_` to a waiting client in its ID and spelling, counted as stale-served.
  void SendStandIn(const Waiter& waiter);
  /// Relays an empty datagram for `client`'s query that arrived at `arrived`, counted under
  /// `reason` (and told to the tap as `why`).
  void RelayEmpty(RelayCount& reason, RelayClock::time_point arrived,
                  const platform::Endpoint& client, AnswerSource why);
  /// Sends `bytes` to the answer endpoint for `client`'s query that arrived at `arrived`, its
  /// wait counted in the answer latency and the datagram told to the tap as from `source` when
  /// it went; false, counted as sendFailed, when it did not.
  bool SendToAnswerEndpoint(std::span<const std::uint8_t> bytes, RelayClock::time_point arrived,
                            const platform::Endpoint& client, AnswerSource source);
  /// When a waiting client's query arrived: its deadline is one fixed time after.
  static RelayClock::time_point ArrivalOf(const Waiter& waiter) {
    return waiter.deadline - kAnswerTimeout;
  }

  AnswerCache& cache_;
  LogSink& log_;
  DatagramOutput& output_;
  const std::size_t upstreams_;
  std::array<SocketRange, kMaxUpstreams> sockets_{};  ///< each upstream's
  RandomNumbers random_;
  LifetimeRules rules_;
  /// The time of the datagram or deadline round being handled; a stop's drain takes the last.
  RelayClock::time_point now_{};
  /// The sender of the query being handled.
  platform::Endpoint source_;
  AllowList allowFrom_;
  std::uint32_t maxPendingPerClient_ = 0;
  unsigned clientPrefixV6_ = kDefaultClientPrefixV6;
  std::unique_ptr<ClientRateLimiter> rateLimiter_;  ///< with a rate limit only
  const std::size_t rateLimitedClients_;
  const HashKey hashKey_;  ///< of the tables' indexes
  PendingQueries pending_;
  RelayCounters counters_;
  UpstreamHealth health_;             ///< after counters_, which it writes
  std::unique_ptr<DumpFiles> dumps_;  ///< debug mode only
  /// A truncated answer being asked for again over TCP, under its exchange's serial (0: free).
  struct TcpRetry {
    std::uint64_t ticket = 0;
    std::uint32_t exchange = 0;
    std::vector<std::uint8_t> truncated;  ///< relayed when the TCP answer does not come
    platform::Endpoint upstream;          ///< where it was asked, for the tap
    RelayClock::time_point askedAt{};
  };
  TcpAsker* tcpAsker_ = nullptr;
  MessageTap* tap_ = nullptr;
  std::array<TcpRetry, kMaxTcpRetries> tcpRetries_;
  std::size_t tcpInFlight_ = 0;
  std::vector<std::uint8_t> tcpTruncated_;  ///< the truncated answer of a retry that ended
  // Reused for every datagram so that the hot paths allocate nothing once warm.
  std::string name_;
  std::string key_;
  std::string question_;
  std::string answerKey_;
  std::string hitLine_;
  std::vector<std::uint8_t> outgoing_;
  std::vector<std::uint8_t> shared_;  ///< an answer without its COOKIE option
  std::vector<std::uint8_t> stale_;   ///< a kept answer standing in for a failed upstream
};

}  // namespace relay
