// The datagram handler as a whole, over a real answer cache, sending into a recorder in memory:
// no socket and no wait, the clock a number of the input's. One input is a mix of listener
// datagrams (new ones, and earlier ones again under another ID), upstream datagrams (answers
// made from what was forwarded, with records of the input's or none, altered or not, and junk,
// on a chosen pool socket from a chosen source) and steps of the clock; the lifetime rules are
// the input's too, serve-stale among them.
//
// A model of what is in flight and what is cached says what each step must give: every query
// taken ends in exactly one datagram at the answer endpoint (its answer, a cached one under its
// own ID, or an empty one at its deadline or at the stop); an upstream datagram completes a
// query only on the socket the query left from, from where it went, with its route and its
// question; a hit gives only what an answer to the same key brought, while it lives, with its
// TTLs aged; a failing upstream, with serve-stale on, gives the kept answer while it may stand
// in; nothing else reaches the answer endpoint or the upstream; one log line per query taken;
// and queries = hits + answered + timeouts + table-full + stale-served + client-full.
//
// With bit 6 of the rules byte, the run has access rules of the input's too: an allow list of
// a few networks of both families, a share of waiting places for each client and a rate for
// each, and every query comes from a sender of a small pool of both families, some in one
// network or one /64 with others. A sender outside the list changes nothing but the count of
// datagrams not allowed; one past its rate nothing but the count of those; and the model's own
// token buckets and tally of each client's waiting places say which datagrams those are and
// which misses get the empty datagram of a full share, a tally that never passes the share.
//
// The model reads the lifetime of the answers whose records it built itself on its own, and
// checks that the relay reads the same; answers altered past that it leaves to the relay's walk.
//
// With bit 7 of the first byte, the run asks truncated answers again over TCP, of an asker in
// memory that keeps the questions and can be told to refuse them; the input ends the exchanges
// (with a whole answer, one too large to relay, one to another question, none, or after the
// query ended), and sends ends under tickets never given. A truncated answer then goes to the
// asker, to where the query went, under a fresh ID and with the first waiting client's
// deadline, unless 64 are under way or the asker refuses; its clients get what the exchange
// brought, or the truncated answer when it brought nothing usable or not by their deadlines;
// a hit no longer depends on the asker's buffer; and tcp-retries = tcp-answered + tcp-failed
// + those in flight.
//
// With several upstreams (2 to 4, as bits 4-5 of the rules byte ask; 0 keeps one), a looser
// model drives a fresh handler, so that no run inherits another's upstream health: queries,
// answers from any upstream to any datagram it was sent (good ones, SERVFAIL, REFUSED, NXDOMAIN,
// from its own address or another upstream's, on its socket or another), junk, and the clock
// moving in steps fine enough to fall between retry times. After every step, every query taken
// has had exactly one datagram at the answer endpoint or is still waiting; every datagram sent
// upstream is a query taken before, under another ID, on a socket of the upstream it is counted
// for, a query's own datagrams each to another upstream; and at the stop nothing is left. With
// TCP retries (bit 7 of the first byte) its answers may be truncated, and the input ends the
// exchanges as above; each question asked goes where the truncated answer came from.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Udp.h"
#include "relay/admission/AllowList.h"
#include "relay/admission/ClientRules.h"
#include "relay/base/LogSink.h"
#include "relay/cache/AnswerCache.h"
#include "relay/cache/AnswerLifetime.h"
#include "relay/forward/DatagramHandler.h"
#include "relay/forward/PendingQueries.h"
#include "relay/forward/TcpAsker.h"
#include "relay/wire/CacheKey.h"
#include "relay/wire/Question.h"
#include "support/DnsMessages.h"
#include "support/RecordingAsker.h"
#include "support/RecordingOutput.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using relay::RelayClock;
using Time = RelayClock::time_point;
using std::chrono::milliseconds;

constexpr platform::IpAddress kLoopback = platform::IpAddress::Ipv4(0x7f000001);
// Small, so that the input picks the right socket often; a query takes a route on any of them.
constexpr std::size_t kPoolSockets = 4;
constexpr std::size_t kLongestQuery = 512;
constexpr std::size_t kLongestUpstream = 1024;
// A bound on the clients in flight, which keeps the model's scans short; the seeds were written
// for it (when one answer to all of them had to fit a socket's receive queue).
constexpr std::size_t kMostWaiting = 48;
// The handlers' tables of waiting queries and of rate buckets: small, so that a fresh one costs
// little, and room for more than kMostWaiting, so that the model's runs never find it full. The
// failover runs, which have no such bound, do fill it. A fixed hash key, so that every run takes
// the same paths.
const relay::HandlerTables kTables{64, 64, relay::HashKey{13, 17}};

// The senders the access rules are tried with, each with the client it counts as: an IPv4
// address is one client, an IPv6 /64 another.
struct Sender {
  const char* address;
  std::size_t client;
};
constexpr Sender kSenders[] = {
    {"127.0.0.1", 0},
    {"127.0.0.2", 1},
    {"192.0.2.129", 2},
    {"192.0.2.1", 3},
    {"::1", 4},
    {"2001:db8::1", 5},
    {"2001:db8::ffff:7", 5},
    {"2001:db8:0:1::1", 6},
    {"::ffff:198.51.100.9", 7},  // IPv4-mapped: the IPv4 address
    // IPv6, though its last four bytes are that IPv4 address's: of ::/64, as ::1 is.
    {"::198.51.100.9", 4},
};
constexpr std::size_t kSenderCount = std::size(kSenders);
// The sender of every query of a run without access rules: 0.0.0.0, port 0.
constexpr std::size_t kNoSender = kSenderCount;
// The clients of the senders, and of 0.0.0.0 last.
constexpr std::size_t kUnnamedClient = 8;
constexpr std::size_t kClientCount = kUnnamedClient + 1;

// The networks an allow list is made of, as written, and which senders each holds (bit i:
// kSenders[i]), worked out by hand.
struct AllowedNetwork {
  const char* text;
  std::uint32_t senders;
};
constexpr AllowedNetwork kNetworks[] = {
    {"127.0.0.0/8", 0x003},
    {"127.0.0.2", 0x002},
    {"192.0.2.200/25", 0x004},  // host bits below the length are ignored
    {"::1", 0x010},
    {"2001:db8::5/64", 0x060},
    {"::/0", 0x2F0},                     // every IPv6 sender, and no IPv4 one, mapped or not
    {"::ffff:198.51.100.0/120", 0x100},  // the IPv4 network 198.51.100.0/24
    {"0.0.0.0/0", 0x10F},
};
constexpr std::uint32_t kShares[] = {0, 1, 2, 4};
constexpr std::uint32_t kRates[] = {0, 1, 2, 5};

class CountingLog : public relay::LogSink {
 public:
  void WriteLog(std::string_view message) override {
    ++lines;
    last.assign(message);
  }
  std::size_t lines = 0;
  std::string last;
};

// A question asked over TCP, as the asker was given it, and an asker in memory that keeps
// them, or refuses them when told to.
using TcpAsked = testsupport::AskedQuestion;
using KeepingAsker = testsupport::RecordingAsker;

// Whether the first byte of an input asks for TCP retries; its low bits are the cache limit's.
constexpr std::uint8_t kTcpBit = 0x80;

// The largest answer over TCP the model builds to be too large to relay.
constexpr std::size_t kTooLarge = relay::kLargestRelayedAnswer + 1;

// The answer cache of every run: kept from run to run, since its first answer takes a block
// of a megabyte, and emptied at the start of each, so that each starts as a fresh one does.
relay::AnswerCache& EmptyCache() {
  static relay::AnswerCache cache{relay::HashKey{3, 5}};
  relay::AnswerCache::Locked locked = cache.Lock();
  while (locked.Count() > 0) locked.RemoveOldest();
  return cache;
}

struct Rig {
  testsupport::RecordingOutput output{kPoolSockets, {kLoopback, 5353}};
  relay::AnswerCache& cache = EmptyCache();
  CountingLog log;
  // Its settings are each run's own (Run makes it).
  std::optional<relay::DatagramHandler> handler;
  KeepingAsker asker;
};

struct Client {
  Bytes id;  // the query's first bytes, up to two
  Time deadline;
  std::size_t exchange = 0;
  Bytes name;          // a plain query's name as it spelled it, length bytes and all
  bool asked = false;  // its query is the one that went upstream
  std::size_t source = kUnnamedClient;  // the client its sender counts as
};

