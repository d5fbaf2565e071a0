#include "relay/DatagramHandler.h"

#include <algorithm>

#include "platform/SilentFile.h"
#include "relay/Question.h"

namespace relay {
namespace {

constexpr std::string_view kHitPrefix = "Cache Hit ";

std::span<const std::uint8_t> TransactionId(std::span<const std::uint8_t> datagram) {
  return datagram.first(std::min<std::size_t>(datagram.size(), 2));
}

}  // namespace

DatagramHandler::DatagramHandler(AnswerCache& cache, LogSink& log, UdpClient& upstream,
                                   UdpClient& answer)
    : cache_(cache), log_(log), upstream_(upstream), answer_(answer) {}

void DatagramHandler::SetDumps(bool enabled, const std::string& logFile) {
  dumps_ = enabled;
  incomingDump_ = logFile + ".incoming.bin";
  responseDump_ = logFile + ".response.bin";
}

void DatagramHandler::QueryArrived(std::span<const std::uint8_t> datagram,
                                           RelayClock::time_point now) {
  const QuestionKind kind = ReadQuestion(datagram, name_);
  bool hit = false;
  {
    AnswerCache::Locked cache = cache_.Lock();
    if (CachedAnswer* entry = cache.Find(name_, kind)) {
      try {
        AnswerFromCache(*entry, datagram);
      } catch (const platform::UdpError&) {
        return;  // the answer could not be sent: nothing is logged for this datagram
      }
      hit = true;
    }
  }
  if (hit) {
    hitLine_.assign(kHitPrefix);
    hitLine_ += name_;
    log_.WriteLog(hitLine_);
    return;
  }
  log_.WriteLog(name_);
  Forward(datagram, kind, now);
}

void DatagramHandler::AnswerFromCache(CachedAnswer& entry, std::span<const std::uint8_t> query) {
  // The cached answer takes the new query's transaction ID, and keeps it.
  std::span<std::uint8_t> data = entry.Data();
  const std::size_t idBytes = std::min({query.size(), data.size(), std::size_t{2}});
  std::copy_n(query.begin(), idBytes, data.begin());
  answer_.Send(data);
}

void DatagramHandler::Forward(std::span<const std::uint8_t> query, QuestionKind kind,
                               RelayClock::time_point now) {
  if (pending_.Full()) {
    RelayTimeOut();  // no room to wait for an answer: answered as a time-out, never dropped
    return;
  }
  if (dumps_) platform::WriteWholeSilently(incomingDump_, query);
  platform::Ipv4Endpoint target;
  try {
    target = upstream_.Send(query);
  } catch (const platform::UdpError&) {
    return;
  }
  pending_.Add(now + kAnswerTimeout, target, TransactionId(query), kind, name_);
}

void DatagramHandler::UpstreamRead(std::span<const std::uint8_t> data,
                                    const platform::Ipv4Endpoint& from) {
  const QuestionKind kind = ReadQuestion(data, answerName_);
  bool dumped = false;
  bool cached = false;
  // Only an answer from where its query went, with its ID and its question, completes it;
  // anything else on this socket (late, spoofed, stray) is dropped.
  pending_.CompleteMatching(from, TransactionId(data), kind, answerName_,
                            [&](const PendingQuery& query) {
                              if (dumps_ && !dumped) {
                                platform::WriteWholeSilently(responseDump_, data);
                                dumped = true;
                              }
                              if (!SendToAnswerEndpoint(data) || cached || data.empty()) return;
                              cache_.Lock().Add(query.name, query.kind, data);
                              cached = true;
                            });
}

void DatagramHandler::CompleteDue(RelayClock::time_point now) {
  pending_.ExpireDue(now, [&](const PendingQuery&) { RelayTimeOut(); });
}

void DatagramHandler::RelayTimeOut() {
  if (dumps_) platform::WriteWholeSilently(responseDump_, {});
  SendToAnswerEndpoint({});
}

bool DatagramHandler::SendToAnswerEndpoint(std::span<const std::uint8_t> bytes) {
  try {
    answer_.Send(bytes);
    return true;
  } catch (const platform::UdpError&) {
    return false;  // ends the handling of this answer only; the relay goes on
  }
}

}  // namespace relay
