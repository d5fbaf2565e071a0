// The datagram handler as a whole, over a real answer cache, sending into a recorder in memory:
// no socket and no wait, the clock a number of the input's. One input is a mix of listener
// datagrams (new ones, and earlier ones again under another ID), upstream datagrams (answers
// made from what was forwarded, altered or not, and junk, on a chosen pool socket from a chosen
// source) and steps of the clock.
//
// A model of what is in flight and what is cached says what each step must give: every query
// taken ends in exactly one datagram at the answer endpoint (its answer, a cached one under its
// own ID, or an empty one at its deadline or at the stop); an upstream datagram completes a
// query only on the socket the query left from, from where it went, with its route and its
// question; a hit gives only what an answer to the same key brought; nothing else reaches the
// answer endpoint or the upstream; one log line per query taken.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Udp.h"
#include "relay/AnswerCache.h"
#include "relay/CacheKey.h"
#include "relay/DatagramHandler.h"
#include "relay/LogSink.h"
#include "relay/PendingQueries.h"
#include "relay/Question.h"
#include "support/RecordingOutput.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using relay::RelayClock;
using Time = RelayClock::time_point;
using std::chrono::milliseconds;

constexpr std::uint32_t kLoopback = 0x7f000001;
// Small, so that the input picks the right socket often; a query takes a route on any of them.
constexpr std::size_t kPoolSockets = 4;
constexpr std::size_t kLongestQuery = 512;
constexpr std::size_t kLongestUpstream = 1024;
// A bound on the clients in flight, which keeps the model's scans short; the seeds were written
// for it (when one answer to all of them had to fit a socket's receive queue).
constexpr std::size_t kMostWaiting = 48;

class CountingLog : public relay::LogSink {
 public:
  void WriteLog(std::string_view message) override {
    ++lines;
    last.assign(message);
  }
  std::size_t lines = 0;
  std::string last;
};

struct Rig {
  // Answers kept as long as the cache's limits allow, as the model has it.
  Rig() : handler(cache, log, output, relay::RandomNumbers({7, 11})) {
    handler.SetLifetimeRules({.expireByTtl = false});
  }

  testsupport::RecordingOutput output{kPoolSockets, {kLoopback, 5353}};
  relay::AnswerCache cache{relay::HashKey{3, 5}};
  CountingLog log;
  relay::DatagramHandler handler;
};

struct Client {
  Bytes id;  // the query's first bytes, up to two
  Time deadline;
  std::size_t exchange = 0;
  Bytes name;          // a plain query's name as it spelled it, length bytes and all
  bool asked = false;  // its query is the one that went upstream
};

