// The TCP retry worker on its own, against upstreams made here on real loopback listeners:
// each one takes one connection and reads the framed query, then answers as its plan says
// (whole, a byte at a time, with messages that are not the answer first, cut, with a length no
// datagram carries, not at all, or with messages that are not the answer without end). What the
// worker reports, and when, against the deadline it was given; and its limit and its stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/Tcp.h"
#include "relay/io/TcpRetryWorker.h"
#include "relay/wire/CacheKey.h"
#include "support/DnsMessages.h"
#include "support/Loopback.h"
#include "support/TcpFraming.h"
#include "support/TcpPeer.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using testsupport::BuildAnswer;
using testsupport::BuildQuery;
using testsupport::Framed;
using testsupport::kLoopback;
using testsupport::WithId;

// Long enough for anything on loopback to have happened; only waited out when a test fails.
constexpr auto kPatience = 3000ms;
// A deadline no exchange that ends on its own should come near.
constexpr auto kFarDeadline = 2500ms;
// How soon an exchange that fails at once ends, at the most: well before kFarDeadline.
constexpr auto kAtOnce = 1000ms;
// How late after its deadline an exchange may end: the worker's wait, and a busy machine's.
constexpr auto kDeadlineSlack = 400ms;

/// The first `count` bytes of `bytes`.
Bytes Prefix(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

/// What a scripted upstream does with its one connection.
struct Plan {
  bool readQuery = true;               ///< false: closed as soon as it is taken, unread
  Bytes reply;                         ///< sent once the whole framed query came, framing and all
  std::size_t chunk = 0;               ///< bytes a write; 0: all at once
  std::chrono::milliseconds pause{0};  ///< between writes
  bool closeAfter = true;  ///< closed once the reply is sent; else held open until the end
  /// Sent over and over for this long after the query came, unless the worker closes the
  /// connection first; 0: once.
  std::chrono::milliseconds streamFor{0};
};

/// An upstream on a loopback port of its own that serves one connection on its own thread as
/// its plan says, and keeps what it read. Every wait of its thread is bounded.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(Plan plan)
      : plan_(std::move(plan)),
        listener_(platform::TcpSocket::Listen({kLoopback, 0}, 8)),
        thread_([this] { Serve(); }) {}
  ~ScriptedUpstream() {
    stop_ = true;
    thread_.join();
  }
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  platform::Endpoint Endpoint() const { return listener_.LocalEndpoint(); }
  /// What the connection brought, so far.
  Bytes Received() {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  /// Whether the worker closed or reset the connection while it was being served.
  bool ClosedByWorker() const { return closedByWorker_; }

 private:
  /// Waits for `socket` to read or to send, a little at a time; false once told to stop.
  bool WaitFor(platform::TcpSocket& socket, bool write) {
    platform::TcpWatch watch{&socket, !write, write, false};
    while (!stop_) {
      if (platform::WaitForTcp(std::span(&watch, 1), 20ms) > 0) return true;
    }
    return false;
  }

  void Serve() {
    const Clock::time_point end = Clock::now() + 2 * kPatience;
    std::optional<platform::TcpSocket> connection;
    while (!stop_ && Clock::now() < end && !connection) {
      if (WaitFor(listener_, false)) connection = listener_.Accept();
    }
    if (!connection || !plan_.readQuery) return;
    try {
      ReadQuery(*connection);
      SendReply(*connection);
      if (!plan_.closeAfter) {
        while (!stop_) std::this_thread::sleep_for(5ms);
      }
    } catch (const platform::UdpError&) {
      closedByWorker_ = true;  // it gave up on the connection first: nothing more to serve
    }
  }

  void ReadQuery(platform::TcpSocket& connection) {
    std::uint8_t buffer[512];
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (received_.size() >= 2 &&
            received_.size() >= 2 + (std::size_t{received_[0]} << 8 | received_[1]))
          return;
      }
      if (!WaitFor(connection, false)) return;
      const std::optional<std::size_t> read = connection.Receive(buffer);
      if (!read) continue;
      if (*read == 0) return;
      const std::lock_guard lock(mutex_);
      received_.insert(received_.end(), buffer, buffer + *read);
    }
  }

  void SendReply(platform::TcpSocket& connection) {
    const Clock::time_point streamEnd = Clock::now() + plan_.streamFor;
    do {
      SendOnce(connection);
    } while (!stop_ && Clock::now() < streamEnd);
  }

  void SendOnce(platform::TcpSocket& connection) {
    std::size_t sent = 0;
    while (sent < plan_.reply.size() && !stop_) {
      const std::size_t rest = plan_.reply.size() - sent;
      const std::size_t size = plan_.chunk == 0 ? rest : std::min(plan_.chunk, rest);
      const std::size_t taken =
          connection.Send(std::span<const std::uint8_t>(plan_.reply).subspan(sent, size));
      sent += taken;
      if (taken == 0) {
        WaitFor(connection, true);
      } else if (plan_.pause.count() > 0) {
        std::this_thread::sleep_for(plan_.pause);
      }
    }
  }

  const Plan plan_;
  platform::TcpSocket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closedByWorker_{false};
  std::mutex mutex_;
  Bytes received_;
  std::thread thread_;  // last: it starts once everything it uses is made
};

