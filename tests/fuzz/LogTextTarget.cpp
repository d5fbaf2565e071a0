// Any message, such as the banner's settings text or a query name's text, through the log-line
// escaping: what is already in the line stays, no control byte or DEL comes through (so no
// message can end its line or fake the start of another), each byte of the message is written
// as itself or as its escape, and escaping the result again changes nothing, so a name in
// presentation form is never escaped twice.

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "shell/LogText.h"

namespace {

bool Escaped(unsigned char byte) { return byte < 32 || byte == 127; }

// Whether `text` is `message` with each escaped byte as a backslash and three decimal digits,
// and every other byte as itself.
bool WrittenAs(std::string_view message, std::string_view text) {
  std::size_t p = 0;
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (!Escaped(byte)) {
      if (p >= text.size() || text[p] != c) return false;
      ++p;
      continue;
    }
    if (text.size() - p < 4 || text[p] != '\\') return false;
    int value = 0;
    for (std::size_t i = 1; i <= 3; ++i) {
      const char digit = text[p + i];
      if (digit < '0' || digit > '9') return false;
      value = value * 10 + (digit - '0');
    }
    if (value != byte) return false;
    p += 4;
  }
  return p == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  static const std::string kLineStart = "12/16/26 02:13:09 Cache Hit ";
  std::string line = kLineStart;
  shell::AppendLogText(line, message);

  FUZZ_CHECK(line.compare(0, kLineStart.size(), kLineStart) == 0);
  const std::string_view escaped = std::string_view(line).substr(kLineStart.size());
  for (char c : escaped) FUZZ_CHECK(!Escaped(static_cast<unsigned char>(c)));
  FUZZ_CHECK(WrittenAs(message, escaped));

  // Escaped text escapes to itself: what the line holds passes unchanged.
  std::string again;
  shell::AppendLogText(again, escaped);
  FUZZ_CHECK(again == escaped);

  // Appending in two pieces gives the same line: the escaping holds no state between bytes.
  std::string pieces = kLineStart;
  const std::size_t cut = size / 2;
  shell::AppendLogText(pieces, message.substr(0, cut));
  shell::AppendLogText(pieces, message.substr(cut));
  FUZZ_CHECK(pieces == line);
  return 0;
}
