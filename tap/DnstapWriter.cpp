#include "tap/DnstapWriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tap/RecordRing.h"

namespace tap {
namespace {

using relay::AnswerSource;
using relay::RelayClock;

// How long the writer sleeps when the queue is empty: the relay thread never wakes it, since
// that would cost it a system call for a message.
constexpr std::chrono::milliseconds kIdleWait{5};
// How many frames go to the collector in one write.
constexpr std::size_t kBatchFrames = 128;
// The most buffer a frame of a batch keeps between batches: room for any ordinary message, so
// that a few answers of 64 KiB do not pin their size in every frame buffer.
constexpr std::size_t kKeptFrameBytes = 4096;
// How long an open and its handshake may take.
constexpr int kOpenTimeoutMilliseconds = 2000;

// The fixed part of one queued message, copied into the queue as bytes.
struct Record {
  std::int64_t firstNanoseconds = 0;   // the query's time, on the relay's clock
  std::int64_t secondNanoseconds = 0;  // the response's time, for a response
  platform::Endpoint client;           // the client, or for a forwarder message the upstream
  platform::Endpoint answerEndpoint;   // for a client's response
  std::uint32_t length = 0;            // of the message's bytes
  MessageType type = MessageType::kClientQuery;
  Transport transport = Transport::kUdp;
  AnswerSource source = AnswerSource::kUpstream;
};
static_assert(std::is_trivially_copyable_v<Record>);
static_assert(sizeof(Record) <= RecordRing::kHeaderBytes);

std::int64_t NanosecondsOf(RelayClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The unspecified address of `like`'s family.
platform::IpAddress UnspecifiedLike(const platform::IpAddress& like) {
  return like.IsIpv4() ? platform::IpAddress{} : platform::IpAddress::Ipv6Any();
}

}  // namespace

struct DnstapWriter::State : relay::WorkerState {
  State(DnstapWriterSettings s, relay::LogSink& l)
      : settings(std::move(s)), ring(settings.queueBytes), log(&l) {
    // The relay's clock is monotonic; dnstap's times are wall-clock. The offset between the
    // two is taken once, so that a message's time costs the relay thread nothing.
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto steady = RelayClock::now().time_since_epoch();
    wallOffsetNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() -
                            std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count();
  }

  const DnstapWriterSettings settings;
  RecordRing ring;
  std::atomic<std::uint64_t> dropped{0};
  std::int64_t wallOffsetNanoseconds = 0;

  // Guarded by `mutex`.
  relay::LogSink* log;    ///< null once the owner closed: a thread let go logs no more
  bool closing = false;   ///< the owner asks for the queue to be written and the stream ended
  bool finished = false;  ///< the stream was ended (or given up) after `closing`

  // The writer thread's alone.
  std::unique_ptr<FrameConnection> connection;
  bool toldLoss = false;  ///< the loss was logged, and its regaining is to be
  std::chrono::milliseconds backoff = kFirstBackoff;
  bool triedAtClose = false;
  RelayClock::time_point nextAttempt{};
  std::vector<std::string> pendingLines;  ///< logged once the lock is held again
  DnstapMessage message;
  std::string extra;
  // The answer endpoint's part of `extra`, kept while the endpoint stays the same.
  std::optional<platform::Endpoint> extraEndpoint;
  std::size_t extraEndpointLength = 0;
  std::array<std::vector<std::uint8_t>, kBatchFrames> frames;
  std::array<std::span<const std::uint8_t>, kBatchFrames> batch;

  Moment MomentOf(std::int64_t relayNanoseconds) const {
    const std::int64_t wall = relayNanoseconds + wallOffsetNanoseconds;
    return {static_cast<std::uint64_t>(wall / 1000000000),
            static_cast<std::uint32_t>(wall % 1000000000)};
  }

