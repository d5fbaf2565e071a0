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

TDatagramHandler::TDatagramHandler(TCache& cache, LogSink& log, TIdUDPClient& upstream,
                                   TIdUDPClient& answer)
    : cache_(cache), log_(log), upstream_(upstream), answer_(answer) {}

void TDatagramHandler::SetDumps(bool enabled, const std::string& logFile) {
  dumps_ = enabled;
  incomingDump_ = logFile + ".incoming.bin";
  responseDump_ = logFile + ".response.bin";
}

void TDatagramHandler::IdUDPServer1UDPRead(std::span<const std::uint8_t> AData,
                                           RelayClock::time_point now) {
  const QuestionKind kind = ReadQuestion(AData, name_);
  bool hit = false;
  {
    TCache::Locked cache = cache_.Lock();
    if (TCacheEntry* entry = cache.Find(name_, kind)) {
      try {
        AnswerFromCache(*entry, AData);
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
  Forward(AData, kind, now);
}

void TDatagramHandler::AnswerFromCache(TCacheEntry& entry, std::span<const std::uint8_t> query) {
  // The cached answer takes the new query's transaction ID, and keeps it.
  std::span<std::uint8_t> data = entry.Data();
  const std::size_t idBytes = std::min({query.size(), data.size(), std::size_t{2}});
  std::copy_n(query.begin(), idBytes, data.begin());
  answer_.Send(data);
}

void TDatagramHandler::Forward(std::span<const std::uint8_t> query, QuestionKind kind,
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

void TDatagramHandler::UpstreamRead(std::span<const std::uint8_t> data,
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

void TDatagramHandler::CompleteDue(RelayClock::time_point now) {
  pending_.ExpireDue(now, [&](const PendingQuery&) { RelayTimeOut(); });
}

void TDatagramHandler::RelayTimeOut() {
  if (dumps_) platform::WriteWholeSilently(responseDump_, {});
  SendToAnswerEndpoint({});
}

bool TDatagramHandler::SendToAnswerEndpoint(std::span<const std::uint8_t> bytes) {
  try {
    answer_.Send(bytes);
    return true;
  } catch (const platform::UdpError&) {
    return false;  // ends the handling of this answer only; the relay goes on
  }
}

}  // namespace relay
