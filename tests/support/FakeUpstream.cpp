#include "support/FakeUpstream.h"

#include <algorithm>
#include <array>
#include <deque>
#include <iostream>
#include <utility>

#include "support/DnsMessages.h"
#include "support/Loopback.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

/// An order of endpoints, for looking a source up among the peers.
bool EndpointBefore(const platform::Endpoint& a, const platform::Endpoint& b) {
  if (a.port != b.port) return a.port < b.port;
  return a.address.Ipv6Bytes() < b.address.Ipv6Bytes();
}

}  // namespace

std::optional<FakeUpstream::Bytes> FakeUpstream::Answer(const Bytes& query) {
  return BuildAnswer(query);
}

std::optional<FakeUpstream::Bytes> FakeUpstream::ServerFailure(const Bytes& query) {
  return BuildFailure(query, kRcodeServerFailure);
}

std::optional<FakeUpstream::Bytes> FakeUpstream::Refused(const Bytes& query) {
  return BuildFailure(query, kRcodeRefused);
}

FakeUpstream::FakeUpstream(Responder responder, std::chrono::milliseconds delay,
                           const platform::Endpoint& at)
    : socket_(BoundTo(at)), responder_(std::move(responder)), delay_(delay) {
  // A deep queue, as a resolver has: a test's burst must reach the responder whole even while
  // a busy machine keeps this thread from running for a while.
  socket_.SetReceiveBuffer(4 << 20);
  thread_ = std::thread([this] { Run(); });
}

FakeUpstream::~FakeUpstream() {
  stop_ = true;
  thread_.join();
}

std::uint16_t FakeUpstream::Port() const { return socket_.LocalEndpoint().port; }

platform::Endpoint FakeUpstream::LocalEndpoint() const { return socket_.LocalEndpoint(); }

void FakeUpstream::ExpectFrom(std::vector<platform::Endpoint> peers) {
  ExpectFrom([peers = std::move(peers)] { return peers; });
}

void FakeUpstream::ExpectFrom(PeerFinder find) {
  std::lock_guard lock(mutex_);
  find_ = std::move(find);
  Find();
  const auto kept = std::remove_if(queries_.begin(), queries_.end(),
                                   [&](const Query& query) { return !FromPeer(query.source); });
  strangers_ += static_cast<std::size_t>(queries_.end() - kept);
  queries_.erase(kept, queries_.end());
}

void FakeUpstream::Find() {
  peers_ = find_();
  for (platform::Endpoint& peer : peers_) {
    if (peer.address.IsUnspecified()) peer.address = socket_.LocalEndpoint().address;
  }
  std::sort(peers_.begin(), peers_.end(), EndpointBefore);
}

std::size_t FakeUpstream::Strangers() {
  std::lock_guard lock(mutex_);
  return strangers_;
}

std::string FakeUpstream::StrangersNote() { return testsupport::StrangersNote(Strangers()); }

bool FakeUpstream::FromPeer(const platform::Endpoint& source) {
  const auto known = [&] {
    return std::binary_search(peers_.begin(), peers_.end(), source, EndpointBefore);
  };
  if (!find_ || known()) return true;
  Find();
  return known();
}

std::vector<FakeUpstream::Query> FakeUpstream::Queries() {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::vector<FakeUpstream::Bytes> FakeUpstream::QueryBytes() {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> bytes;
  for (const Query& query : queries_) bytes.push_back(query.bytes);
  return bytes;
}

std::size_t FakeUpstream::QueryCount() {
  std::lock_guard lock(mutex_);
  return queries_.size();
}

bool FakeUpstream::WaitForQueries(std::size_t count) {
  if (WaitUntil([&] { return QueryCount() >= count; })) return true;
  std::cerr << "fake upstream at " << LocalEndpoint() << ": " << QueryCount() << " of " << count
            << " queries came" << StrangersNote() << "\n";
  return false;
}

std::vector<std::size_t> FakeUpstream::QueriesSeenAtAnswers() {
  std::lock_guard lock(mutex_);
  return queriesSeenAtAnswers_;
}

void FakeUpstream::SendFrom(const platform::Endpoint& to, const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  socket_.SendTo(to, bytes);
}

void FakeUpstream::Run() {
  struct Due {
    Clock::time_point at;
    platform::Endpoint to;
    Bytes bytes;
  };
  std::array<platform::UdpSocket*, 1> sockets{&socket_};
  platform::UdpWaiter waiter(sockets);
  Bytes buffer(65536);
  std::deque<Due> due;
  const auto end = Clock::now() + 120s;
  while (!stop_ && Clock::now() < end) {
    int waitMs = 20;
    if (!due.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.front().at - Clock::now());
      waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 20));
    }
    waiter.Wait(waitMs);
    while (auto got = socket_.ReceiveFrom(buffer)) {
      Bytes query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
      {
        std::lock_guard lock(mutex_);
        if (!FromPeer(got->source)) {
          ++strangers_;
          NoteStranger("fake upstream", socket_, got->source, got->size, strangers_);
          continue;
        }
        queries_.push_back({query, got->source});
      }
      if (silent_) continue;
      if (auto answer = responder_(query)) {
        due.push_back({Clock::now() + delay_, got->source, std::move(*answer)});
      }
    }
    while (!due.empty() && due.front().at <= Clock::now()) {
      std::lock_guard lock(mutex_);
      queriesSeenAtAnswers_.push_back(queries_.size());
      socket_.SendTo(due.front().to, due.front().bytes);
      due.pop_front();
    }
  }
}

}  // namespace testsupport