  // The dnstap message of a queued record (whose spans point into the queue and `extra`).
  void Describe(const Record& r, std::span<const std::uint8_t> bytes) {
    message = DnstapMessage{};
    message.type = r.type;
    message.transport = r.transport;
    message.extra = {};
    const bool forwarder =
        r.type == MessageType::kForwarderQuery || r.type == MessageType::kForwarderResponse;
    if (forwarder) {
      // The relay's own socket is one of many and not named: the upstream's family, port 0.
      message.queryEndpoint = {UnspecifiedLike(r.client.address), 0};
      message.responseEndpoint = r.client;
    } else {
      message.queryEndpoint = r.client;
      message.responseEndpoint = settings.listener;
      if (settings.listener.address.IsUnspecified())
        message.responseEndpoint.address = UnspecifiedLike(r.client.address);
    }
    const bool response =
        r.type == MessageType::kClientResponse || r.type == MessageType::kForwarderResponse;
    message.queryTime = MomentOf(r.firstNanoseconds);
    if (response) {
      message.responseTime = MomentOf(r.secondNanoseconds);
      message.responseMessage = bytes;
    } else {
      message.queryMessage = bytes;
    }
    if (r.type == MessageType::kClientResponse) {
      if (extraEndpoint != r.answerEndpoint) {
        extra = "answer-endpoint=";
        extra += platform::ToText(r.answerEndpoint);
        extra += " source=";
        extraEndpoint = r.answerEndpoint;
        extraEndpointLength = extra.size();
      }
      extra.resize(extraEndpointLength);
      extra += SourceText(r.source);
      message.extra = {reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size()};
    }
  }

  // Tries to reach the collector, when it is time to (or at once when `now` says so); logs a
  // change either way.
  void Connect(bool atOnce) {
    const RelayClock::time_point now = RelayClock::now();
    if (now < nextAttempt && !atOnce) return;
    std::string error;
    connection = OpenFrameConnection(settings.collector, kOpenTimeoutMilliseconds, error);
    if (connection) {
      if (toldLoss)
        pendingLines.push_back("dnstap collector " + settings.collectorText + " reached");
      toldLoss = false;
      backoff = kFirstBackoff;
      return;
    }
    if (!toldLoss) {
      pendingLines.push_back("dnstap collector " + settings.collectorText +
                             " not reached: " + error);
      toldLoss = true;
    }
    nextAttempt = now + backoff;
    backoff = std::min(backoff * 2, kLongestBackoff);
  }

  // Writes up to a batch of queued messages; returns how many were taken from the queue.
  std::size_t WriteBatch() {
    std::size_t count = 0;
    std::size_t taken = 0;
    std::span<const std::uint8_t> header;
    std::span<const std::uint8_t> body;
    while (taken < kBatchFrames && ring.Peek(header, body)) {
      Record r;
      std::memcpy(&r, header.data(), sizeof r);
      Describe(r, body.first(std::min<std::size_t>(r.length, body.size())));
      const bool encoded = EncodeDnstap(settings.stream, message, frames[count]);
      ring.Pop();
      ++taken;
      if (!encoded) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      batch[count] = frames[count];
      ++count;
    }
    if (count == 0) return taken;
    const bool written = connection->WriteAll(std::span(batch).first(count));
    for (std::size_t i = 0; i < count; ++i) {
      if (frames[i].capacity() > kKeptFrameBytes) frames[i] = {};
    }
    if (!written) {
      dropped.fetch_add(count, std::memory_order_relaxed);
      connection.reset();
      pendingLines.push_back("dnstap collector " + settings.collectorText + " lost");
      toldLoss = true;
      backoff = kFirstBackoff;
      nextAttempt = RelayClock::now() + backoff;
      backoff *= 2;
    }
    return taken;
  }

