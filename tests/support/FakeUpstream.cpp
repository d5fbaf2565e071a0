#include "support/FakeUpstream.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "support/DnsMessages.h"
#include "support/Loopback.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
  return WaitUntil([&] { return QueryCount() >= count; });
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
