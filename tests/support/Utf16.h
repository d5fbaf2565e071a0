#pragma once
// Settings files as Windows editors save them: UTF-16 made from the UTF-8 text a test writes.

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

/// `utf8` (well-formed, as a test writes it) in UTF-16, each code unit low byte first unless
/// `bigEndian`, after the byte-order mark (FF FE, or FE FF) unless `mark` is false.
inline std::string Utf16(std::string_view utf8, bool bigEndian = false, bool mark = true) {
  std::string bytes;
  const auto put = [&](std::uint32_t unit) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  };
  if (mark) put(0xFEFF);
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<std::uint8_t>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
      c = (c << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
    i += length;
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return bytes;
}

}  // namespace testsupport