// A token bucket as the rate asks: a second's worth at first sight, filled at the rate, in
// millionths of a query, never past a second's worth.
struct Bucket {
  bool seen = false;
  std::int64_t microTokens = 0;
  Time at{};
};

// Every counter of the handler's, the upstreams' among them, that a dropped datagram must
// leave alone; the count of datagrams not allowed comes first.
std::vector<std::uint64_t> AllCounters(const relay::RelayCounters& c) {
  std::vector<std::uint64_t> all = {
      c.notAllowed.Value(),     c.queries.Value(),       c.hits.Value(),
      c.forwarded.Value(),      c.answered.Value(),      c.joined.Value(),
      c.timedOut.Value(),       c.tableFull.Value(),     c.unmatched.Value(),
      c.oversized.Value(),      c.answerFlagged.Value(), c.sendFailed.Value(),
      c.handlingFailed.Value(), c.expired.Value(),       c.staleServed.Value(),
      c.rateLimited.Value(),    c.clientFull.Value(),    c.receiveFailed.Value(),
      c.wakeFailed.Value(),     c.evicted.Value()};
  for (const relay::UpstreamCounters& u : c.upstreams) {
    all.insert(all.end(),
               {u.queries.Value(), u.answers.Value(), u.timeouts.Value(), u.failures.Value()});
  }
  return all;
}
constexpr std::size_t kRateLimitedAt = 15;

// What the model put into an answer besides the query it answers.
struct Built {
  bool own = false;                 // its records are the model's, as it built them
  std::vector<std::size_t> ttlAt;   // where the TTL of each record but OPT lies
  std::vector<std::uint32_t> ttls;  // those TTLs
  std::size_t answers = 0;          // records in the answer section
  bool soa = false;                 // an SOA record in the authority section
  std::uint32_t soaMinimum = 0;
  std::size_t extendedRcodeAt = 0;  // where the OPT record's extended RCODE lies; 0: no OPT
};

// An answer the model holds cached: by the rules of the run, when it came and how long it lives.
struct Kept {
  std::string key;
  Bytes answer;
  std::int64_t cachedAt = 0;  // milliseconds on the handler's clock
  std::uint32_t lifetime = 0;
  Built built;
  bool replaced = false;  // a newer answer of its key came: it is no longer found nor counted
};