/// The worker, started, and the ends it reported, each with the moment the test saw it.
class Worker {
 public:
  struct SeenEnd {
    std::uint64_t ticket = 0;
    Bytes answer;
    Clock::time_point at;
  };

  Worker() {
    worker.Start([this] {
      const std::lock_guard lock(mutex_);
      ++reports_;
      reported_.notify_all();
    });
  }

  /// Asks `query` (with `name`'s question) of `upstream` under `ticket`, ending by `deadline`.
  bool Ask(std::uint64_t ticket, const platform::Endpoint& upstream, const Bytes& query,
           Clock::time_point deadline) {
    std::string question;
    relay::BuildQuestionKey(query, question);
    return worker.Ask({ticket, upstream, query, question, deadline});
  }

  /// Waits until `count` ends were reported in all, kPatience at most; returns them all.
  std::vector<SeenEnd> WaitForEnds(std::size_t count) {
    const Clock::time_point end = Clock::now() + kPatience;
    std::unique_lock lock(mutex_);
    while (ends_.size() < count) {
      if (!reported_.wait_until(lock, end, [&] { return reports_ > taken_; })) break;
      taken_ = reports_;
      lock.unlock();
      std::vector<relay::TcpRetryWorker::Ended> batch;
      worker.TakeEnded(batch);
      const Clock::time_point now = Clock::now();
      lock.lock();
      for (auto& ended : batch) ends_.push_back({ended.ticket, std::move(ended.answer), now});
    }
    return ends_;
  }
  /// The one end of the one exchange asked; fails the test when it did not come in time.
  SeenEnd OneEnd() {
    const std::vector<SeenEnd> ends = WaitForEnds(1);
    EXPECT_EQ(ends.size(), 1u) << "ends reported";
    return ends.empty() ? SeenEnd{} : ends[0];
  }
  std::size_t Reports() {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

  relay::TcpRetryWorker worker;

 private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::size_t reports_ = 0;
  std::size_t taken_ = 0;
  std::vector<SeenEnd> ends_;
};

const Bytes kQuery = BuildQuery(0xBEEF, "large.example");

TEST(TcpRetryWorker, WholeAnswerIsTakenFromTheFramedReplyToTheFramedQuery) {
  struct Case {
    const char* label;
    std::size_t size;   // of the answer; 0: as BuildAnswer makes it
    std::size_t chunk;  // bytes a write
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"small, at once", 0, 0, 0ms},
      {"300 bytes a byte at a time", 300, 1, 1ms},
      {"the largest a datagram carries, at once", relay::kLargestRelayedAnswer, 0, 0ms},
      {"40,000 bytes in writes of 1,000", 40000, 1000, 1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes answer = BuildAnswer(kQuery, c.size);
    ScriptedUpstream upstream({true, Framed(answer), c.chunk, c.pause, true});
    Worker w;
    const Clock::time_point deadline = Clock::now() + kFarDeadline;
    ASSERT_TRUE(w.Ask(7, upstream.Endpoint(), kQuery, deadline));
    const Worker::SeenEnd end = w.OneEnd();
    EXPECT_EQ(end.ticket, 7u);
    EXPECT_EQ(end.answer, answer);
    EXPECT_LT(end.at, deadline);
    EXPECT_EQ(upstream.Received(), Framed(kQuery)) << "two-byte length, then the query";
  }
}

// Messages that are not the answer are skipped, and the one after them is taken.
TEST(TcpRetryWorker, MessagesThatDoNotAnswerTheQueryAreSkipped) {
  const Bytes answer = BuildAnswer(kQuery);
  struct Case {
    const char* label;
    Bytes wrong;
  };
  const Case cases[] = {
      {"another ID", WithId(answer, 0xBEEE)},
      {"another question", BuildAnswer(BuildQuery(0xBEEF, "other.example"))},
      {"QR clear", kQuery},
      {"empty", Bytes{}},
      {"shorter than a header", Prefix(answer, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedUpstream upstream({true, Joined({Framed(c.wrong), Framed(answer)}), 0, 0ms, true});
    Worker w;
    ASSERT_TRUE(w.Ask(3, upstream.Endpoint(), kQuery, Clock::now() + kFarDeadline));
    const Worker::SeenEnd end = w.OneEnd();
    EXPECT_EQ(end.ticket, 3u);
    EXPECT_EQ(end.answer, answer);
  }
}

// An upstream that refuses, closes, resets or announces what no datagram carries: nothing
// better can come, so the exchange ends unanswered at once, not at its deadline.
TEST(TcpRetryWorker, ExchangeThatCannotBeAnsweredEndsAtOnce) {
  const Bytes answer = BuildAnswer(kQuery, 3000);
  struct Case {
    const char* label;
    Plan plan;
  };
  const Case cases[] = {
      {"closed before it answers", {true, {}, 0, 0ms, true}},
      {"closed within its answer", {true, Prefix(Framed(answer), 1000), 0, 0ms, true}},
      {"closed with nothing but a wrong answer", {true, Framed(WithId(answer, 1)), 0, 0ms, true}},
      {"closed unread (a reset)", {false, {}, 0, 0ms, true}},
      {"a length over 65,507 bytes, held open", {true, {0xFF, 0xE4}, 0, 0ms, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedUpstream upstream(c.plan);
    Worker w;
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(w.Ask(11, upstream.Endpoint(), kQuery, asked + kFarDeadline));
    const Worker::SeenEnd end = w.OneEnd();
    EXPECT_EQ(end.ticket, 11u);
    EXPECT_TRUE(end.answer.empty());
    EXPECT_LT(end.at - asked, kAtOnce);
  }

  SCOPED_TRACE("a port where nothing listens");
  Worker w;
  const Clock::time_point asked = Clock::now();
  const testsupport::RefusingTcpPort refusing;
  ASSERT_TRUE(refusing.Bound());
  ASSERT_TRUE(w.Ask(12, {kLoopback, refusing.Port()}, kQuery, asked + kFarDeadline));
  const Worker::SeenEnd end = w.OneEnd();
  EXPECT_EQ(end.ticket, 12u);
  EXPECT_TRUE(end.answer.empty());
  EXPECT_LT(end.at - asked, kAtOnce);
}

// An upstream that holds the connection open without the answer: the exchange ends unanswered
// at its deadline, and not much later.
TEST(TcpRetryWorker, ExchangeLeftWithoutItsAnswerEndsAtItsDeadline) {
  const Bytes answer = BuildAnswer(kQuery, 3000);
  struct Case {
    const char* label;
    std::optional<Plan> plan;  // none: nothing takes the connection off the listener
  };
  const Case cases[] = {
      {"silent", Plan{true, {}, 0, 0ms, false}},
      {"a length larger than what follows", Plan{true, Prefix(Framed(answer), 100), 0, 0ms, false}},
      {"a wrong answer only", Plan{true, Framed(WithId(answer, 1)), 0, 0ms, false}},
      {"a byte every 50 ms", Plan{true, Framed(answer), 1, 50ms, false}},
      {"never taken off the listener", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<ScriptedUpstream> upstream;
    std::optional<platform::TcpSocket> neverTaken;
    platform::Endpoint at;
    if (c.plan) {
      upstream.emplace(*c.plan);
      at = upstream->Endpoint();
    } else {
      neverTaken = platform::TcpSocket::Listen({kLoopback, 0}, 8);
      at = neverTaken->LocalEndpoint();
    }
    Worker w;
    const Clock::time_point deadline = Clock::now() + 300ms;
    ASSERT_TRUE(w.Ask(5, at, kQuery, deadline));
    const Worker::SeenEnd end = w.OneEnd();
    EXPECT_EQ(end.ticket, 5u);
    EXPECT_TRUE(end.answer.empty());
    EXPECT_GE(end.at, deadline) << "not before its deadline";
    EXPECT_LT(end.at - deadline, kDeadlineSlack) << "and not much after";
  }
}

// How long a streaming upstream streams, at most: far past every deadline and stop below, so
// that a worker held by a stream until its end fails them.
constexpr auto kStreamFor = 5000ms;

/// An upstream that, once it has the query, sends 14-byte messages under another ID, 50,000 to
/// a write, for kStreamFor: more than the worker can read one message at a time.
Plan StreamingPlan() {
  const Bytes one = Framed(WithId(BuildAnswer(kQuery), 0xBEEE), 12);
  Bytes burst;
  for (int i = 0; i < 50000; ++i) burst.insert(burst.end(), one.begin(), one.begin() + 14);
  return {true, std::move(burst), 0, 0ms, false, kStreamFor};
}

/// `count` streaming upstreams, each with its query from `w` under tickets 100 on, ending by
/// `deadline`, and streaming by the time it returns.
std::vector<std::unique_ptr<ScriptedUpstream>> StartStreams(Worker& w, std::size_t count,
                                                            Clock::time_point deadline) {
  std::vector<std::unique_ptr<ScriptedUpstream>> streams;
  for (std::size_t i = 0; i < count; ++i) {
    streams.push_back(std::make_unique<ScriptedUpstream>(StreamingPlan()));
    EXPECT_TRUE(w.Ask(100 + i, streams.back()->Endpoint(), kQuery, deadline));
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return std::all_of(streams.begin(), streams.end(),
                       [](const auto& s) { return !s->Received().empty(); });
  })) << "every streaming upstream got its query";
  std::this_thread::sleep_for(100ms);  // the streams are under way
  return streams;
}

// Upstreams that send messages which are not the answer without end, faster than they can be
// read one by one, on one connection or several at once: each of their exchanges ends at its
// deadline, and another upstream's exchange, asked meanwhile, is answered long before that.
TEST(TcpRetryWorker, StreamingUpstreamsHoldUpNoOtherExchange) {
  const Bytes answer = BuildAnswer(kQuery);
  for (const std::size_t count : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(std::to_string(count) + " streaming at once");
    ScriptedUpstream honest({true, Framed(answer), 0, 0ms, true});
    Worker w;
    const Clock::time_point streamsDeadline = Clock::now() + 1500ms;
    const auto streams = StartStreams(w, count, streamsDeadline);
    ASSERT_TRUE(w.Ask(1, honest.Endpoint(), kQuery, Clock::now() + kFarDeadline));

    const std::vector<Worker::SeenEnd> ends = w.WaitForEnds(count + 1);
    ASSERT_EQ(ends.size(), count + 1) << "every exchange ends, the streaming ones too";
    for (const Worker::SeenEnd& end : ends) {
      if (end.ticket == 1) {
        EXPECT_EQ(end.answer, answer);
        // Over a second after it was asked: a worker that gave the streams all their turns
        // would reach it only as they end.
        EXPECT_LT(end.at, streamsDeadline) << "the other upstream waited for the streams";
      } else {
        EXPECT_TRUE(end.answer.empty()) << "ticket " << end.ticket;
        EXPECT_LT(end.at - streamsDeadline, kDeadlineSlack)
            << "ticket " << end.ticket << ": a stream kept its exchange past the deadline";
      }
    }
  }
}

// A stop closes every connection and returns at once, however fast the upstreams send.
TEST(TcpRetryWorker, StopIsNotHeldUpByUpstreamsThatNeverStopSending) {
  Worker w;
  const auto streams = StartStreams(w, 4, Clock::now() + kStreamFor);
  const Clock::time_point stopping = Clock::now();
  w.worker.Stop();
  // A second is the goal and a loaded machine's turn takes far less; the streams would hold a
  // stop that waits for them for seconds more.
  EXPECT_LT(Clock::now() - stopping, 1000ms) << "Stop waited for the streams";
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return std::all_of(streams.begin(), streams.end(),
                       [](const auto& s) { return s->ClosedByWorker(); });
  })) << "every streaming connection is closed";
}

TEST(TcpRetryWorker, AtMostSixtyFourExchangesAreTakenAtOnce) {
  // Nothing takes the connections off the listener: each exchange waits for its deadline.
  platform::TcpSocket silent = platform::TcpSocket::Listen({kLoopback, 0}, 128);
  Worker w;
  const Clock::time_point deadline = Clock::now() + 500ms;
  for (std::uint64_t ticket = 1; ticket <= relay::kMaxTcpRetries; ++ticket)
    ASSERT_TRUE(w.Ask(ticket, silent.LocalEndpoint(), kQuery, deadline)) << ticket;
  EXPECT_FALSE(w.Ask(65, silent.LocalEndpoint(), kQuery, deadline));

  const std::vector<Worker::SeenEnd> ends = w.WaitForEnds(relay::kMaxTcpRetries);
  ASSERT_EQ(ends.size(), relay::kMaxTcpRetries);
  std::vector<bool> seen(relay::kMaxTcpRetries + 1, false);
  for (const Worker::SeenEnd& end : ends) {
    ASSERT_GE(end.ticket, 1u);
    ASSERT_LE(end.ticket, relay::kMaxTcpRetries);
    EXPECT_FALSE(seen[end.ticket]) << "ended twice: " << end.ticket;
    seen[end.ticket] = true;
    EXPECT_TRUE(end.answer.empty());
  }
  // Once they ended, their places are free again.
  EXPECT_TRUE(w.Ask(66, silent.LocalEndpoint(), kQuery, Clock::now() + 100ms));
  EXPECT_EQ(w.WaitForEnds(relay::kMaxTcpRetries + 1).size(), relay::kMaxTcpRetries + 1);
}

TEST(TcpRetryWorker, QueriesNoFrameCarriesAreRefused) {
  Worker w;
  // A port held bound and never listened on: no test of another run can listen there meanwhile.
  const testsupport::RefusingTcpPort refusing;
  const platform::Endpoint nowhere{kLoopback, refusing.Port()};
  EXPECT_FALSE(w.Ask(1, nowhere, Bytes{0x12}, Clock::now() + 100ms)) << "no ID";
  EXPECT_FALSE(w.Ask(2, nowhere, Bytes(0x10000, 0), Clock::now() + 100ms)) << "over 65,535 bytes";
}

TEST(TcpRetryWorker, StopWithExchangesUnderWayReturnsPromptlyAndReportsNothingMore) {
  platform::TcpSocket silent = platform::TcpSocket::Listen({kLoopback, 0}, 16);
  ScriptedUpstream slow({true, Framed(BuildAnswer(kQuery, 2000)), 1, 20ms, false});
  Worker w;
  const Clock::time_point deadline = Clock::now() + 5s;
  ASSERT_TRUE(w.Ask(1, silent.LocalEndpoint(), kQuery, deadline));
  ASSERT_TRUE(w.Ask(2, slow.Endpoint(), kQuery, deadline));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !slow.Received().empty(); }))
      << "the slow upstream got its query";

  const Clock::time_point stopping = Clock::now();
  w.worker.Stop();
  EXPECT_LT(Clock::now() - stopping, 500ms) << "Stop waits for no exchange";
  const std::size_t reports = w.Reports();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.Reports(), reports) << "nothing is reported after the stop";
  std::vector<relay::TcpRetryWorker::Ended> left{{9, {}}};
  w.worker.TakeEnded(left);
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(w.Ask(3, slow.Endpoint(), kQuery, deadline)) << "refused until started again";
}

}  // namespace
