#pragma once
// A system call's text of unknown length, read whole: the backends ask for paths so.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// The text `read(data, size)` writes into a buffer of `first` characters, the buffer doubled
/// each time the text fills it, up to `longest`; empty when `read` fails (returns none) or the
/// text is longer. `read` returns how many characters it wrote: a full buffer may hold only part
/// of the text, since the calls cut it short without saying so.
template <typename Char, typename Read>
std::basic_string<Char> ReadWholeText(std::size_t first, std::size_t longest, Read read) {
  std::vector<Char> buffer(first);
  while (buffer.size() <= longest) {
    const std::optional<std::size_t> length = read(buffer.data(), buffer.size());
    if (!length) return {};
    if (*length < buffer.size()) return std::basic_string<Char>(buffer.data(), *length);
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace platform