// A TTL as the relay reads it: one with its top bit set means 0 (RFC 2181 §8).
std::uint32_t TtlValue(std::uint32_t ttl) { return (ttl & 0x80000000u) ? 0 : ttl; }

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void Put32(Bytes& b, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::int64_t Milliseconds(Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

struct Flight {
  relay::UpstreamRoute route;
  Bytes forwarded;  // as the upstream got it
  std::string key;  // empty for a query that is not plain
  std::string question;
  std::uint16_t udpPayloadSize = 0;  // the client's; others join only with the same
  std::size_t waiting = 0;
  bool done = false;
  // Its truncated answer is being asked for over TCP: its route is free, and the truncated
  // answer is what its clients get unless the exchange brings a whole one.
  bool awaitingTcp = false;
  Bytes truncated;
  Built truncatedBuilt;
};

// A TCP exchange the handler asked for: its ticket, the flight and the query it asked with.
struct TcpExchange {
  std::uint64_t ticket = 0;
  std::size_t flight = 0;
  Bytes query;
  bool live = true;  // its end has not come, nor was it given up
};

Bytes WithId(Bytes datagram, std::span<const std::uint8_t> id) {
  std::copy_n(id.begin(), std::min(id.size(), datagram.size()), datagram.begin());
  return datagram;
}

// `answer` with the name of its question spelled as `name` (the same name but for case).
Bytes WithName(Bytes answer, const Bytes& name) {
  FUZZ_CHECK(answer.size() >= 12 + name.size());
  std::copy(name.begin(), name.end(), answer.begin() + 12);
  return answer;
}

class Run {
 public:
  Run(Rig& rig, fuzzsupport::InputReader& in) : rig_(rig), in_(in) {
    {
      relay::AnswerCache::Locked cache = rig_.cache.Lock();
      const std::uint8_t first = in_.Byte();
      tcp_ = (first & kTcpBit) != 0;
      maxEntries_ = static_cast<std::int32_t>((first & ~kTcpBit) % 6);
      cache.SetMaxEntries(maxEntries_);
    }
    rig_.asker.refuse = false;
    rig_.asker.asked.clear();
    // Short caps and stale windows, so that a run of a few clock steps crosses them.
    const std::uint8_t rules = in_.Byte();
    rules_.expireByTtl = (rules & 0x80) == 0;
    rules_.maxTtl = (rules & 0x04) ? 2 : 86400;
    rules_.maxNegativeTtl = (rules & 0x08) ? 1 : 3600;
    constexpr std::uint32_t kStaleWindows[] = {0, 0, 2, 30};
    rules_.serveStaleSeconds = kStaleWindows[rules & 0x03];
    // No access rules unless the input asks.
    relay::ClientRules access;
    if (rules & 0x40) {
      access_ = true;
      const std::uint8_t networks = in_.Byte();
      const std::uint8_t limits = in_.Byte();
      std::string text;
      allowed_ = 0;
      for (std::size_t n = 0; n < std::size(kNetworks); ++n) {
        if ((networks & (1u << n)) == 0) continue;
        if (!text.empty()) text += (limits & 0x10) ? " " : ", ";
        text += kNetworks[n].text;
        allowed_ |= kNetworks[n].senders;
      }
      if (networks == 0) allowed_ = (1u << kSenderCount) - 1;
      std::string bad;
      const auto list = relay::AllowList::Read(text, bad);
      FUZZ_CHECK(list.has_value());
      access.allowFrom = *list;
      share_ = kShares[limits & 0x03];
      rate_ = kRates[(limits >> 2) & 0x03];
      access.maxPendingPerClient = share_;
      access.maxQueriesPerSecondPerClient = rate_;
    }
    rig_.handler.emplace(
        rig_.cache, rig_.log, rig_.output,
        relay::HandlerSettings{
            .lifetimes = rules_, .clientRules = access, .tcpAsker = tcp_ ? &rig_.asker : nullptr},
        relay::RandomNumbers({7, 11}), kTables);
    upstreamFrom_ = rig_.output.UpstreamEndpoint();
    const relay::RelayCounters& c = rig_.handler->Counters();
    before_ = {c.queries.Value(),     c.hits.Value(),       c.answered.Value(),
               c.timedOut.Value(),    c.tableFull.Value(),  c.staleServed.Value(),
               c.expired.Value(),     c.clientFull.Value(), c.notAllowed.Value(),
               c.rateLimited.Value(), c.tcpRetries.Value(), c.tcpAnswered.Value(),
               c.tcpFailed.Value()};
    FUZZ_CHECK(rig_.handler->TcpRetriesInFlight() == 0);
  }

  void Step() {
    // The TCP steps only where the run has TCP retries, so that the other runs read as before.
    switch (in_.Below(tcp_ ? 11 : 8)) {
      case 0:
      case 1: {
        const auto bytes = in_.SizedBytes(kLongestQuery);
        Query(Bytes(bytes.begin(), bytes.end()));
        break;
      }
      case 8:
        EndTcp();
        break;
      case 9:
        EndUnknownTcp();
        break;
      case 10:
        rig_.asker.refuse = in_.Flag();
        break;
      case 2:
        QueryAgain();
        break;
      case 3:
        AnswerFlight(false);
        break;
      case 4:
        AnswerFlight(true);
        break;
      case 5:
        Junk();
        break;
      case 6:
        now_ += milliseconds(in_.Word() % 1500);
        rig_.handler->CompleteDue(now_);
        ExpectTimeOuts([&](const Client& c) { return c.deadline <= now_; }, true);
        break;
      default:
        Query(BuildQuery());
        break;
    }
    CheckPending();
  }

  void Finish() {
    rig_.handler->CompleteAll();
    ExpectTimeOuts([](const Client&) { return true; }, false);
    FUZZ_CHECK(clients_.empty());
    FUZZ_CHECK(rig_.handler->PendingCount() == 0);
    Time ignored;
    FUZZ_CHECK(!rig_.handler->NextDeadline(ignored));
    FUZZ_CHECK(rig_.output.TakeUpstream().empty() && rig_.output.TakeAnswers().empty());
    FUZZ_CHECK(rig_.output.BadSockets() == 0);
    // As at a stop: the exchanges still under way are given up, each one failed.
    rig_.handler->AbandonTcpRetries();
    for (TcpExchange& exchange : tcpExchanges_) {
      if (!exchange.live) continue;
      exchange.live = false;
      ++tcpFailed_;
    }
    tcpLive_ = 0;
    CheckTcpCounts();
    FUZZ_CHECK(tcpRetries_ == tcpAnswered_ + tcpFailed_);
    // Every query taken ended in exactly one datagram, counted one way.
    const Counts n = Since();
    // The table never fills in these runs (kMostWaiting), so no place is ever taken from one
    // client for another.
    FUZZ_CHECK(rig_.handler->Counters().evicted.Value() == 0);
    FUZZ_CHECK(n.queries ==
               n.hits + n.answered + n.timedOut + n.tableFull + n.staleServed + n.clientFull);
    for (const std::size_t waiting : tally_) FUZZ_CHECK(waiting == 0);
  }

 private:
  // A well-formed query from a few input bytes: small names, letters in either case, the flags
  // and the EDNS shapes that make keys differ.
  Bytes BuildQuery() {
    const std::uint16_t id = in_.Word();
    const std::uint8_t shape = in_.Byte();
    Bytes q{static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(shape & 0x01),
            static_cast<std::uint8_t>(shape & 0x10),
            0,
            1,
            0,
            0,
            0,
            0,
            0,
            0};
    for (std::size_t labels = in_.Below(3) + 1; labels > 0; --labels) {
      const std::size_t length = in_.Below(3) + 1;
      q.push_back(static_cast<std::uint8_t>(length));
      for (std::size_t i = 0; i < length; ++i)
        q.push_back(static_cast<std::uint8_t>("aAbB."[in_.Below(5)]));
    }
    q.insert(q.end(), {0, 0, static_cast<std::uint8_t>((shape & 0x02) ? 28 : 1), 0, 1});
    if (shape & 0x04) {
      q.insert(q.end(),
               {0, 0, 41, 0x10, 0, 0, 0, static_cast<std::uint8_t>(shape & 0x80), 0, 0, 0});
      q[11] = 1;
    }
    return q;
  }

  void QueryAgain() {
    if (history_.empty()) return;
    Bytes q = history_[in_.Word() % history_.size()];
    const std::uint16_t id = in_.Word();
    if (q.size() >= 2) {
      q[0] = static_cast<std::uint8_t>(id >> 8);
      q[1] = static_cast<std::uint8_t>(id);
    }
    Query(std::move(q));
  }

  void Query(Bytes d) {
    const std::size_t sender = access_ ? in_.Below(kSenderCount) : kNoSender;
    if (clients_.size() >= kMostWaiting) return;
    if (history_.size() < 64) history_.push_back(d);
    const std::size_t linesBefore = rig_.log.lines;
    const std::vector<std::uint64_t> countersBefore = AllCounters(rig_.handler->Counters());
    rig_.handler->QueryArrived(d, SourceOf(sender), now_);

    const auto forwarded = rig_.output.TakeUpstream();
    const std::size_t source = sender == kNoSender ? kUnnamedClient : kSenders[sender].client;
    const bool allowed = sender == kNoSender || (allowed_ & (1u << sender)) != 0;
    if (!allowed || relay::HasAnswerFlag(d)) {
      // A sender outside the list is not heard, and an answer where queries arrive is nobody's
      // query.
      FUZZ_CHECK(forwarded.empty() && rig_.output.TakeAnswers().empty());
      FUZZ_CHECK(rig_.log.lines == linesBefore);
      if (!allowed) {
        std::vector<std::uint64_t> expected = countersBefore;
        ++expected[0];
        FUZZ_CHECK(AllCounters(rig_.handler->Counters()) == expected);
        ++notAllowed_;
      }
      return;
    }
    if (rate_ != 0 && !Admit(source)) {
      // Past its client's rate: dropped unseen too.
      FUZZ_CHECK(forwarded.empty() && rig_.output.TakeAnswers().empty());
      FUZZ_CHECK(rig_.log.lines == linesBefore);
      std::vector<std::uint64_t> expected = countersBefore;
      ++expected[kRateLimitedAt];
      FUZZ_CHECK(AllCounters(rig_.handler->Counters()) == expected);
      ++rateLimited_;
      return;
    }
    FUZZ_CHECK(rig_.log.lines == linesBefore + 1);
    std::string nameBuffer, keyBuffer;
    const relay::QuestionView view = relay::ReadQuery(d, nameBuffer, keyBuffer);
    const std::string name(view.name);
    const std::string key(view.cacheKey);
    const bool plain = view.Plain();
    // No name's text holds a space, so no miss line can read as "Cache Hit ...".
    FUZZ_CHECK(name.find(' ') == std::string::npos);
    const Bytes id(d.begin(),
                   d.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(d.size(), 2)));
    const Bytes spelled =
        plain ? Bytes(d.begin() + 12, d.begin() + static_cast<std::ptrdiff_t>(view.nameEnd))
              : Bytes();

    if (plain) {
      // A hit only with an answer that fits the asker's buffer and still lives, in the asker's
      // spelling, with the TTLs it has left; one past its lifetime is asked for again.
      const Kept* cached = CachedAnswer(key);
      if (cached != nullptr && Servable(*cached, view.udpPayloadSize)) {
        const relay::AnswerAge age = AgeOf(*cached);
        if (age.state == relay::AnswerAge::State::kFresh) {
          const auto answers = rig_.output.TakeAnswers();
          FUZZ_CHECK(forwarded.empty() && answers.size() == 1);
          FUZZ_CHECK(answers[0] == WithName(WithId(Served(*cached, age), id), spelled));
          FUZZ_CHECK(rig_.log.last == "Cache Hit " + name);
          return;
        }
        ++expired_;
      }
    }
    FUZZ_CHECK(rig_.log.last == name);
    bool joinable = plain;
    if (plain) {
      if (const auto at = byKey_.find(key); at != byKey_.end()) {
        if (flights_[at->second].udpPayloadSize == view.udpPayloadSize) {
          FUZZ_CHECK(forwarded.empty());
          if (ShareFull(source)) return;
          // The same question in flight for the same buffer: this client waits for its answer.
          FUZZ_CHECK(rig_.output.TakeAnswers().empty());
          clients_.push_back(
              {id, now_ + relay::kAnswerTimeout, at->second, spelled, false, source});
          Hold(source);
          ++flights_[at->second].waiting;
          return;
        }
        joinable = false;
      }
    }
    if (forwarded.empty() && ShareFull(source)) return;
    if (forwarded.empty()) {
      // No route free: only a datagram too short for an ID has so few that all may be taken.
      const auto answers = rig_.output.TakeAnswers();
      FUZZ_CHECK(d.size() < 2 && answers.size() == 1 && answers[0].empty());
      return;
    }
    FUZZ_CHECK(forwarded.size() == 1 && rig_.output.TakeAnswers().empty());
    const Bytes& sent = forwarded[0].bytes;
    FUZZ_CHECK(sent.size() == d.size());
    FUZZ_CHECK(std::equal(sent.begin() + static_cast<std::ptrdiff_t>(id.size()), sent.end(),
                          d.begin() + static_cast<std::ptrdiff_t>(id.size())));
    FUZZ_CHECK(forwarded[0].socket < kPoolSockets);
    Flight flight;
    flight.route = relay::RouteOf(static_cast<std::uint32_t>(forwarded[0].socket), sent);
    for (const auto& [serial, other] : flights_)
      FUZZ_CHECK(other.done || other.awaitingTcp || !(other.route == flight.route));
    flight.forwarded = sent;
    flight.key = plain ? key : std::string();
    relay::BuildQuestionKey(sent, flight.question);
    flight.udpPayloadSize = view.udpPayloadSize;
    flight.waiting = 1;
    const std::size_t serial = ++serial_;
    flights_[serial] = flight;
    if (joinable) byKey_[key] = serial;
    clients_.push_back({id, now_ + relay::kAnswerTimeout, serial, spelled, true, source});
    Hold(source);
  }

  platform::Endpoint SourceOf(std::size_t sender) const {
    if (sender == kNoSender) return {};
    const auto address = platform::ParseIpAddress(kSenders[sender].address);
    FUZZ_CHECK(address.has_value());
    return {*address, static_cast<std::uint16_t>(40000 + sender)};
  }

  // Whether `source`'s share of waiting places is full, as the model tallies them; when it is,
  // the miss must have had the empty datagram at once.
  bool ShareFull(std::size_t source) {
    if (share_ == 0 || tally_[source] < share_) return false;
    const auto answers = rig_.output.TakeAnswers();
    FUZZ_CHECK(answers.size() == 1 && answers[0].empty());
    ++clientFull_;
    return true;
  }
  void Hold(std::size_t source) {
    ++tally_[source];
    FUZZ_CHECK(share_ == 0 || tally_[source] <= share_);
  }
  void Release(const Client& c) {
    FUZZ_CHECK(tally_[c.source] > 0);
    --tally_[c.source];
  }

  // Whether the model's bucket of `source` has a query's worth now, which it then spends.
  bool Admit(std::size_t source) {
    constexpr std::int64_t kQuery = 1000000;
    const std::int64_t full = std::int64_t{rate_} * kQuery;
    Bucket& b = buckets_[source];
    if (!b.seen) {
      b = {true, full, now_};
    } else {
      const std::int64_t micros =
          std::chrono::duration_cast<std::chrono::microseconds>(now_ - b.at).count();
      b.microTokens = std::min(full, b.microTokens + micros * rate_);
      b.at = now_;
    }
    if (b.microTokens < kQuery) return false;
    b.microTokens -= kQuery;
    return true;
  }

  // An answer made from a forwarded query (maybe one already answered or expired), with records
  // of the input's or none, as an upstream would send it or altered.
  void AnswerFlight(bool records) {
    if (flights_.empty()) return;
    auto at = flights_.begin();
    std::advance(at, in_.Word() % flights_.size());
    const Flight& flight = at->second;
    Bytes answer = flight.forwarded;
    Built built;
    if (records && !flight.key.empty()) built = AddRecords(answer);
    const std::uint8_t how = in_.Byte();
    if (answer.size() > 3) {
      if ((how & 0x01) == 0) answer[2] |= 0x80;  // QR
      if (how & 0x02) answer[2] |= 0x02;         // TC
      if (how & 0x04) answer[3] = static_cast<std::uint8_t>((answer[3] & 0xF0) | in_.Below(16));
    }
    if (how & 0x08) {
      const auto more =
          in_.SizedBytes(kLongestUpstream - std::min(kLongestUpstream, answer.size()));
      answer.insert(answer.end(), more.begin(), more.end());
    }
    if ((how & 0x10) && !answer.empty()) {
      const std::size_t position = in_.Word() % answer.size();
      answer[position] ^= in_.Byte();
      built.own = false;
    }
    if (how & 0x20) {
      answer.resize(in_.Word() % (answer.size() + 1));
      built.own = false;
    }
    std::uint32_t socket = flight.route.socket;
    if (how & 0x40) socket = static_cast<std::uint32_t>(in_.Below(kPoolSockets));
    Upstream(socket, answer, (how & 0x80) ? OtherSource() : upstreamFrom_, built);
  }

  // Puts records after the question of `answer`, a plain query: address records in the answer
  // section, an SOA and a name-server record in the authority section, an address record in the
  // additional section, as a shape byte picks them, each with a TTL of the input's.
  Built AddRecords(Bytes& answer) {
    const std::uint8_t shape = in_.Byte();
    std::size_t questionEnd = 12;
    while (answer[questionEnd] != 0) questionEnd += answer[questionEnd] + 1u;
    questionEnd += 5;
    const Bytes questionName = {0xC0, 0x0C};
    const Bytes nsName = {2, 'n', 's', 0xC0, 0x0C};
    Built built;
    built.own = true;
    Bytes records;
    auto add = [&](const Bytes& owner, std::uint16_t type, std::uint32_t ttl, const Bytes& data) {
      records.insert(records.end(), owner.begin(), owner.end());
      records.insert(
          records.end(),
          {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 0,
           static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())});
      const std::size_t ttlAt = questionEnd + records.size() - 6;
      Put32(records, records.size() - 6, ttl);
      records.insert(records.end(), data.begin(), data.end());
      built.ttlAt.push_back(ttlAt);
      built.ttls.push_back(ttl);
    };
    built.answers = shape & 0x03;
    for (std::size_t i = 0; i < built.answers; ++i)
      add(questionName, 1, Ttl(), {192, 0, 2, static_cast<std::uint8_t>(i)});
    std::uint8_t authority = 0;
    if (shape & 0x04) {
      built.soa = true;
      built.soaMinimum = Ttl();
      Bytes data = nsName;
      data.insert(data.end(), {0xC0, 0x0C});
      data.resize(data.size() + 20);
      Put32(data, data.size() - 4, built.soaMinimum);
      add(questionName, 6, Ttl(), data);
      ++authority;
    }
    if (shape & 0x08) {
      add(questionName, 2, Ttl(), nsName);
      ++authority;
    }
    const bool hadOpt = answer[11] == 1;
    if (shape & 0x10) {
      add(nsName, 1, Ttl(), {192, 0, 2, 53});
      ++answer[11];
    }
    answer[7] = static_cast<std::uint8_t>(built.answers);
    answer[9] = authority;
    answer.insert(answer.begin() + static_cast<std::ptrdiff_t>(questionEnd), records.begin(),
                  records.end());
    // A plain query's one additional record is its OPT, right after its question.
    if (hadOpt) built.extendedRcodeAt = questionEnd + records.size() + 5;
    return built;
  }

  // A TTL for a record the model builds: short ones that a few clock steps outlive, 0, one with
  // its top bit set, and long ones that the caps cut.
  std::uint32_t Ttl() {
    constexpr std::uint32_t kTtls[] = {0, 1, 2, 3, 5, 60, 0x80000005u, 100000};
    return kTtls[in_.Below(8)];
  }

  void Junk() {
    const auto socket = static_cast<std::uint32_t>(in_.Below(kPoolSockets));
    const bool fromUpstream = in_.Flag();
    const auto bytes = in_.SizedBytes(kLongestUpstream);
    Upstream(socket, Bytes(bytes.begin(), bytes.end()),
             fromUpstream ? upstreamFrom_ : OtherSource());
  }

  platform::Endpoint OtherSource() {
    switch (in_.Below(4)) {
      case 0:
        return {kLoopback, static_cast<std::uint16_t>(upstreamFrom_.port + 1)};
      case 1:
        return {platform::IpAddress::Ipv4(kLoopback.Ipv4Bits() + 1), upstreamFrom_.port};
      case 2:  // the other family's loopback, on the upstream's own port
        return {platform::IpAddress::Ipv6Loopback(), upstreamFrom_.port};
      default:
        return {};
    }
  }

  void Upstream(std::uint32_t socket, const Bytes& data, const platform::Endpoint& from,
                const Built& built = {}) {
    rig_.handler->UpstreamRead(socket, data, from, now_);
    FUZZ_CHECK(rig_.output.TakeUpstream().empty());

    const relay::UpstreamRoute route = relay::RouteOf(socket, data);
    std::string question;
    relay::BuildQuestionKey(data, question);
    auto match = flights_.end();
    // A flight waiting for TCP has no route any more: another may have taken it.
    for (auto it = flights_.begin(); it != flights_.end(); ++it) {
      if (!it->second.done && !it->second.awaitingTcp && it->second.route == route) match = it;
    }
    // Only a datagram with QR set can be an answer.
    const bool completes = match != flights_.end() && from == upstreamFrom_ &&
                           question == match->second.question && relay::HasAnswerFlag(data);
    const std::size_t askedBefore = rig_.asker.asked.size();
    if (!completes) {
      FUZZ_CHECK(rig_.output.TakeAnswers().empty());
      FUZZ_CHECK(rig_.asker.asked.size() == askedBefore);
      return;
    }
    const bool failed = ServerFailure(data, built);
    const bool truncated = !failed && data.size() >= 12 && (data[2] & 0x02) != 0;
    if (truncated && AskedOverTcp(match, data, built)) return;
    FUZZ_CHECK(rig_.asker.asked.size() == askedBefore);
    Complete(match, data, built, failed);
  }

  // A truncated answer that completes `match`: whether it went to the asker, as it must when
  // the run has TCP retries and nothing stands in the way; then nothing is relayed yet.
  bool AskedOverTcp(std::map<std::size_t, Flight>::iterator match, const Bytes& data,
                    const Built& built) {
    Flight& flight = match->second;
    const Client* first = nullptr;
    for (const Client& c : clients_) {
      if (c.exchange == match->first) {
        first = &c;
        break;
      }
    }
    FUZZ_CHECK(first != nullptr);
    const bool asks = tcp_ && !rig_.asker.refuse && tcpLive_ < relay::kMaxTcpRetries &&
                      flight.forwarded.size() >= 12 && now_ < first->deadline;
    // The asker saw the question even when it refused it, but kept only what it took.
    if (!asks) return false;
    FUZZ_CHECK(rig_.asker.asked.size() == 1);
    const TcpAsked asked = std::move(rig_.asker.asked.back());
    rig_.asker.asked.clear();
    FUZZ_CHECK(rig_.output.TakeAnswers().empty());
    FUZZ_CHECK(asked.ticket != 0);
    for (const TcpExchange& exchange : tcpExchanges_)
      FUZZ_CHECK(!exchange.live || exchange.ticket != asked.ticket);
    FUZZ_CHECK(asked.upstream == upstreamFrom_);
    FUZZ_CHECK(asked.query.size() == flight.forwarded.size());
    FUZZ_CHECK(
        std::equal(asked.query.begin() + 2, asked.query.end(), flight.forwarded.begin() + 2));
    FUZZ_CHECK(asked.question == flight.question);
    FUZZ_CHECK(asked.deadline == first->deadline);
    flight.awaitingTcp = true;
    flight.truncated = data;
    flight.truncatedBuilt = built;
    ++tcpRetries_;
    ++tcpLive_;
    // Bounded: the oldest of those ended are forgotten, though their tickets are still tried.
    if (tcpExchanges_.size() >= 256) {
      const auto ended = std::find_if(tcpExchanges_.begin(), tcpExchanges_.end(),
                                      [](const TcpExchange& e) { return !e.live; });
      if (ended != tcpExchanges_.end()) tcpExchanges_.erase(ended);
    }
    tcpExchanges_.push_back({asked.ticket, match->first, asked.query, true});
    return true;
  }

  // The end of a TCP exchange the handler asked for, live or ended, with an answer the input
  // picks: none, whole (with records of the input's, a failure's RCODE, more bytes), one too
  // large to relay, one to another question, or the query itself, QR clear.
  void EndTcp() {
    if (tcpExchanges_.empty()) return;
    TcpExchange& exchange = tcpExchanges_[in_.Word() % tcpExchanges_.size()];
    const std::uint8_t how = in_.Byte();
    Bytes answer = exchange.query;
    Built built;
    const Flight& flight = flights_[exchange.flight];
    switch (how & 0x07) {
      case 0:
        answer.clear();
        break;
      case 1:  // the query itself
        break;
      case 2:  // another question: a byte of the name changed
        answer[2] |= 0x80;
        if (answer.size() > 13) answer[13] ^= static_cast<std::uint8_t>(in_.Byte() | 1);
        break;
      case 3:
        answer[2] |= 0x80;
        answer.resize(kTooLarge, 0);
        break;
      default:
        if (!flight.key.empty() && (how & 0x08)) built = AddRecords(answer);
        answer[2] |= 0x80;
        if (how & 0x10) answer[3] = static_cast<std::uint8_t>((answer[3] & 0xF0) | in_.Below(16));
        if (how & 0x20) {
          // Past any asker's buffer, as answers over TCP are.
          answer.resize(answer.size() + in_.Word() % 5000, 0x2A);
        }
        break;
    }
    rig_.handler->TcpExchangeEnded(exchange.ticket, answer, now_);
    FUZZ_CHECK(rig_.output.TakeUpstream().empty());
    if (!exchange.live) {
      FUZZ_CHECK(rig_.output.TakeAnswers().empty());  // ended already: nothing happens
      CheckTcpCounts();
      return;
    }
    exchange.live = false;
    --tcpLive_;
    const auto match = flights_.find(exchange.flight);
    FUZZ_CHECK(match != flights_.end());
    if (match->second.done || !match->second.awaitingTcp) {
      // Its clients were answered meanwhile, at their deadlines.
      FUZZ_CHECK(rig_.output.TakeAnswers().empty());
      ++tcpFailed_;
      return;
    }
    match->second.awaitingTcp = false;
    std::string question;
    relay::BuildQuestionKey(answer, question);
    const bool whole = !answer.empty() && answer.size() <= relay::kLargestRelayedAnswer &&
                       relay::HasAnswerFlag(answer) && question == match->second.question;
    if (whole) {
      ++tcpAnswered_;
      Complete(match, answer, built, ServerFailure(answer, built));
      return;
    }
    ++tcpFailed_;
    const Bytes truncated = match->second.truncated;
    Complete(match, truncated, match->second.truncatedBuilt, false);
  }

  // An end under a ticket the handler never gave, or 0: nothing happens.
  void EndUnknownTcp() {
    std::uint64_t ticket = 0;
    if (in_.Flag()) {
      for (const TcpExchange& exchange : tcpExchanges_) ticket = std::max(ticket, exchange.ticket);
      ticket += 1 + in_.Word();
    }
    for (const TcpExchange& exchange : tcpExchanges_) {
      if (exchange.ticket == ticket) return;  // given after all
    }
    const Bytes answer = in_.Flag() ? Bytes{} : history_.empty() ? Bytes{0} : history_.back();
    rig_.handler->TcpExchangeEnded(ticket, answer, now_);
    FUZZ_CHECK(rig_.output.TakeUpstream().empty() && rig_.output.TakeAnswers().empty());
    CheckTcpCounts();
  }

  // Every client of `match` gets `data`, an answer that completes it (a failure's when
  // `failed`), and it is cached where the rules let it.
  void Complete(std::map<std::size_t, Flight>::iterator match, const Bytes& data,
                const Built& built, bool failed) {
    Flight& flight = match->second;
    const bool plain = !flight.key.empty();
    // A failing upstream, where a kept answer may stand in: every client gets that instead.
    if (plain && ServesStale() && failed) {
      if (const auto standIn = StandIn(flight.key, flight.udpPayloadSize)) {
        std::vector<Bytes> expected;
        std::erase_if(clients_, [&](const Client& c) {
          if (c.exchange != match->first) return false;
          expected.push_back(WithName(WithId(*standIn, c.id), c.name));
          Release(c);
          return true;
        });
        staleServed_ += expected.size();
        FUZZ_CHECK(rig_.output.TakeAnswers() == expected);
        End(match->first);
        return;
      }
    }
    // A plain exchange's answer goes to each client in its own spelling; the upstream's cookie
    // only to the one that asked, and never into the cache.
    Bytes shared = data;
    relay::AnswerView view;
    if (plain) {
      std::string answerQuestion;
      view = relay::ReadAnswer(data, relay::ReadQuestionKey(data, answerQuestion).end);
      relay::CopyWithoutCookie(data, view, shared);
    }
    std::vector<Bytes> expected;
    std::erase_if(clients_, [&](const Client& c) {
      if (c.exchange != match->first) return false;
      const Bytes& base = c.asked ? data : shared;
      expected.push_back(plain ? WithName(WithId(base, c.id), c.name) : WithId(base, c.id));
      Release(c);
      return true;
    });
    const auto answers = rig_.output.TakeAnswers();
    FUZZ_CHECK(answers.size() == expected.size());
    for (std::size_t i = 0; i < answers.size(); ++i) FUZZ_CHECK(answers[i] == expected[i]);
    if (plain && view.cacheable) {
      const std::uint32_t lifetime = LifetimeOf(data, built);
      if (lifetime != 0) Cache(flight.key, shared, lifetime, built);
    }
    End(match->first);
  }

  // The clients that `due` picks have waited in vain: each gets an empty datagram, or where
  // `standIns` allows and serve-stale is on, the kept answer of its question while it may stand
  // in.
  template <typename Due>
  void ExpectTimeOuts(Due&& due, bool standIns) {
    std::vector<Bytes> expected;
    while (!clients_.empty() && due(clients_.front())) {
      const Client c = clients_.front();
      clients_.pop_front();
      Release(c);
      const Flight& flight = flights_[c.exchange];
      std::optional<Bytes> standIn;
      if (standIns && ServesStale() && !flight.key.empty())
        standIn = StandIn(flight.key, flight.udpPayloadSize);
      if (standIns && flight.awaitingTcp) {
        // At its deadline, with the TCP exchange not ended: the truncated answer, as it goes to
        // any client (in its own spelling, the cookie only to the asker).
        Bytes base = flight.truncated;
        if (!flight.key.empty() && !c.asked) {
          std::string answerQuestion;
          const relay::AnswerView view = relay::ReadAnswer(
              flight.truncated, relay::ReadQuestionKey(flight.truncated, answerQuestion).end);
          relay::CopyWithoutCookie(flight.truncated, view, base);
        }
        expected.push_back(flight.key.empty() ? WithId(base, c.id)
                                              : WithName(WithId(base, c.id), c.name));
      } else if (standIn) {
        expected.push_back(WithName(WithId(*standIn, c.id), c.name));
        ++staleServed_;
      } else {
        expected.emplace_back();
      }
      if (--flights_[c.exchange].waiting == 0) End(c.exchange);
    }
    auto answers = rig_.output.TakeAnswers();
    // Among clients whose deadlines fall at once, the order is the relay's to choose.
    std::sort(answers.begin(), answers.end(), BySizeThenBytes);
    std::sort(expected.begin(), expected.end(), BySizeThenBytes);
    FUZZ_CHECK(answers == expected);
    FUZZ_CHECK(rig_.output.TakeUpstream().empty());
  }

  // Whether a kept answer may go to a client whose UDP payload size is `udpPayloadSize`: with TCP
  // retries, whatever its size, since that client would have had it over TCP all the same.
  bool Servable(const Kept& kept, std::uint16_t udpPayloadSize) const {
    return tcp_ || kept.answer.size() <= udpPayloadSize;
  }

  // The TCP counters since the run began, as the model counts them.
  void CheckTcpCounts() const {
    const relay::RelayCounters& c = rig_.handler->Counters();
    FUZZ_CHECK(c.tcpRetries.Value() - before_.tcpRetries == tcpRetries_);
    FUZZ_CHECK(c.tcpAnswered.Value() - before_.tcpAnswered == tcpAnswered_);
    FUZZ_CHECK(c.tcpFailed.Value() - before_.tcpFailed == tcpFailed_);
    FUZZ_CHECK(rig_.handler->TcpRetriesInFlight() == tcpLive_);
    FUZZ_CHECK(tcpRetries_ == tcpAnswered_ + tcpFailed_ + tcpLive_);
  }

  // Kept answers stand in only where answers expire.
  bool ServesStale() const { return rules_.expireByTtl && rules_.serveStaleSeconds > 0; }

  // An order for datagrams; not the vector's own, whose inlined compare GCC 12 at -O3 takes
  // for an overread.
  static bool BySizeThenBytes(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
  }

  void End(std::size_t serial) {
    Flight& flight = flights_[serial];
    flight.done = true;
    flight.waiting = 0;
    if (!flight.key.empty()) byKey_.erase(flight.key);
  }

  // The model of the cache: oldest first, the newest of a key found, trimmed to the limit; an
  // entry past its lifetime stays until the limit pushes it out, and one a newer answer of its
  // key replaced gives up its place in the count at once but stays in storage, which holds
  // twice the limit at most, until the trimming reaches it.
  const Kept* CachedAnswer(const std::string& key) const {
    for (auto it = cached_.rbegin(); it != cached_.rend(); ++it) {
      if (it->key == key) return &*it;
    }
    return nullptr;
  }
  void Cache(const std::string& key, const Bytes& answer, std::uint32_t lifetime,
             const Built& built) {
    for (Kept& kept : cached_) {
      if (kept.key != key || kept.replaced) continue;
      kept.replaced = true;
      --live_;
    }
    cached_.push_back({key, answer, Milliseconds(now_), lifetime, built});
    ++live_;
    const auto over = [&] {
      return live_ == 0 || static_cast<std::int64_t>(live_) > maxEntries_ ||
             static_cast<std::int64_t>(cached_.size()) > 2 * std::int64_t{maxEntries_};
    };
    while (!cached_.empty() && over()) {
      if (!cached_.front().replaced) --live_;
      cached_.pop_front();
    }
    FUZZ_CHECK(rig_.cache.Lock().Count() == live_);
  }

  // How long an answer the relay may keep lives: read on the model's own from the records it
  // built, and then the relay must read the same; else by the relay's walk.
  std::uint32_t LifetimeOf(const Bytes& data, const Built& built) const {
    const std::uint32_t relays = relay::LifetimeOf(relay::ReadRecordTimes(data), rules_);
    if (!built.own) return relays;
    std::uint32_t lifetime = relay::kForever;
    if (rules_.expireByTtl) {
      const unsigned rcode = Rcode(data, built);
      std::uint32_t smallest = UINT32_MAX;
      for (const std::uint32_t ttl : built.ttls) smallest = std::min(smallest, TtlValue(ttl));
      const bool negative =
          rcode == relay::kRcodeNameError || (rcode == relay::kRcodeNoError && built.answers == 0);
      if (!negative) {
        lifetime = std::min(smallest, rules_.maxTtl);
      } else {
        // The SOA's MINIMUM is the negative answer's TTL, read as a TTL is.
        lifetime =
            built.soa ? std::min({smallest, TtlValue(built.soaMinimum), rules_.maxNegativeTtl}) : 0;
      }
    }
    FUZZ_CHECK(lifetime == relays);
    return lifetime;
  }

  // The twelve-bit RCODE of an answer the model built, the OPT record's extended bits included.
  static unsigned Rcode(const Bytes& data, const Built& built) {
    unsigned rcode = data[3] & 0x0Fu;
    if (built.extendedRcodeAt != 0) rcode |= unsigned{data[built.extendedRcodeAt]} << 4;
    return rcode;
  }

  // Whether an upstream's answer says that it failed: SERVFAIL or REFUSED.
  static bool ServerFailure(const Bytes& data, const Built& built) {
    unsigned rcode = 0;
    if (built.own) {
      rcode = Rcode(data, built);
    } else {
      if (data.size() < 12) return false;
      const relay::RecordTimes times = relay::ReadRecordTimes(data);
      rcode = times.walked ? times.rcode : data[3] & 0x0Fu;
    }
    return rcode == relay::kRcodeServerFailure || rcode == relay::kRcodeRefused;
  }

  // The age of a kept answer now: fresh within its lifetime, then stale for the stale window.
  relay::AnswerAge AgeOf(const Kept& kept) const {
    relay::AnswerAge age;
    if (kept.lifetime == relay::kForever) {
      age.state = relay::AnswerAge::State::kFresh;
      return age;
    }
    const std::int64_t since = std::max<std::int64_t>(Milliseconds(now_) - kept.cachedAt, 0);
    const std::int64_t lifetime = std::int64_t{kept.lifetime} * 1000;
    age.aged = true;
    age.elapsed = static_cast<std::uint32_t>(std::min<std::int64_t>(since / 1000, kept.lifetime));
    if (since < lifetime) {
      age.state = relay::AnswerAge::State::kFresh;
      age.left = kept.lifetime - age.elapsed;
    } else if (since - lifetime < std::int64_t{rules_.serveStaleSeconds} * 1000) {
      age.state = relay::AnswerAge::State::kStale;
    }
    return age;
  }

  // A kept answer as it is served at `age`: fresh with each TTL less the seconds gone and never
  // above what is left of its lifetime, stale with every TTL 30; OPT untouched.
  static Bytes Served(const Kept& kept, const relay::AnswerAge& age) {
    Bytes out = kept.answer;
    const bool stale = age.state == relay::AnswerAge::State::kStale;
    if (!stale && !age.aged) return out;
    if (!kept.built.own) {
      FUZZ_CHECK(stale ? relay::SetTtls(out, relay::kStaleTtl)
                       : relay::AgeTtls(out, age.elapsed, age.left));
      return out;
    }
    for (const std::size_t at : kept.built.ttlAt) {
      const std::uint32_t ttl = TtlValue(Get32(out, at));
      Put32(out, at,
            stale ? relay::kStaleTtl : std::min(ttl - std::min(ttl, age.elapsed), age.left));
    }
    return out;
  }

  // What stands in for a failed upstream of the question `key` asked with `udpPayloadSize`: the
  // kept answer, fresh or stale, that fits; none when there is none or it is gone.
  std::optional<Bytes> StandIn(const std::string& key, std::uint16_t udpPayloadSize) const {
    const Kept* kept = CachedAnswer(key);
    if (kept == nullptr || !Servable(*kept, udpPayloadSize)) return std::nullopt;
    const relay::AnswerAge age = AgeOf(*kept);
    if (age.state == relay::AnswerAge::State::kGone) return std::nullopt;
    return Served(*kept, age);
  }

  // The counters that say where the queries went, since the run began.
  struct Counts {
    std::uint64_t queries, hits, answered, timedOut, tableFull, staleServed, expired, clientFull,
        notAllowed, rateLimited, tcpRetries, tcpAnswered, tcpFailed;
  };
  Counts Since() const {
    const relay::RelayCounters& c = rig_.handler->Counters();
    return {c.queries.Value() - before_.queries,       c.hits.Value() - before_.hits,
            c.answered.Value() - before_.answered,     c.timedOut.Value() - before_.timedOut,
            c.tableFull.Value() - before_.tableFull,   c.staleServed.Value() - before_.staleServed,
            c.expired.Value() - before_.expired,       c.clientFull.Value() - before_.clientFull,
            c.notAllowed.Value() - before_.notAllowed, c.rateLimited.Value() - before_.rateLimited,
            c.tcpRetries.Value() - before_.tcpRetries, c.tcpAnswered.Value() - before_.tcpAnswered,
            c.tcpFailed.Value() - before_.tcpFailed};
  }

  void CheckPending() {
    FUZZ_CHECK(rig_.handler->PendingCount() == clients_.size());
    FUZZ_CHECK(rig_.cache.Lock().Count() == live_);
    const Counts n = Since();
    FUZZ_CHECK(n.expired == expired_ && n.staleServed == staleServed_);
    FUZZ_CHECK(n.clientFull == clientFull_ && n.notAllowed == notAllowed_ &&
               n.rateLimited == rateLimited_);
    CheckTcpCounts();
    Time next;
    const bool any = rig_.handler->NextDeadline(next);
    FUZZ_CHECK(any == !clients_.empty());
    if (any) FUZZ_CHECK(next == clients_.front().deadline);
  }

  Rig& rig_;
  fuzzsupport::InputReader& in_;
  platform::Endpoint upstreamFrom_;
  std::int32_t maxEntries_ = 0;
  relay::LifetimeRules rules_;
  Counts before_{};
  std::uint64_t expired_ = 0;
  std::uint64_t staleServed_ = 0;
  // The access rules of the run, and what the model says they did.
  bool access_ = false;
  std::uint32_t allowed_ = (1u << kSenderCount) - 1;  // the senders the list takes
  std::uint32_t share_ = 0;
  std::uint32_t rate_ = 0;
  std::array<std::size_t, kClientCount> tally_{};  // each client's waiting places
  std::array<Bucket, kClientCount> buckets_{};
  std::uint64_t clientFull_ = 0;
  std::uint64_t notAllowed_ = 0;
  std::uint64_t rateLimited_ = 0;
  Time now_ = Time{} + std::chrono::hours(1);
  std::deque<Client> clients_;  // in order of arrival, which is deadline order
  std::map<std::size_t, Flight> flights_;
  std::map<std::string, std::size_t> byKey_;
  std::deque<Kept> cached_;
  std::size_t live_ = 0;  // the entries of cached_ not replaced
  std::vector<Bytes> history_;
  std::size_t serial_ = 0;
  // The TCP retries of the run, and what the model says became of them.
  bool tcp_ = false;
  std::vector<TcpExchange> tcpExchanges_;
  std::size_t tcpLive_ = 0;
  std::uint64_t tcpRetries_ = 0;
  std::uint64_t tcpAnswered_ = 0;
  std::uint64_t tcpFailed_ = 0;
};