  // Drops everything queued, counted.
  void DropQueued() {
    std::span<const std::uint8_t> header;
    std::span<const std::uint8_t> body;
    while (ring.Peek(header, body)) {
      ring.Pop();
      dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // One pass outside the lock: connects when due, writes a batch, ends the stream when asked.
  // Returns whether there is more to do at once.
  bool Pass(bool closeNow) {
    // A close tries once more, whatever the backoff: what is queued is worth one attempt.
    if (!connection && (!closeNow || !triedAtClose)) {
      Connect(closeNow);
      triedAtClose = closeNow;
    }
    if (connection) {
      if (WriteBatch() != 0) return true;
    } else if (closeNow) {
      DropQueued();  // nobody to write them to: the stop does not wait for the collector
    }
    if (closeNow && ring.Empty()) {
      if (connection) connection->Finish();
      connection.reset();
      return false;
    }
    return false;
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      const bool closeNow = closing && !finished;
      bool more = false;
      relay::BackgroundWorker::RunUnlocked(*this, lock, [&] { more = Pass(closeNow); });
      if (log != nullptr) {
        for (const std::string& line : pendingLines) log->WriteLog(line);
      }
      pendingLines.clear();
      if (closeNow && !more && ring.Empty() && !connection) {
        finished = true;
        idle.notify_all();
      }
      if (more) continue;
      if (finished) {
        wake.wait(lock, [&] { return stopping; });
      } else if (!closing) {
        wake.wait_for(lock, kIdleWait, [&] { return stopping || closing; });
      }
    }
  }
};

DnstapWriter::DnstapWriter(DnstapWriterSettings settings, relay::LogSink& log)
    : state_(std::make_shared<State>(std::move(settings), log)), worker_(state_) {
  worker_.Start([state = state_] { state->Loop(); });
}

DnstapWriter::~DnstapWriter() { Close(); }

void DnstapWriter::Close() {
  if (closed_) return;
  closed_ = true;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
    state_->idle.wait_for(lock, kClosePatience, [&] { return state_->finished; });
    state_->log = nullptr;
  }
  worker_.Stop();
  // What is still queued will not be written now: counted as dropped, once the thread is
  // gone (one let go while busy still holds the queue).
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->finished && !state_->busy) state_->DropQueued();
}

const char* DnstapWriter::SourceText(AnswerSource source) {
  switch (source) {
    case AnswerSource::kUpstream:
      return "upstream";
    case AnswerSource::kCacheHit:
      return "cache-hit";
    case AnswerSource::kStale:
      return "stale";
    case AnswerSource::kTimedOut:
      return "timeout";
    case AnswerSource::kTableFull:
      return "table-full";
    case AnswerSource::kClientFull:
      return "client-full";
    case AnswerSource::kEvicted:
      return "evicted";
  }
  return "unknown";
}

std::uint64_t DnstapWriter::DroppedMessages() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

void DnstapWriter::Queue(const void* header, std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, RecordRing::kHeaderBytes> bytes{};
  std::memcpy(bytes.data(), header, sizeof(Record));
  if (!state_->ring.Push(bytes, body)) state_->dropped.fetch_add(1, std::memory_order_relaxed);
}

void DnstapWriter::ClientQuery(const platform::Endpoint& client,
                               std::span<const std::uint8_t> query, RelayClock::time_point at) {
  Record r;
  r.type = MessageType::kClientQuery;
  r.client = client;
  r.firstNanoseconds = NanosecondsOf(at);
  r.length = static_cast<std::uint32_t>(query.size());
  Queue(&r, query);
}

void DnstapWriter::ClientResponse(const platform::Endpoint& client, const platform::Endpoint& to,
                                  std::span<const std::uint8_t> answer, AnswerSource source,
                                  RelayClock::time_point askedAt, RelayClock::time_point at) {
  Record r;
  r.type = MessageType::kClientResponse;
  r.client = client;
  r.answerEndpoint = to;
  r.source = source;
  r.firstNanoseconds = NanosecondsOf(askedAt);
  r.secondNanoseconds = NanosecondsOf(at);
  r.length = static_cast<std::uint32_t>(answer.size());
  Queue(&r, answer);
}

void DnstapWriter::ForwarderQuery(const platform::Endpoint& upstream, bool tcp,
                                  std::span<const std::uint8_t> query, RelayClock::time_point at) {
  Record r;
  r.type = MessageType::kForwarderQuery;
  r.transport = tcp ? Transport::kTcp : Transport::kUdp;
  r.client = upstream;
  r.firstNanoseconds = NanosecondsOf(at);
  r.length = static_cast<std::uint32_t>(query.size());
  Queue(&r, query);
}

void DnstapWriter::ForwarderResponse(const platform::Endpoint& upstream, bool tcp,
                                     std::span<const std::uint8_t> answer,
                                     RelayClock::time_point askedAt, RelayClock::time_point at) {
  Record r;
  r.type = MessageType::kForwarderResponse;
  r.transport = tcp ? Transport::kTcp : Transport::kUdp;
  r.client = upstream;
  r.firstNanoseconds = NanosecondsOf(askedAt);
  r.secondNanoseconds = NanosecondsOf(at);
  r.length = static_cast<std::uint32_t>(answer.size());
  Queue(&r, answer);
}

}  // namespace tap
