#pragma once
// A query name as the activity log shows it: in the presentation form of DNS names (RFC 1035
// section 5.1), letter case kept (RFC 4343). The text holds only the printable ASCII bytes 33 to
// 126, and each name has one text that no other name, nor any other text of the log, shares:
// a dot inside a label, a space or a line break can never pass for something else.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "relay/wire/Wire.h"

namespace relay {

/// What follows the text of a name longer than kLongestName (relay/wire/Wire.h), which no plain
/// query holds; the text before it shows the labels, or their parts, that lie inside the name's
/// first kLongestName bytes in wire form. Never part of another name's text: a dot inside a label
/// is written escaped ("\."), and no label is empty, so read from the start, escape by escape, a
/// text holds two bare dots in a row nowhere else.
inline constexpr std::string_view kCutNameMark = "...";

/// The most bytes the text of one name can take: the bytes after the first length byte inside
/// the first kLongestName bytes each written as an escape of four bytes, and kCutNameMark.
inline constexpr std::size_t kLongestNameText = 4 * (kLongestName - 1) + kCutNameMark.size();

/// Appends one label of a name to `text`, which holds the text of the name's earlier labels
/// (empty before the first): a "." unless `text` is empty, then the label's bytes. A byte from 0
/// to 32 or from 127 to 255 and the backslash are written as a backslash and the byte's value in
/// three decimal digits ("\032", "\092", "\255"), a dot as "\.", every other byte as itself.
/// `at` is where the label's first byte lies in the name's wire form (1 for the first label,
/// after its length byte); `label` holds its bytes as far as the datagram holds them. Only the
/// bytes inside the first kLongestName bytes of the wire form are written; a label with none
/// there (or none at all, cut by the datagram's end) appends nothing, not even the ".". Allocates
/// only when `text` lacks the capacity. Inline, as the question's walk calls it for every label:
/// a label with nothing to escape costs a look at each byte and one append.
inline void AppendNameLabel(std::string& text, std::size_t at, std::span<const std::uint8_t> label);

/// Ends the text of a name whose wire form took `wireSize` bytes (as far as the datagram holds
/// it): kCutNameMark follows when that is more than kLongestName, nothing otherwise.
inline void EndNameText(std::string& text, std::size_t wireSize);

namespace detail {

/// The bytes a name's text shows as themselves: the printable ASCII bytes except the two whose
/// meaning in the text is their own, the backslash (an escape) and the dot (between labels).
inline constexpr std::array<bool, 256> kShownAsItself = [] {
  std::array<bool, 256> shown{};
  for (std::size_t byte = 33; byte < 127; ++byte) shown[byte] = byte != '\\' && byte != '.';
  return shown;
}();

/// Appends `label`, every byte as itself or escaped, for a label that holds a byte to escape.
void AppendEscapedLabel(std::string& text, std::span<const std::uint8_t> label);

}  // namespace detail

inline void AppendNameLabel(std::string& text, std::size_t at,
                            std::span<const std::uint8_t> label) {
  if (at >= kLongestName || label.empty()) return;
  label = label.first(std::min(label.size(), kLongestName - at));
  if (!text.empty()) text.push_back('.');
  for (const std::uint8_t byte : label) {
    if (!detail::kShownAsItself[byte]) {
      detail::AppendEscapedLabel(text, label);
      return;
    }
  }
  text.append(reinterpret_cast<const char*>(label.data()), label.size());
}

inline void EndNameText(std::string& text, std::size_t wireSize) {
  if (wireSize > kLongestName) text += kCutNameMark;
}

}  // namespace relay