// Several upstreams, each with kPoolSockets sockets at an address of its own.
struct FailoverRig {
  explicit FailoverRig(std::size_t count)
      : output(testsupport::RecordingOutput::UpstreamsApart(count, kPoolSockets), {kLoopback, 54}) {
  }

  testsupport::RecordingOutput output;
  relay::AnswerCache& cache = EmptyCache();
  CountingLog log;
  // Its settings are each run's own (FailoverRun makes it).
  std::optional<relay::DatagramHandler> handler;
  KeepingAsker asker;
};

class FailoverRun {
 public:
  FailoverRun(FailoverRig& rig, fuzzsupport::InputReader& in, std::size_t upstreams)
      : rig_(rig), in_(in), upstreams_(upstreams) {
    const std::uint8_t first = in_.Byte();
    tcp_ = (first & kTcpBit) != 0;
    rig_.cache.Lock().SetMaxEntries(static_cast<std::int32_t>((first & ~kTcpBit) % 6));
    const std::uint8_t rules = in_.Byte();
    relay::LifetimeRules lifetimes;
    lifetimes.expireByTtl = (rules & 0x80) == 0;
    lifetimes.maxTtl = (rules & 0x04) ? 2 : 86400;
    constexpr std::uint32_t kStaleWindows[] = {0, 0, 2, 30};
    lifetimes.serveStaleSeconds = kStaleWindows[rules & 0x03];
    rig_.handler.emplace(
        rig_.cache, rig_.log, rig_.output,
        relay::HandlerSettings{.lifetimes = lifetimes, .tcpAsker = tcp_ ? &rig_.asker : nullptr},
        relay::RandomNumbers({7, 11}), kTables);
  }

