#pragma once
// A query name's text in the activity log, read back, and the labels a datagram's bytes say it
// must show: an independent reading of the presentation form, so that tests and fuzz models
// check the relay's text against the bytes it came from rather than against a second copy of
// its rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

/// A name as its log text shows it: the labels (their bytes, as far as they are shown) and
/// whether the text ends in the mark of a name longer than 255 bytes in wire form.
struct ShownName {
  std::vector<std::string> labels;
  bool longerThanShown = false;

  friend bool operator==(const ShownName&, const ShownName&) = default;
};

/// The bytes of a name's text that stand for themselves: printable ASCII but the space, the
/// backslash and the dot.
inline bool StandsForItself(std::uint8_t byte) {
  return byte > 32 && byte < 127 && byte != '\\' && byte != '.';
}

/// Reads a name's log text back. Nothing when the text is not one the relay writes: a byte
/// outside 33 to 126, an empty label, a stray or incomplete escape, or an escape of a byte that
/// stands for itself (each name has exactly one text).
inline std::optional<ShownName> ReadNameText(std::string_view text) {
  constexpr std::string_view kMark = "...";
  ShownName shown;
  if (text.empty()) return shown;
  std::string label;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const auto byte = static_cast<std::uint8_t>(text[p]);
    if (byte == '.') {
      if (label.empty()) return std::nullopt;
      shown.labels.push_back(label);
      label.clear();
      if (text.substr(p) == kMark) {
        shown.longerThanShown = true;
        return shown;
      }
    } else if (byte == '\\') {
      if (p + 1 < text.size() && text[p + 1] == '.') {
        label.push_back('.');
        p += 1;
        continue;
      }
      if (text.size() - p < 4) return std::nullopt;
      int value = 0;
      for (std::size_t i = 1; i <= 3; ++i) {
        const char digit = text[p + i];
        if (digit < '0' || digit > '9') return std::nullopt;
        value = value * 10 + (digit - '0');
      }
      if (value > 255 || value == '.' || StandsForItself(static_cast<std::uint8_t>(value)))
        return std::nullopt;
      label.push_back(static_cast<char>(value));
      p += 3;
    } else if (StandsForItself(byte)) {
      label.push_back(static_cast<char>(byte));
    } else {
      return std::nullopt;
    }
  }
  if (label.empty()) return std::nullopt;
  shown.labels.push_back(label);
  return shown;
}

/// What the log text of the question name in `datagram` must show: its labels from byte 12 on,
/// up to the zero length byte or the datagram's end, each kept to the bytes that lie inside the
/// name's first 255 bytes in wire form (a label with none there is not shown), and whether the
/// name takes more than 255 bytes, as far as the datagram holds it.
inline ShownName ExpectedShownName(std::span<const std::uint8_t> datagram) {
  constexpr std::size_t kStart = 12;
  constexpr std::size_t kShownBytes = 255;
  ShownName shown;
  std::size_t p = kStart;
  while (p < datagram.size()) {
    const std::size_t length = datagram[p++];
    if (length == 0) break;
    std::string label;
    for (std::size_t i = 0; i < length && p < datagram.size(); ++i, ++p)
      if (p - kStart < kShownBytes) label.push_back(static_cast<char>(datagram[p]));
    if (!label.empty()) shown.labels.push_back(label);
  }
  shown.longerThanShown = p > kStart && p - kStart > kShownBytes;
  return shown;
}

}  // namespace testsupport
