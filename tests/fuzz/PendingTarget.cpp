// The answer matching alone: the input starts exchanges, adds clients and further routes (to
// other upstreams) to them, retires and judges routes, holds failure answers, feeds answers by
// route, source and question, and moves the clock, against a plain model of what is in flight.
// Every lookup must agree with the model (no answer completes a route that is not in flight,
// nor one whose source or question differ), every client must come out exactly once, in order
// of arrival, each upstream's unjudged routes must stay in sending order, the room for routes
// and the failure budget must be what the model says, and the counts must match after every
// step and be zero after the last. Clients are counted by source: each one is named to one of a
// few sources, or to none, and how many wait for each source must be the model's count.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FuzzSupport.h"
#include "relay/forward/PendingQueries.h"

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
constexpr std::array<platform::Endpoint, 2> kPeers{
    {{platform::IpAddress::Ipv4(0x7f000001), 53}, {platform::IpAddress::Ipv4(0x7f000001), 54}}};
constexpr std::uint32_t kSockets = 4;
// The table's size: small, so that a fresh table for each input costs little and a run can
// fill it, and its routes and failure budget with it.
constexpr std::size_t kPlaces = 64;
constexpr std::size_t kRoutePlaces = 2 * kPlaces;
constexpr std::size_t kHeldBudget = 4096;
// The sources a client may be named to, IPv4 and IPv6; one is never named, so never counted.
const std::array<relay::ClientKey, 5> kSources{
    relay::ClientKeyOf(platform::IpAddress::Ipv4(0x7f000002)),
    relay::ClientKeyOf(platform::IpAddress::Ipv4(0x7f000003)),
    relay::ClientKeyOf(platform::IpAddress::Ipv6Loopback()),
    relay::ClientKeyOf(
        platform::IpAddress::Ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
    relay::ClientKeyOf(platform::IpAddress::Ipv4(0x7f000004)),
};
constexpr std::size_t kNamedSources = kSources.size() - 1;
constexpr std::size_t kNoSource = kNamedSources;

struct ClientModel {
  std::uint8_t idSize = 0;
  std::array<std::uint8_t, 2> id{};
  Time deadline{};
  std::size_t exchange = 0;        // the exchange's serial in the model
  std::size_t source = kNoSource;  // the source it is named to, if any
};
using Clients = std::list<ClientModel>;

// One datagram of an exchange's query: where it went.
struct RouteModel {
  UpstreamRoute route;
  platform::Endpoint target;
  std::uint8_t upstream = 0;
};

struct ExchangeModel {
  relay::ExchangeNumber number;    // as PendingQueries gave it
  std::vector<RouteModel> routes;  // in flight; the first one first, while it is
  std::string question;
  std::string key;
  std::vector<Clients::iterator> clients;  // in order of arrival
  std::size_t position = 0;                // in Run::live_
  std::size_t failureBytes = 0;            // of the failure held; 0: none
};

std::uint64_t RouteWord(const UpstreamRoute& route) {
  return std::uint64_t{route.socket} << 32 | route.id;
}

class Run {
 public:
  Run(PendingQueries& table, fuzzsupport::InputReader& in) : table_(table), in_(in) {}

  void Step() {
    switch (in_.Below(12)) {
      case 8:
        AddRoute();
        break;
      case 9:
        RetireRoute();
        break;
      case 10:
        Judge();
        break;
      case 11:
        HoldFailure();
        break;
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
        // Many keyless exchanges at once, on routes of their own, up to a full table.
        for (std::size_t i = in_.Byte() * std::size_t{4}; i > 0 && !table_.Full(); --i) {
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
    waitingFor_ = {};
    exchanges_.clear();
    byRoute_.clear();
    for (auto& list : unjudged_) list.clear();
    routes_ = 0;
    heldBytes_ = 0;
    // Everything held is given back: the whole budget holds one failure again.
    const relay::ExchangeNumber e =
        table_.Start({.first = {.route = {0, 0}, .target = kPeers[0]}, .deadline = now_});
    FUZZ_CHECK(table_.HoldFailure(e, std::vector<std::uint8_t>(kHeldBudget)));
    table_.ExpireAll([](const Waiter&, const Exchange&) {});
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

  // The exchange whose query went by `route`, and the one an answer by it from `from` repeating
  // `question` completes, found as the handler finds them; none when there is none.
  relay::ExchangeNumber ExchangeByRoute(const UpstreamRoute& route) const {
    const relay::RouteNumber r = table_.FindRoute(route);
    return r.IsNone() ? relay::ExchangeNumber() : table_.ExchangeOfRoute(r);
  }
  relay::ExchangeNumber Matched(const UpstreamRoute& route, const platform::Endpoint& from,
                                const std::string& question) const {
    const relay::RouteNumber r = table_.FindRoute(route);
    if (r.IsNone() || !table_.Answers(r, from, question)) return {};
    return table_.ExchangeOfRoute(r);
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
    const std::uint16_t word = drawn ? in_.Word() : 0;
    // Never before the last client's: the table links clients in order of arrival and takes that
    // for deadline order, as the relay's deadlines (a fixed time after arrival) always are.
    c.deadline = std::max(now_ + milliseconds(drawn ? word % 2048 : 1000), lastDeadline_);
    lastDeadline_ = c.deadline;
    // The word's top bits name the source; none when they are 0, so that inputs written before
    // sources were counted keep their meaning.
    c.source = ((drawn ? word / 2048 : clientSerial_) + kNamedSources) % (kNamedSources + 1);
    c.exchange = exchange;
    return c;
  }

  // Names the client just added to its source, as the relay does for each one it counts.
  void Name(const ClientModel& client) {
    if (client.source == kNoSource) return;
    table_.AssignNewest(kSources[client.source]);
    ++waitingFor_[client.source];
  }
  void Leave(const ClientModel& client) {
    if (client.source == kNoSource) return;
    FUZZ_CHECK(waitingFor_[client.source] > 0);
    --waitingFor_[client.source];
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
    const RouteModel first{route, kPeers[drawn ? in_.Below(kPeers.size()) : 0],
                           static_cast<std::uint8_t>(drawn ? in_.Below(relay::kMaxUpstreams) : 0)};
    x.routes.push_back(first);
    x.question = kQuestions[drawn ? in_.Below(kQuestions.size()) : 3];
    x.key = key;
    x.number = table_.Start({.first = {.route = route,
                                       .target = first.target,
                                       .sentAt = now_,
                                       .upstream = first.upstream},
                             .question = x.question,
                             .key = x.key,
                             .clientId = std::span(client.id).first(client.idSize),
                             .deadline = client.deadline});
    FUZZ_CHECK(table_.ExchangeAt(x.number).tried == 1u << first.upstream);
    FUZZ_CHECK(table_.ExchangeAt(x.number).failure.empty());
    unjudged_[first.upstream].push_back(RouteWord(route));
    ++routes_;
    FUZZ_CHECK(x.number.Value() < kPlaces);
    FUZZ_CHECK(numbers_.insert(x.number.Value()).second);  // a record is never handed out twice
    Name(client);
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
    Name(client);
    x.clients.push_back(clients_.insert(clients_.end(), client));
  }

  // Takes route `route` of exchange `x` out of the model.
  void DropRoute(ExchangeModel& x, const UpstreamRoute& route) {
    const auto at = std::find_if(x.routes.begin(), x.routes.end(),
                                 [&](const RouteModel& r) { return r.route == route; });
    FUZZ_CHECK(at != x.routes.end());
    std::erase(unjudged_[at->upstream], RouteWord(route));
    byRoute_.erase(RouteWord(route));
    x.routes.erase(at);
    --routes_;
  }

  void Forget(std::size_t serial) {
    ExchangeModel& x = exchanges_.at(serial);
    FUZZ_CHECK(x.clients.empty());
    const std::vector<RouteModel> routes = x.routes;
    for (const RouteModel& r : routes) DropRoute(x, r.route);
    heldBytes_ -= x.failureBytes;
    if (!x.key.empty()) byKey_.erase(x.key);
    numbers_.erase(x.number.Value());
    const std::size_t moved = live_.back();
    live_[x.position] = moved;
    exchanges_.at(moved).position = x.position;
    live_.pop_back();
    exchanges_.erase(serial);
    for (const RouteModel& r : routes)
      FUZZ_CHECK(ExchangeByRoute(r.route) == PendingQueries::kNone);
  }

  // A route of an exchange in flight, as the input picks it: its exchange's serial (0 when
  // none is in flight) and its place among the exchange's routes (its count when it has none).
  std::pair<std::size_t, std::size_t> PickRoute() {
    const std::size_t serial = PickLive();
    if (serial == 0) return {0, 0};
    const ExchangeModel& x = exchanges_.at(serial);
    return {serial, x.routes.empty() ? 0 : in_.Below(x.routes.size())};
  }

  // Another route for an exchange in flight, as a retry, a probe or a failover adds one.
  void AddRoute() {
    const std::size_t serial = PickLive();
    const UpstreamRoute route = DrawRoute();
    const RouteModel added{route, kPeers[in_.Below(kPeers.size())],
                           static_cast<std::uint8_t>(in_.Below(relay::kMaxUpstreams))};
    const bool room = routes_ + (kPlaces - exchanges_.size()) < kRoutePlaces;
    FUZZ_CHECK(table_.RouteRoom() == room);
    if (serial == 0 || !room || ByRoute(route) != nullptr) return;
    ExchangeModel& x = exchanges_.at(serial);
    const std::uint8_t triedBefore = table_.ExchangeAt(x.number).tried;
    const relay::RouteNumber r = table_.AddRoute(
        x.number, {route, added.target, now_, added.upstream, relay::RouteKind::kRetry});
    FUZZ_CHECK(table_.ExchangeOfRoute(r) == x.number && table_.FindRoute(route) == r);
    FUZZ_CHECK(table_.ExchangeAt(x.number).tried == (triedBefore | 1u << added.upstream));
    x.routes.push_back(added);
    byRoute_[RouteWord(route)] = serial;
    unjudged_[added.upstream].push_back(RouteWord(route));
    ++routes_;
  }

  // A route answered while its exchange waits on for another.
  void RetireRoute() {
    const auto [serial, place] = PickRoute();
    if (serial == 0 || exchanges_.at(serial).routes.empty()) return;
    ExchangeModel& x = exchanges_.at(serial);
    const UpstreamRoute route = x.routes[place].route;
    table_.RetireRoute(table_.FindRoute(route));
    DropRoute(x, route);
    FUZZ_CHECK(!table_.RouteInUse(route));
    FUZZ_CHECK(table_.RoutesOf(x.number) == x.routes.size());
    FUZZ_CHECK(table_.ExchangeCount() == exchanges_.size());
  }

  // A route given up on at its retry time (or one judged already, which changes nothing).
  void Judge() {
    const auto [serial, place] = PickRoute();
    if (serial == 0 || exchanges_.at(serial).routes.empty()) return;
    const RouteModel& r = exchanges_.at(serial).routes[place];
    table_.Judge(table_.FindRoute(r.route));
    std::erase(unjudged_[r.upstream], RouteWord(r.route));
    FUZZ_CHECK(table_.RouteInUse(r.route));
  }

  void HoldFailure() {
    const std::size_t serial = PickLive();
    if (serial == 0) return;
    ExchangeModel& x = exchanges_.at(serial);
    // Large ones now and then, so that the budget runs out within a run.
    const std::size_t size = in_.Flag() ? in_.Word() % 600 : in_.Word() % (2 * kHeldBudget);
    const std::vector<std::uint8_t> answer(size, static_cast<std::uint8_t>(serial));
    const bool kept = x.failureBytes == 0 && size > 0 && heldBytes_ + size <= kHeldBudget;
    FUZZ_CHECK(table_.HoldFailure(x.number, answer) == kept);
    if (kept) {
      x.failureBytes = size;
      heldBytes_ += size;
    }
    FUZZ_CHECK(table_.ExchangeAt(x.number).failure.size() == x.failureBytes);
  }

  void Answer() {
    // Mostly the route of an exchange in flight, so that source and question are what stop it.
    UpstreamRoute route = DrawRoute();
    if (!live_.empty() && in_.Flag()) {
      const auto [serial, place] = PickRoute();
      const ExchangeModel& x = exchanges_.at(serial);
      if (!x.routes.empty()) route = x.routes[place].route;
    }
    const platform::Endpoint from = kPeers[in_.Below(kPeers.size())];
    const std::string question = kQuestions[in_.Below(kQuestions.size())];

    ExchangeModel* expected = ByRoute(route);
    const relay::ExchangeNumber found = ExchangeByRoute(route);
    const RouteModel* routed = nullptr;
    if (expected != nullptr) {
      for (const RouteModel& r : expected->routes) {
        if (r.route == route) routed = &r;
      }
      FUZZ_CHECK(routed != nullptr);
    }
    const bool answers =
        expected != nullptr && routed->target == from && expected->question == question;
    FUZZ_CHECK(Matched(route, from, question) ==
               (answers ? expected->number : relay::ExchangeNumber()));
    if (expected == nullptr) {
      FUZZ_CHECK(found == PendingQueries::kNone);
      return;
    }
    FUZZ_CHECK(found == expected->number);
    const relay::RouteNumber r = table_.FindRoute(route);
    FUZZ_CHECK(table_.ExchangeOfRoute(r) == found);
    FUZZ_CHECK(table_.Answers(r, from, question) == answers);
    const Exchange& x = table_.ExchangeAt(found);
    FUZZ_CHECK(x.key == expected->key && x.question == expected->question);
    FUZZ_CHECK(table_.RouteAt(r).route == route && table_.RouteAt(r).target == routed->target);
    FUZZ_CHECK(table_.RouteAt(r).upstream == routed->upstream);
    if (!answers) return;

    std::vector<Waiter> out;
    table_.Complete(found, [&](const Waiter& w) { out.push_back(w); });
    std::vector<ClientModel> completed;
    for (const Clients::iterator& c : expected->clients) {
      completed.push_back(*c);
      Leave(*c);
      clients_.erase(c);
    }
    expected->clients.clear();
    CheckSame(out, completed.begin(), completed.end());
    Forget(byRoute_.at(RouteWord(route)));
    FUZZ_CHECK(!table_.RouteInUse(route));
  }

  void Advance() {
    now_ += milliseconds(in_.Word() % 4096);
    // Every client whose deadline has come, wherever it stands, leaves, oldest first.
    std::vector<ClientModel> due;
    for (const ClientModel& c : clients_) {
      if (c.deadline <= now_) due.push_back(c);
    }
    std::vector<Waiter> out;
    table_.ExpireDue(now_, [&](const Waiter& w, const Exchange& x) {
      FUZZ_CHECK(out.size() < due.size());
      CheckExchangeOf(due[out.size()], x);
      out.push_back(w);
    });
    CheckSame(out, due.begin(), due.end());
    for (auto c = clients_.begin(); c != clients_.end();) {
      if (c->deadline > now_) {
        ++c;
        continue;
      }
      const std::size_t serial = c->exchange;
      ExchangeModel& x = exchanges_.at(serial);
      FUZZ_CHECK(x.clients.front() == c);
      x.clients.erase(x.clients.begin());
      Leave(*c);
      c = clients_.erase(c);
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
    if (!any) return;
    // The earliest deadline of all, found by looking at every one.
    const auto earliest = std::min_element(
        clients_.begin(), clients_.end(),
        [](const ClientModel& a, const ClientModel& b) { return a.deadline < b.deadline; });
    FUZZ_CHECK(next == earliest->deadline);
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
    FUZZ_CHECK(table_.RouteCount() == routes_);
    for (std::size_t u = 0; u < relay::kMaxUpstreams; ++u) {
      const relay::RouteNumber oldest = table_.OldestUnjudged(u);
      if (unjudged_[u].empty()) {
        FUZZ_CHECK(oldest == PendingQueries::kNone);
      } else {
        const std::uint64_t word = unjudged_[u].front();
        FUZZ_CHECK(oldest == table_.FindRoute({static_cast<std::uint32_t>(word >> 32),
                                               static_cast<std::uint32_t>(word)}));
      }
    }
    FUZZ_CHECK(table_.Full() == (clients_.size() == kPlaces));
    for (std::size_t s = 0; s < kSources.size(); ++s)
      FUZZ_CHECK(table_.WaitingFor(kSources[s]) == waitingFor_[s]);
  }

  PendingQueries& table_;
  fuzzsupport::InputReader& in_;
  Time now_ = Time{} + std::chrono::hours(1);
  Time lastDeadline_{};  // of the newest client
  Clients clients_;      // in order of arrival
  std::unordered_map<std::size_t, ExchangeModel> exchanges_;
  std::unordered_map<std::uint64_t, std::size_t> byRoute_;
  std::map<std::string, std::size_t> byKey_;
  std::unordered_set<std::uint32_t> numbers_;
  std::vector<std::size_t> live_;  // serials in flight, for picking one
  // Each upstream's routes not judged yet, oldest first.
  std::array<std::deque<std::uint64_t>, relay::kMaxUpstreams> unjudged_;
  std::size_t routes_ = 0;
  std::size_t heldBytes_ = 0;
  std::array<std::size_t, kSources.size()> waitingFor_{};  // the last one's stays 0
  std::size_t clientSerial_ = 0;
  std::size_t exchangeSerial_ = 0;
  std::size_t bulk_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fresh for every input, so that no run depends on the ones before it.
  PendingQueries table(
      relay::HashKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL},
      {.places = kPlaces, .routes = kRoutePlaces, .heldFailureBytes = kHeldBudget});
  table.CountByClient();
  fuzzsupport::InputReader in(data, size);
  Run run(table, in);
  while (!in.Empty()) run.Step();
  run.Finish();
  return 0;
}