  void Step() {
    switch (in_.Below(tcp_ ? 10 : 8)) {
      case 0:
      case 1:
        Query(Built());
        break;
      case 8:
        EndTcp();
        break;
      case 9:
        if (in_.Flag()) {
          rig_.asker.refuse = in_.Flag();
        } else {
          // A ticket never given: nothing happens.
          const relay::RelayCounters& c = rig_.handler->Counters();
          const std::uint64_t ended = c.tcpAnswered.Value() + c.tcpFailed.Value();
          rig_.handler->TcpExchangeEnded(in_.Flag() ? 0 : ~std::uint64_t{0} - in_.Byte(), {}, now_);
          FUZZ_CHECK(c.tcpAnswered.Value() + c.tcpFailed.Value() == ended);
        }
        TakeSent();
        break;
      case 2: {
        const auto bytes = in_.SizedBytes(kLongestQuery);
        Query(Bytes(bytes.begin(), bytes.end()));
        break;
      }
      case 3:
      case 4:
        Answer();
        break;
      case 5: {
        const std::size_t socket = in_.Below(upstreams_ * kPoolSockets);
        const platform::Endpoint from = rig_.output.UpstreamEndpoint(in_.Below(upstreams_));
        const auto bytes = in_.SizedBytes(kLongestUpstream);
        rig_.handler->UpstreamRead(socket, bytes, from, now_);
        TakeSent();
        break;
      }
      case 6:
        now_ += milliseconds(in_.Word() % 1500);
        rig_.handler->CompleteDue(now_);
        TakeSent();
        break;
      default:  // a fine step: retry times are 50 to 400 ms
        now_ += milliseconds(in_.Byte() * 2);
        rig_.handler->CompleteDue(now_);
        TakeSent();
        break;
    }
    Check();
  }

