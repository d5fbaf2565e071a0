#include "relay/wire/PresentationName.h"

namespace relay {
namespace {

constexpr std::size_t kEscapeSize = 4;  // a backslash and three decimal digits

void AppendEscaped(std::string& text, std::uint8_t byte) {
  if (byte == '.') {
    text += "\\.";
    return;
  }
  const char escape[kEscapeSize] = {'\\', static_cast<char>('0' + byte / 100),
                                    static_cast<char>('0' + byte / 10 % 10),
                                    static_cast<char>('0' + byte % 10)};
  text.append(escape, kEscapeSize);
}

}  // namespace

void detail::AppendEscapedLabel(std::string& text, std::span<const std::uint8_t> label) {
  // Runs of bytes shown as themselves go in at once.
  std::size_t from = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (kShownAsItself[label[i]]) continue;
    text.append(reinterpret_cast<const char*>(label.data() + from), i - from);
    AppendEscaped(text, label[i]);
    from = i + 1;
  }
  text.append(reinterpret_cast<const char*>(label.data() + from), label.size() - from);
}

}  // namespace relay
