#pragma once
// A TCP asker in memory for the handler's tests: it keeps every question it is given, and asks
// no one.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Udp.h"
#include "relay/forward/PendingQueries.h"
#include "relay/forward/TcpAsker.h"

namespace testsupport {

/// A question the handler asked over TCP, copied out of the call.
struct AskedQuestion {
  std::uint64_t ticket = 0;
  platform::Endpoint upstream;
  std::vector<std::uint8_t> query;
  std::string question;
  relay::RelayClock::time_point deadline;
};

/// Keeps what it is given, or refuses it while `refuse` is set.
class RecordingAsker : public relay::TcpAsker {
 public:
  bool Ask(const relay::TcpQuestion& question) override {
    if (refuse) return false;
    asked.push_back({question.ticket, question.upstream,
                     std::vector<std::uint8_t>(question.query.begin(), question.query.end()),
                     std::string(question.question), question.deadline});
    return true;
  }
  bool refuse = false;
  std::vector<AskedQuestion> asked;
};

}  // namespace testsupport