  void Finish() {
    rig_.handler->CompleteAll();
    TakeSent();
    Check();
    rig_.handler->AbandonTcpRetries();
    FUZZ_CHECK(rig_.handler->TcpRetriesInFlight() == 0);
    {
      const relay::RelayCounters& c = rig_.handler->Counters();
      FUZZ_CHECK(c.tcpRetries.Value() == c.tcpAnswered.Value() + c.tcpFailed.Value());
      FUZZ_CHECK(c.tcpRetries.Value() == asked_.size());
    }
    FUZZ_CHECK(rig_.handler->PendingCount() == 0);
    Time ignored;
    FUZZ_CHECK(!rig_.handler->NextDeadline(ignored));
    FUZZ_CHECK(rig_.output.BadSockets() == 0);
    const relay::RelayCounters& c = rig_.handler->Counters();
    FUZZ_CHECK(c.queries.Value() == taken_);
    FUZZ_CHECK(c.queries.Value() == c.hits.Value() + c.answered.Value() + c.timedOut.Value() +
                                        c.tableFull.Value() + c.staleServed.Value() +
                                        c.clientFull.Value() + c.evicted.Value());
    FUZZ_CHECK(c.sendFailed.Value() == 0);
  }

 private:
  // A plain query of a few names, so that queries join, hit and fail over one another's.
  Bytes Built() {
    const std::uint16_t id = in_.Word();
    Bytes q{static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            1,
            0,
            0,
            1,
            0,
            0,
            0,
            0,
            0,
            0,
            1,
            static_cast<std::uint8_t>("abcA"[in_.Below(4)]),
            0,
            0,
            1,
            0,
            1};
    return q;
  }

