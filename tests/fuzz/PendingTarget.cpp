// The answer matching alone: the input starts exchanges, adds clients to them, feeds answers by
// route, source and question, and moves the clock, against a plain model of what is in flight.
// Every lookup must agree with the model (no answer completes a route that is not in flight,
// nor one whose source or question differ), every client must come out exactly once, in order
// of arrival, and the counts must match after every step and be zero after the last.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FuzzSupport.h"
#include "relay/PendingQueries.h"

namespace {

using relay::Exchange;
using relay::PendingQueries;
using relay::RelayClock;
using relay::UpstreamRoute;
using relay::Waiter;
using Time = RelayClock::time_point;
using std::chrono::milliseconds;

// Few of each, so that routes, keys and questions meet often.
constexpr std::array<const char*, 4> kQuestions{"Qa", "QA", "q", ""};
constexpr std::array<const char*, 4> kKeys{"", "\x01Qa", "\x01QA", "\x05Qa"};
constexpr std::array<platform::Endpoint, 2> kPeers{{{platform::IpAddress::Ipv4(0x7f000001), 53}, {platform::IpAddress::Ipv4(0x7f000001), 54}}};
constexpr std::uint32_t kSockets = 4;
constexpr std::size_t kMostBulk = 4096;

struct ClientModel {
  std::uint8_t idSize = 0;
  std::array<std::uint8_t, 2> id{};
  Time deadline{};
  std::size_t exchange = 0;  // the exchange's serial in the model
};
using Clients = std::list<ClientModel>;

struct ExchangeModel {
  std::uint32_t number = 0;  // as PendingQueries gave it
  UpstreamRoute route;
  platform::Endpoint target;
  std::string question;
  std::string key;
  std::vector<Clients::iterator> clients;  // in order of arrival
  std::size_t position = 0;                // in Run::live_
};

std::uint64_t RouteWord(const UpstreamRoute& route) {
  return std::uint64_t{route.socket} << 32 | route.id;
}

class Run {
 public:
  Run(PendingQueries& table, fuzzsupport::InputReader& in) : table_(table), in_(in) {}

  void Step() {
    switch (in_.Below(8)) {
      case 0: {
        // Drawn one after the other: the order of a call's arguments is the compiler's choice.
        const UpstreamRoute route = DrawRoute();
        Start(route, kKeys[in_.Below(kKeys.size())]);
        break;
      }
      case 1:
        Join();
        break;
      case 2:
        Answer();
        break;
      case 3:
        Advance();
        break;
      case 4: {
        // Many keyless exchanges at once, on routes of their own. Not up to a full table: a
        // run that fills it costs seconds under the sanitizers, and the fuzzer would spend its
        // time on nothing else (the unit tests fill it).
        for (std::size_t i = in_.Byte() * std::size_t{4}; i > 0 && clients_.size() < kMostBulk;
             --i) {
          Start({kSockets + static_cast<std::uint32_t>(bulk_ >> 16),
                 static_cast<std::uint32_t>(bulk_ & 0xFFFF)},
                "", false);
          ++bulk_;
        }
        break;
      }
      case 5:
        Probe();
        break;
      default:
        Start(DrawRoute(), "");
        break;
    }
    CheckCounts();
  }

  void Finish() {
    std::vector<Waiter> out;
    auto next = clients_.begin();
    table_.ExpireAll([&](const Waiter& w, const Exchange& x) {
      out.push_back(w);
      FUZZ_CHECK(next != clients_.end());
      CheckExchangeOf(*next++, x);
    });
    CheckSame(out, clients_.begin(), clients_.end());
    clients_.clear();
    exchanges_.clear();
    byRoute_.clear();
    byKey_.clear();
    live_.clear();
    CheckCounts();
    Time ignored;
    FUZZ_CHECK(!table_.NextDeadline(ignored));
  }

 private:
  UpstreamRoute DrawRoute() {
    const std::uint32_t socket = static_cast<std::uint32_t>(in_.Below(kSockets));
    const std::uint8_t pick = in_.Byte();
    // Now and then the length route of a datagram without an ID.
    const std::uint32_t id = pick >= 250 ? 0x10000u + (pick & 1u) : pick;
    return {socket, id};
  }

