#include "relay/forward/CacheFront.h"

namespace relay {
namespace {

constexpr std::string_view kHitPrefix = "Cache Hit ";

// The relay's time as the cache keeps it.
std::int64_t MillisecondsOf(RelayClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

bool CacheFront::ServeHit(std::span<const std::uint8_t> datagram, const QuestionView& question,
                          RelayClock::time_point now) {
  if (!question.Plain()) return false;
  AnswerAge age;
  {
    // Copied out, so that no lock is held while the answer is sent. An answer larger than
    // the client's payload size is no answer for it: it is asked for again. So is one past its
    // lifetime, which the new answer replaces.
    AnswerCache::Locked cache = cache_.Lock();
    CachedAnswer* entry = cache.Find(question.cacheKey);
    if (entry == nullptr || !Fits(entry->Size(), question.udpPayloadSize)) return false;
    age = AgeOf(*entry, now);
    if (age.state != AnswerAge::State::kFresh) {
      counters_.expired.Add();
      return false;
    }
    const auto data = entry->Data();
    outgoing_.assign(data.begin(), data.end());
  }
  PutIdBytes(outgoing_, IdBytes(datagram));
  // The client's own spelling of the name: the stored answer repeats the question in the
  // case of whoever asked first.
  ApplyCase(outgoing_, question.nameEnd, CaseOf(datagram, question.nameEnd));
  // How long the answer has left, in every record: a downstream cache keeps it no longer.
  if (age.aged) AgeTtls(outgoing_, age.elapsed, age.left);
  if (!sender_.Send(outgoing_, now, AnswerSource::kCacheHit)) return true;  // nothing is logged
  counters_.hits.Add();
  hitLine_.assign(kHitPrefix);
  hitLine_ += question.name;
  log_.WriteLog(hitLine_);
  return true;
}

AnswerAge CacheFront::AgeOf(const CachedAnswer& entry, RelayClock::time_point now) const {
  return AgeAt(entry.CachedAt(), entry.Lifetime(), MillisecondsOf(now), rules_);
}

bool CacheFront::FindStandIn(std::string_view key, std::uint16_t udpPayloadSize,
                             RelayClock::time_point now) {
  AnswerAge age;
  {
    AnswerCache::Locked cache = cache_.Lock();
    CachedAnswer* entry = cache.Find(key);
    if (entry == nullptr || !Fits(entry->Size(), udpPayloadSize)) return false;
    age = AgeOf(*entry, now);
    if (age.state == AnswerAge::State::kGone) return false;
    const auto data = entry->Data();
    standIn_.assign(data.begin(), data.end());
  }
  // A stale answer is served with a short TTL (RFC 8767 §4), so that it is asked for again soon.
  if (age.state == AnswerAge::State::kStale) {
    SetTtls(standIn_, kStaleTtl);
  } else if (age.aged) {
    AgeTtls(standIn_, age.elapsed, age.left);
  }
  return true;
}

void CacheFront::SendStandIn(const Waiter& waiter) {
  outgoing_.assign(standIn_.begin(), standIn_.end());
  PutIdBytes(outgoing_, std::span(waiter.id).first(waiter.idSize));
  ApplyCase(outgoing_, ReadQuestionKey(outgoing_, question_).nameEnd, waiter.nameCase);
  sender_.DumpAnswer(outgoing_);
  if (sender_.SendFor(waiter, outgoing_, AnswerSource::kStale)) counters_.staleServed.Add();
}

void CacheFront::Keep(std::string_view key, std::span<const std::uint8_t> answer,
                      RelayClock::time_point now, std::uint32_t lifetime) {
  cache_.Lock().Add(key, answer, MillisecondsOf(now), lifetime);
}

}  // namespace relay
