#include "platform/ProfileReader.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/AsciiText.h"

namespace platform {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool SameName(std::string_view a, std::string_view b) { return EqualsIgnoringAsciiCase(a, b); }

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// What the reader hands back for a stored value: a quote pair is dropped only when the whole
// value fits the buffer, because a value cut short has lost its closing quote.
std::string CopyValue(std::string_view value) {
  if (value.size() > kProfileValueLimit) return std::string(value.substr(0, kProfileValueLimit));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// Looks `key` up in the first section called `section`; later sections of that name are unread.
std::optional<std::string> FindValue(std::string_view text, std::string_view section,
                                     std::string_view key) {
  bool inSection = false;
  bool sectionSeen = false;
  while (!text.empty()) {
    // CR, LF and CRLF all end a line; the blank lines CRLF leaves behind are skipped.
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    if (!line.empty() && line.front() == '[') {
      if (sectionSeen) return std::nullopt;
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) continue;
      inSection = SameName(Trim(line.substr(1, close - 1)), section);
      sectionSeen = inSection;
      continue;
    }
    if (!inSection) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (SameName(Trim(line.substr(0, equals)), key)) {
      return CopyValue(Trim(line.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string(fallback);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::string(fallback);

  std::string_view text = content;
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  const std::optional<std::string> value = FindValue(text, section, key);
  return value ? *value : std::string(fallback);
}

}  // namespace platform