  ExchangeModel* ByRoute(const UpstreamRoute& route) {
    const auto at = byRoute_.find(RouteWord(route));
    return at == byRoute_.end() ? nullptr : &exchanges_.at(at->second);
  }
  ExchangeModel* ByKey(const std::string& key) {
    const auto at = byKey_.find(key);
    return key.empty() || at == byKey_.end() ? nullptr : &exchanges_.at(at->second);
  }
  // Any exchange in flight, as the input picks it; none when there is none.
  std::size_t PickLive() { return live_.empty() ? 0 : live_[in_.Word() % live_.size()]; }

  // The client's ID bytes are a serial of the run, so each one delivered is told apart.
  // The choices are the input's unless `drawn` is false (the bulk of a filling step).
  ClientModel NewClient(std::size_t exchange, bool drawn = true) {
    ClientModel c;
    c.idSize = static_cast<std::uint8_t>(drawn && in_.Below(8) == 0 ? in_.Below(2) : 2);
    ++clientSerial_;
    c.id = {static_cast<std::uint8_t>(clientSerial_ >> 8),
            static_cast<std::uint8_t>(clientSerial_)};
    c.deadline = now_ + milliseconds(drawn ? in_.Word() % 2048 : 1000);
    c.exchange = exchange;
    return c;
  }

  void Start(const UpstreamRoute& route, const std::string& key, bool drawn = true) {
    const ExchangeModel* same = ByRoute(route);
    FUZZ_CHECK(table_.RouteInUse(route) == (same != nullptr));
    // As the relay does: a route in use is not taken again, nor a key in flight, nor a record
    // of a full table.
    if (same != nullptr || table_.Full() || ByKey(key) != nullptr) return;
    const std::size_t serial = ++exchangeSerial_;
    const ClientModel client = NewClient(serial, drawn);
    ExchangeModel x;
    x.route = route;
    x.target = kPeers[drawn ? in_.Below(kPeers.size()) : 0];
    x.question = kQuestions[drawn ? in_.Below(kQuestions.size()) : 3];
    x.key = key;
    x.number = table_.Start(route, x.target, x.question, x.key,
                            std::span(client.id).first(client.idSize), client.deadline);
    FUZZ_CHECK(x.number < PendingQueries::kCapacity);
    FUZZ_CHECK(numbers_.insert(x.number).second);  // a record is never handed out twice
    x.clients.push_back(clients_.insert(clients_.end(), client));
    x.position = live_.size();
    live_.push_back(serial);
    byRoute_[RouteWord(route)] = serial;
    if (!key.empty()) byKey_[key] = serial;
    exchanges_.emplace(serial, std::move(x));
  }

  void Join() {
    const std::size_t serial = PickLive();
    if (serial == 0 || table_.Full()) return;
    ExchangeModel& x = exchanges_.at(serial);
    const ClientModel client = NewClient(serial);
    table_.Join(x.number, std::span(client.id).first(client.idSize), client.deadline);
    x.clients.push_back(clients_.insert(clients_.end(), client));
  }

  void Forget(std::size_t serial) {
    ExchangeModel& x = exchanges_.at(serial);
    FUZZ_CHECK(x.clients.empty());
    const UpstreamRoute route = x.route;
    byRoute_.erase(RouteWord(route));
    if (!x.key.empty()) byKey_.erase(x.key);
    numbers_.erase(x.number);
    const std::size_t moved = live_.back();
    live_[x.position] = moved;
    exchanges_.at(moved).position = x.position;
    live_.pop_back();
    exchanges_.erase(serial);
    FUZZ_CHECK(table_.FindByRoute(route) == PendingQueries::kNone);
  }

