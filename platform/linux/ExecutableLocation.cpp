#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Paths.h"
#include "platform/ServiceBackend.h"
#include "platform/SystemTexts.h"

namespace platform {
namespace {

// One code point of `text` from `at` on, as systemd accepts it in a unit file: well-formed
// UTF-8, no surrogates, none of the noncharacters FDD0 to FDEF and xxFFFE, xxFFFF. Moves `at`
// past it; false when it is not such a code point.
bool TakeCleanCodePoint(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    length = 1;
    code = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return false;
  }
  if (text.size() - at < length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0u) != 0x80u) return false;
    code = (code << 6) | (next & 0x3Fu);
  }
  const std::uint32_t shortest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0;
  if (code < shortest || code > 0x10FFFF) return false;
  if ((code >= 0xD800 && code <= 0xDFFF) || (code >= 0xFDD0 && code <= 0xFDEF)) return false;
  if ((code & 0xFFFEu) == 0xFFFEu) return false;
  at += length;
  return true;
}

// Why systemd would refuse `path` as the executable of a unit, or nothing. It unquotes the
// ExecStart word and then takes no quote, backslash or control character in what is left, and
// ignores a line that is not clean UTF-8; a line break would end the setting anyway.
std::string_view Refusal(std::string_view path) {
  for (std::size_t at = 0; at < path.size();) {
    const auto c = static_cast<unsigned char>(path[at]);
    if (c == '\n' || c == '\r') return texts::kPathHasLineBreak;
    if (c == '"') return texts::kPathHasDoubleQuote;
    if (c == '\'') return texts::kPathHasSingleQuote;
    if (c == '\\') return texts::kPathHasBackslash;
    if (c < ' ' || c == 0x7F) return texts::kPathHasControlCharacter;
    if (!TakeCleanCodePoint(path, at)) return texts::kPathNotUtf8;
  }
  return {};
}

}  // namespace

bool ExecutableLocationUsable(std::string& error) {
  const std::string_view refusal = Refusal(ExecutablePath());
  if (refusal.empty()) return true;
  error = texts::SystemdCannotStart(refusal);
  return false;
}

}  // namespace platform