  void Query(Bytes d) {
    rig_.handler->QueryArrived(d, now_);
    if (relay::HasAnswerFlag(d)) {
      FUZZ_CHECK(rig_.output.TakeUpstream().empty());
      TakeAnswers();
      return;
    }
    ++taken_;
    if (kept_.size() < 256) kept_.push_back(WithoutId(d));
    // A query's own datagrams: its first route and the probes beside it, each to another
    // upstream, each the query under an ID of the relay's.
    const auto sent = rig_.output.TakeUpstream();
    FUZZ_CHECK(sent.size() <= upstreams_);
    std::uint32_t upstreams = 0;
    for (const auto& datagram : sent) {
      FUZZ_CHECK(WithoutId(datagram.bytes) == WithoutId(d));
      FUZZ_CHECK((upstreams & (1u << datagram.upstream)) == 0);
      upstreams |= 1u << datagram.upstream;
      // Only a query that can be kept goes to a second upstream.
      if (sent.size() > 1) FUZZ_CHECK(d.size() <= relay::PendingQueries::kKeptTextBytes);
      Record(datagram);
    }
    TakeAnswers();
  }

  static Bytes WithoutId(Bytes d) {
    for (std::size_t i = 0; i < std::min<std::size_t>(2, d.size()); ++i) d[i] = 0;
    return d;
  }

