#include "relay/Question.h"

#include <algorithm>

namespace relay {

QuestionKind ReadQuestion(std::span<const std::uint8_t> datagram, std::string& name) {
  name.clear();
  const std::size_t n = datagram.size();
  std::size_t p = kQuestionOffset;
  bool ended = false;  // the name was closed by its zero length byte
  while (p < n) {
    const std::size_t length = datagram[p++];
    if (length == 0) {
      ended = true;
      break;
    }
    if (p >= n) break;
    const std::size_t available = std::min(length, n - p);
    name.append(reinterpret_cast<const char*>(datagram.data() + p), available);
    name.push_back('.');
    p += length;
  }
  if (!name.empty()) name.pop_back();

  QuestionKind kind;
  if (ended && n >= 4 && p <= n - 4) {
    kind.present = true;
    kind.type = static_cast<std::uint16_t>(datagram[p] << 8 | datagram[p + 1]);
    kind.klass = static_cast<std::uint16_t>(datagram[p + 2] << 8 | datagram[p + 3]);
  }
  return kind;
}

}  // namespace relay