struct Flight {
  relay::UpstreamRoute route;
  Bytes forwarded;  // as the upstream got it
  std::string key;  // empty for a query that is not plain
  std::string question;
  std::uint16_t answerRoom = 0;  // the asker's buffer; others join only with the same
  std::size_t waiting = 0;
  bool done = false;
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
      while (cache.Count() > 0) cache.RemoveOldest();
      maxEntries_ = static_cast<std::int32_t>(in_.Below(6));
      cache.SetMaxEntries(maxEntries_);
    }
    upstreamFrom_ = rig_.output.UpstreamEndpoint();
  }

  void Step() {
    switch (in_.Below(8)) {
      case 0:
      case 1: {
        const auto bytes = in_.SizedBytes(kLongestQuery);
        Query(Bytes(bytes.begin(), bytes.end()));
        break;
      }
      case 2:
        QueryAgain();
        break;
      case 3:
      case 4:
        AnswerFlight();
        break;
      case 5:
        Junk();
        break;
      case 6:
        now_ += milliseconds(in_.Word() % 1500);
        rig_.handler.CompleteDue(now_);
        ExpectTimeOuts([&](const Client& c) { return c.deadline <= now_; });
        break;
      default:
        Query(BuildQuery());
        break;
    }
    CheckPending();
  }

  void Finish() {
    rig_.handler.CompleteAll();
    ExpectTimeOuts([](const Client&) { return true; });
    FUZZ_CHECK(clients_.empty());
    FUZZ_CHECK(rig_.handler.PendingCount() == 0);
    Time ignored;
    FUZZ_CHECK(!rig_.handler.NextDeadline(ignored));
    FUZZ_CHECK(rig_.output.TakeUpstream().empty() && rig_.output.TakeAnswers().empty());
    FUZZ_CHECK(rig_.output.BadSockets() == 0);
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
    if (clients_.size() >= kMostWaiting) return;
    if (history_.size() < 64) history_.push_back(d);
    const std::size_t linesBefore = rig_.log.lines;
    rig_.handler.QueryArrived(d, now_);

    const auto forwarded = rig_.output.TakeUpstream();
    if (relay::HasAnswerFlag(d)) {
      // An answer where queries arrive is nobody's query.
      FUZZ_CHECK(forwarded.empty() && rig_.output.TakeAnswers().empty());
      FUZZ_CHECK(rig_.log.lines == linesBefore);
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
      // A hit only with an answer that fits the asker's buffer, in the asker's spelling.
      const Bytes* cached = CachedAnswer(key);
      if (cached != nullptr && cached->size() <= view.answerRoom) {
        const auto answers = rig_.output.TakeAnswers();
        FUZZ_CHECK(forwarded.empty() && answers.size() == 1);
        FUZZ_CHECK(answers[0] == WithName(WithId(*cached, id), spelled));
        FUZZ_CHECK(rig_.log.last == "Cache Hit " + name);
        return;
      }
    }
    FUZZ_CHECK(rig_.log.last == name);
    bool joinable = plain;
    if (plain) {
      if (const auto at = byKey_.find(key); at != byKey_.end()) {
        if (flights_[at->second].answerRoom == view.answerRoom) {
          // The same question in flight for the same buffer: this client waits for its answer.
          FUZZ_CHECK(forwarded.empty() && rig_.output.TakeAnswers().empty());
          clients_.push_back({id, now_ + relay::kAnswerTimeout, at->second, spelled, false});
          ++flights_[at->second].waiting;
          return;
        }
        joinable = false;
      }
    }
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
      FUZZ_CHECK(other.done || !(other.route == flight.route));
    flight.forwarded = sent;
    flight.key = plain ? key : std::string();
    relay::BuildQuestionKey(sent, flight.question);
    flight.answerRoom = view.answerRoom;
    flight.waiting = 1;
    const std::size_t serial = ++serial_;
    flights_[serial] = flight;
    if (joinable) byKey_[key] = serial;
    clients_.push_back({id, now_ + relay::kAnswerTimeout, serial, spelled, true});
  }

  // An answer made from a forwarded query (maybe one already answered or expired), as an
  // upstream would send it or altered.
  void AnswerFlight() {
    if (flights_.empty()) return;
    auto at = flights_.begin();
    std::advance(at, in_.Word() % flights_.size());
    const Flight& flight = at->second;
    Bytes answer = flight.forwarded;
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
    }
    if (how & 0x20) answer.resize(in_.Word() % (answer.size() + 1));
    std::uint32_t socket = flight.route.socket;
    if (how & 0x40) socket = static_cast<std::uint32_t>(in_.Below(kPoolSockets));
    Upstream(socket, answer, (how & 0x80) ? OtherSource() : upstreamFrom_);
  }

  void Junk() {
    const auto socket = static_cast<std::uint32_t>(in_.Below(kPoolSockets));
    const bool fromUpstream = in_.Flag();
    const auto bytes = in_.SizedBytes(kLongestUpstream);
    Upstream(socket, Bytes(bytes.begin(), bytes.end()),
             fromUpstream ? upstreamFrom_ : OtherSource());
  }

  platform::Ipv4Endpoint OtherSource() {
    switch (in_.Below(3)) {
      case 0:
        return {kLoopback, static_cast<std::uint16_t>(upstreamFrom_.port + 1)};
      case 1:
        return {kLoopback + 1, upstreamFrom_.port};
      default:
        return {0, 0};
    }
  }

  void Upstream(std::uint32_t socket, const Bytes& data, const platform::Ipv4Endpoint& from) {
    rig_.handler.UpstreamRead(socket, data, from, now_);
    FUZZ_CHECK(rig_.output.TakeUpstream().empty());

    const relay::UpstreamRoute route = relay::RouteOf(socket, data);
    std::string question;
    relay::BuildQuestionKey(data, question);
    auto match = flights_.end();
    for (auto it = flights_.begin(); it != flights_.end(); ++it) {
      if (!it->second.done && it->second.route == route) match = it;
    }
    // Only a datagram with QR set can be an answer.
    const bool completes = match != flights_.end() && from == upstreamFrom_ &&
                           question == match->second.question && relay::HasAnswerFlag(data);
    if (!completes) {
      FUZZ_CHECK(rig_.output.TakeAnswers().empty());
      return;
    }
    Flight& flight = match->second;
    const bool plain = !flight.key.empty();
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
      return true;
    });
    const auto answers = rig_.output.TakeAnswers();
    FUZZ_CHECK(answers.size() == expected.size());
    for (std::size_t i = 0; i < answers.size(); ++i) FUZZ_CHECK(answers[i] == expected[i]);
    if (plain && view.cacheable) Cache(flight.key, shared);
    End(match->first);
  }

  template <typename Due>
  void ExpectTimeOuts(Due&& due) {
    std::size_t count = 0;
    while (!clients_.empty() && due(clients_.front())) {
      const std::size_t serial = clients_.front().exchange;
      clients_.pop_front();
      ++count;
      if (--flights_[serial].waiting == 0) End(serial);
    }
    const auto answers = rig_.output.TakeAnswers();
    FUZZ_CHECK(answers.size() == count);
    for (const auto& answer : answers) FUZZ_CHECK(answer.empty());
    FUZZ_CHECK(rig_.output.TakeUpstream().empty());
  }

  void End(std::size_t serial) {
    Flight& flight = flights_[serial];
    flight.done = true;
    flight.waiting = 0;
    if (!flight.key.empty()) byKey_.erase(flight.key);
  }

  // The model of the cache: oldest first, the newest of a key found, trimmed to the limit.
  const Bytes* CachedAnswer(const std::string& key) const {
    for (auto it = cached_.rbegin(); it != cached_.rend(); ++it) {
      if (it->first == key) return &it->second;
    }
    return nullptr;
  }
  void Cache(const std::string& key, const Bytes& answer) {
    cached_.emplace_back(key, answer);
    while (!cached_.empty() && static_cast<std::int64_t>(cached_.size()) > maxEntries_)
      cached_.pop_front();
    FUZZ_CHECK(rig_.cache.Lock().Count() == cached_.size());
  }

  void CheckPending() {
    FUZZ_CHECK(rig_.handler.PendingCount() == clients_.size());
    FUZZ_CHECK(rig_.cache.Lock().Count() == cached_.size());
    Time next;
    const bool any = rig_.handler.NextDeadline(next);
    FUZZ_CHECK(any == !clients_.empty());
    if (any) FUZZ_CHECK(next == clients_.front().deadline);
  }

  Rig& rig_;
  fuzzsupport::InputReader& in_;
  platform::Ipv4Endpoint upstreamFrom_;
  std::int32_t maxEntries_ = 0;
  Time now_ = Time{} + std::chrono::hours(1);
  std::deque<Client> clients_;  // in order of arrival, which is deadline order
  std::map<std::size_t, Flight> flights_;
  std::map<std::string, std::size_t> byKey_;
  std::deque<std::pair<std::string, Bytes>> cached_;
  std::vector<Bytes> history_;
  std::size_t serial_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once: the handler holds its whole pending table. Every run ends with the stop's
  // CompleteAll, which leaves nothing pending.
  static Rig rig;
  fuzzsupport::InputReader in(data, size);
  Run run(rig, in);
  while (!in.Empty()) run.Step();
  run.Finish();
  return 0;
}
