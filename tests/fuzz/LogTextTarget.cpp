// Any message, such as a crafted query name, through the log-line escaping: what is already in
// the line stays, no control byte, DEL or bare backslash comes through (so no message can end
// its line or fake the start of another), and the escaping reads back to the message exactly.

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "shell/LogText.h"

namespace {

bool Escaped(unsigned char byte) { return byte < 32 || byte == 127 || byte == '\\'; }

// The message back from its escaped form; false when the form is not one AppendLogText makes.
bool Unescape(std::string_view text, std::string& message) {
  message.clear();
  for (std::size_t p = 0; p < text.size(); ++p) {
    const auto byte = static_cast<unsigned char>(text[p]);
    if (byte != '\\') {
      if (Escaped(byte)) return false;
      message.push_back(text[p]);
      continue;
    }
    if (text.size() - p < 4) return false;
    int value = 0;
    for (std::size_t i = 1; i <= 3; ++i) {
      const char digit = text[p + i];
      if (digit < '0' || digit > '9') return false;
      value = value * 10 + (digit - '0');
    }
    if (value > 255 || !Escaped(static_cast<unsigned char>(value))) return false;
    message.push_back(static_cast<char>(value));
    p += 3;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  static const std::string kLineStart = "12/16/26 02:13:09 Cache Hit ";
  std::string line = kLineStart;
  shell::AppendLogText(line, message);

  FUZZ_CHECK(line.compare(0, kLineStart.size(), kLineStart) == 0);
  const std::string_view escaped = std::string_view(line).substr(kLineStart.size());
  std::size_t escapes = 0;
  for (char c : message) escapes += Escaped(static_cast<unsigned char>(c)) ? 1 : 0;
  FUZZ_CHECK(escaped.size() == message.size() + 3 * escapes);
  for (char c : escaped) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 32 && byte != 127);
  }
  std::string back;
  FUZZ_CHECK(Unescape(escaped, back));
  FUZZ_CHECK(back == message);

  // Appending in two pieces gives the same line: the escaping holds no state between bytes.
  std::string pieces = kLineStart;
  const std::size_t cut = size / 2;
  shell::AppendLogText(pieces, message.substr(0, cut));
  shell::AppendLogText(pieces, message.substr(cut));
  FUZZ_CHECK(pieces == line);
  return 0;
}
