/*
 * Shapes each answer for its waiter in outgoing_, a copy, so that the original serves the next
 * waiter unchanged, and passes it to the header's Deliver to be sent and timed.
 */
#include "relay/forward/AnswerSender.h"

namespace relay {

void AnswerSender::SendEmpty(RelayCount& reason, RelayClock::time_point arrived, AnswerSource why) {
  DumpAnswer({});
  // The reason is counted only when the datagram went; otherwise Deliver has counted sendFailed.
  if (Send({}, arrived, why)) reason.Add();
}

void AnswerSender::SendEmptyFor(const Waiter& waiter, RelayCount& reason, AnswerSource why) {
  DumpAnswer({});
  if (SendFor(waiter, {}, why)) reason.Add();
}

bool AnswerSender::SendTo(const Waiter& waiter, std::span<const std::uint8_t> answer,
                          const AnswerView& view, std::size_t nameEnd, bool plain) {
  if (view.HasCookie() && !waiter.asked) {
    outgoing_.assign(withoutCookie_.begin(), withoutCookie_.end());
  } else {
    outgoing_.assign(answer.begin(), answer.end());
  }
  PutIdBytes(outgoing_, std::span(waiter.id).first(waiter.idSize));
  if (plain) ApplyCase(outgoing_, nameEnd, waiter.nameCase);
  if (!SendFor(waiter, outgoing_, AnswerSource::kUpstream)) return false;
  counters_.answered.Add();
  return true;
}

void AnswerSender::SendHeld(const Waiter& waiter, std::span<const std::uint8_t> held, bool plain) {
  const QuestionView asked = ReadQuestionKey(held, question_);
  const AnswerView view = plain ? ReadAnswer(held, asked.end) : AnswerView{};
  // Must come before SendTo, which sends withoutCookie_ to a waiter that did not ask upstream and
  // would otherwise send an earlier answer.
  if (view.HasCookie()) KeepWithoutCookie(held, view);
  DumpAnswer(held);
  SendTo(waiter, held, view, asked.nameEnd, plain);
}

}  // namespace relay