  // The datagrams sent upstream since the last look, by a retry or a failover: each a query
  // taken before, short enough to have been kept.
  void TakeSent() {
    for (const auto& datagram : rig_.output.TakeUpstream()) {
      FUZZ_CHECK(datagram.bytes.size() <= relay::PendingQueries::kKeptTextBytes);
      FUZZ_CHECK(kept_.size() == 256 ||
                 std::find(kept_.begin(), kept_.end(), WithoutId(datagram.bytes)) != kept_.end());
      Record(datagram);
    }
    TakeAnswers();
  }

  void Record(const testsupport::RecordingOutput::Upstream& datagram) {
    FUZZ_CHECK(datagram.upstream < upstreams_);
    const relay::SocketRange range = rig_.output.SocketsOf(datagram.upstream);
    FUZZ_CHECK(datagram.socket >= range.first && datagram.socket < range.first + range.count);
    ++sentTo_[datagram.upstream];
    if (sent_.size() < kMostSent) sent_.push_back(datagram);
  }

  void TakeAnswers() { answers_ += rig_.output.TakeAnswers().size(); }

  // An upstream's answer to a datagram it was sent: as it should come, or from another
  // upstream's address or on another socket; good, failing or negative.
  void Answer() {
    if (sent_.empty()) return;
    const auto& datagram = sent_[in_.Word() % sent_.size()];
    Bytes answer = datagram.bytes;
    answer.resize(answer.size() + testsupport::kAnswerRecordSize);
    answer.resize(testsupport::MakeAnswer(answer.data(), datagram.bytes.size()));
    const std::uint8_t how = in_.Byte();
    constexpr std::uint8_t kRcodes[] = {0, 0, 2, 5, 3, 0, 2, 1};
    if (answer.size() > 3)
      answer[3] = static_cast<std::uint8_t>((answer[3] & 0xF0) | kRcodes[how & 7]);
    if ((how & 0x20) && answer.size() > 2) answer[2] |= 0x02;  // TC
    std::size_t socket = datagram.socket;
    std::size_t from = datagram.upstream;
    if (how & 0x08) from = in_.Below(upstreams_);  // a forgery when it is another upstream's
    if (how & 0x10) socket = in_.Below(upstreams_ * kPoolSockets);
    rig_.handler->UpstreamRead(socket, answer, rig_.output.UpstreamEndpoint(from), now_);
    // A truncated answer is asked for again where it came from, with the query as it went, under
    // another ID. Which query that is, the socket, the ID and the sender it arrived with say,
    // not the datagram it was made from: on another socket, or from another upstream, it may
    // complete another datagram that went out under the same ID.
    // Truncated as the bytes say: the query itself may have had TC set, and the answer made
    // from it keeps its flags.
    const bool truncated = answer.size() > 2 && (answer[2] & 0x02) != 0;
    FUZZ_CHECK(rig_.asker.asked.size() <= 1);
    for (TcpAsked& asked : rig_.asker.asked) {
      FUZZ_CHECK(tcp_ && truncated);
      FUZZ_CHECK(asked.upstream == rig_.output.UpstreamEndpoint(from));
      const relay::SocketRange range = rig_.output.SocketsOf(from);
      FUZZ_CHECK(socket >= range.first && socket < range.first + range.count);
      const bool sentSo = std::any_of(sent_.begin(), sent_.end(), [&](const auto& went) {
        return went.socket == socket && went.upstream == from && went.bytes.size() >= 2 &&
               went.bytes[0] == answer[0] && went.bytes[1] == answer[1] &&
               WithoutId(went.bytes) == WithoutId(asked.query);
      });
      FUZZ_CHECK(sentSo || sent_.size() == kMostSent);
      FUZZ_CHECK(asked.deadline > now_ && asked.deadline <= now_ + relay::kAnswerTimeout);
      for (const TcpAsked& other : asked_) FUZZ_CHECK(other.ticket != asked.ticket);
      asked_.push_back(std::move(asked));
    }
    rig_.asker.asked.clear();
    TakeSent();
  }

  // The end of a TCP exchange asked for, maybe ended already: none, a whole answer (or a
  // failure's), one to another question, one too large to relay.
  void EndTcp() {
    if (asked_.empty()) return;
    const TcpAsked& asked = asked_[in_.Word() % asked_.size()];
    Bytes answer = asked.query;
    const std::uint8_t how = in_.Byte();
    switch (how & 0x03) {
      case 0:
        answer.clear();
        break;
      case 1:
        answer.resize(answer.size() + testsupport::kAnswerRecordSize);
        answer.resize(testsupport::MakeAnswer(answer.data(), asked.query.size()));
        if (answer.size() > 3)
          answer[3] = static_cast<std::uint8_t>((answer[3] & 0xF0) | ((how >> 2) & 0x0F));
        break;
      case 2:
        if (answer.size() > 2) answer[2] |= 0x80;
        if (answer.size() > 13) answer[13] ^= 0x01;
        break;
      default:
        if (answer.size() > 2) answer[2] |= 0x80;
        answer.resize(kTooLarge, 0);
        break;
    }
    const relay::RelayCounters& c = rig_.handler->Counters();
    const std::uint64_t ended = c.tcpAnswered.Value() + c.tcpFailed.Value();
    const std::size_t inFlight = rig_.handler->TcpRetriesInFlight();
    rig_.handler->TcpExchangeEnded(asked.ticket, answer, now_);
    // Each ticket ends once, and only once.
    const std::uint64_t endedNow = c.tcpAnswered.Value() + c.tcpFailed.Value();
    FUZZ_CHECK(endedNow == ended || endedNow == ended + 1);
    FUZZ_CHECK(rig_.handler->TcpRetriesInFlight() + (endedNow - ended) == inFlight);
    TakeSent();
  }

  void Check() {
    // Every query taken ended in one datagram or is still waiting for it.
    FUZZ_CHECK(taken_ == answers_ + rig_.handler->PendingCount());
    const relay::RelayCounters& c = rig_.handler->Counters();
    for (std::size_t u = 0; u < upstreams_; ++u)
      FUZZ_CHECK(c.upstreams[u].queries.Value() == sentTo_[u]);
    FUZZ_CHECK(c.upstreamCount == upstreams_);
    FUZZ_CHECK(c.tcpRetries.Value() ==
               c.tcpAnswered.Value() + c.tcpFailed.Value() + rig_.handler->TcpRetriesInFlight());
    FUZZ_CHECK(rig_.handler->TcpRetriesInFlight() <= relay::kMaxTcpRetries);
    Time next;
    const bool any = rig_.handler->NextDeadline(next);
    if (rig_.handler->PendingCount() > 0) FUZZ_CHECK(any && next <= now_ + relay::kAnswerTimeout);
  }

  FailoverRig& rig_;
  fuzzsupport::InputReader& in_;
  std::size_t upstreams_;
  Time now_ = Time{} + std::chrono::hours(1);
  std::uint64_t taken_ = 0;
  std::uint64_t answers_ = 0;
  std::vector<Bytes> kept_;  // the queries taken, without their IDs
  // The first kMostSent datagrams sent upstream.
  static constexpr std::size_t kMostSent = 512;
  std::vector<testsupport::RecordingOutput::Upstream> sent_;
  std::array<std::uint64_t, relay::kMaxUpstreams> sentTo_{};
  bool tcp_ = false;
  std::vector<TcpAsked> asked_;  // every question asked over TCP, in order
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::InputReader in(data, size);
  const std::size_t upstreams = size > 1 ? 1 + ((data[1] >> 4) & 3u) : 1;
  if (upstreams > 1) {
    FailoverRig rig(upstreams);
    FailoverRun run(rig, in, upstreams);
    while (!in.Empty()) run.Step();
    run.Finish();
    return 0;
  }
  // Fresh for every input, so that no run depends on the ones before it.
  Rig rig;
  Run run(rig, in);
  while (!in.Empty()) run.Step();
  run.Finish();
  return 0;
}
