#include "shell/IntegerText.h"

#include "platform/AsciiText.h"

namespace shell {

using platform::HexDigitValue;

std::int32_t IntegerOrDefault(std::string_view text, std::int32_t fallback) {
  std::size_t p = 0;
  while (p < text.size() && text[p] == ' ') ++p;  // tabs are not skipped
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';

  std::string_view rest = text.substr(p);
  std::size_t prefix = 0;
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    prefix = 2;
  } else if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
    prefix = 1;
  }

  if (prefix > 0) {
    std::string_view digits = rest.substr(prefix);
    if (digits.empty() || digits.size() > 8) return fallback;
    std::uint32_t pattern = 0;
    for (char c : digits) {
      int v = HexDigitValue(c);
      if (v < 0) return fallback;
      pattern = (pattern << 4) | static_cast<std::uint32_t>(v);
    }
    // The pattern is read as a signed 32-bit value first, then the sign applies, wrapping.
    if (negative) pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
  }

  if (rest.empty()) return fallback;
  std::int64_t magnitude = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return fallback;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 2147483648LL) return fallback;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return fallback;
  return static_cast<std::int32_t>(value);
}

}  // namespace shell