  void Answer() {
    // Mostly the route of an exchange in flight, so that source and question are what stop it.
    UpstreamRoute route = DrawRoute();
    if (!live_.empty() && in_.Flag()) route = exchanges_.at(PickLive()).route;
    const platform::Endpoint from = kPeers[in_.Below(kPeers.size())];
    const std::string question = kQuestions[in_.Below(kQuestions.size())];

    ExchangeModel* expected = ByRoute(route);
    const std::uint32_t found = table_.FindByRoute(route);
    const bool answers =
        expected != nullptr && expected->target == from && expected->question == question;
    FUZZ_CHECK(table_.Match(route, from, question) ==
               (answers ? expected->number : PendingQueries::kNone));
    if (expected == nullptr) {
      FUZZ_CHECK(found == PendingQueries::kNone);
      return;
    }
    FUZZ_CHECK(found == expected->number);
    const std::uint32_t r = table_.FindRoute(route);
    FUZZ_CHECK(table_.ExchangeOfRoute(r) == found);
    FUZZ_CHECK(table_.Answers(r, from, question) == answers);
    const Exchange& x = table_.ExchangeAt(found);
    FUZZ_CHECK(x.key == expected->key && x.question == expected->question);
    FUZZ_CHECK(table_.RouteAt(r).route == route && table_.RouteAt(r).target == expected->target);
    if (!answers) return;

    std::vector<Waiter> out;
    table_.Complete(found, [&](const Waiter& w) { out.push_back(w); });
    std::vector<ClientModel> completed;
    for (const Clients::iterator& c : expected->clients) {
      completed.push_back(*c);
      clients_.erase(c);
    }
    expected->clients.clear();
    CheckSame(out, completed.begin(), completed.end());
    Forget(byRoute_.at(RouteWord(route)));
  }

  void Advance() {
    now_ += milliseconds(in_.Word() % 4096);
    std::vector<Waiter> out;
    auto next = clients_.begin();
    table_.ExpireDue(now_, [&](const Waiter& w, const Exchange& x) {
      out.push_back(w);
      // Clients leave oldest first, so the one leaving now is the model's next one.
      FUZZ_CHECK(next != clients_.end());
      CheckExchangeOf(*next++, x);
    });
    auto due = clients_.begin();
    while (due != clients_.end() && due->deadline <= now_) ++due;
    CheckSame(out, clients_.begin(), due);
    while (clients_.begin() != due) {
      const std::size_t serial = clients_.front().exchange;
      ExchangeModel& x = exchanges_.at(serial);
      FUZZ_CHECK(x.clients.front() == clients_.begin());
      x.clients.erase(x.clients.begin());
      clients_.pop_front();
      if (x.clients.empty()) Forget(serial);
    }
  }

  void Probe() {
    const std::string key = kKeys[in_.Below(kKeys.size())];
    if (!key.empty()) {
      const ExchangeModel* expected = ByKey(key);
      FUZZ_CHECK(table_.FindByKey(key) ==
                 (expected != nullptr ? expected->number : PendingQueries::kNone));
    }
    Time next;
    const bool any = table_.NextDeadline(next);
    FUZZ_CHECK(any == !clients_.empty());
    if (any) FUZZ_CHECK(next == clients_.front().deadline);
  }

  void CheckExchangeOf(const ClientModel& client, const Exchange& x) {
    const ExchangeModel& model = exchanges_.at(client.exchange);
    FUZZ_CHECK(x.question == model.question && x.key == model.key);
  }

  template <typename It>
  void CheckSame(const std::vector<Waiter>& out, It first, It last) {
    FUZZ_CHECK(out.size() == static_cast<std::size_t>(std::distance(first, last)));
    for (const Waiter& w : out) {
      const ClientModel& c = *first++;
      FUZZ_CHECK(w.idSize == c.idSize && w.deadline == c.deadline);
      FUZZ_CHECK(std::equal(w.id.begin(), w.id.begin() + w.idSize, c.id.begin()));
    }
  }

  void CheckCounts() {
    FUZZ_CHECK(table_.Count() == clients_.size());
    FUZZ_CHECK(table_.ExchangeCount() == exchanges_.size());
    FUZZ_CHECK(table_.Full() == (clients_.size() == PendingQueries::kCapacity));
  }

  PendingQueries& table_;
  fuzzsupport::InputReader& in_;
  Time now_ = Time{} + std::chrono::hours(1);
  Clients clients_;  // in order of arrival
  std::unordered_map<std::size_t, ExchangeModel> exchanges_;
  std::unordered_map<std::uint64_t, std::size_t> byRoute_;
  std::map<std::string, std::size_t> byKey_;
  std::unordered_set<std::uint32_t> numbers_;
  std::vector<std::size_t> live_;  // serials in flight, for picking one
  std::size_t clientSerial_ = 0;
  std::size_t exchangeSerial_ = 0;
  std::size_t bulk_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once (it holds its whole capacity); every run leaves it empty again.
  static PendingQueries table(relay::HashKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL});
  fuzzsupport::InputReader in(data, size);
  Run run(table, in);
  while (!in.Empty()) run.Step();
  run.Finish();
  return 0;
}
