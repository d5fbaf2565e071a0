#pragma once
// Integer settings as the settings file spells them.

#include <cstdint>
#include <string_view>

namespace shell {

/// The signed 32-bit value of `text`, or `fallback` when the text is not one whole integer:
/// optional leading spaces, an optional sign, then decimal digits or at most eight hex digits
/// after "$", "x", "X", "0x" or "0X" (the 32-bit pattern taken as signed).
std::int32_t IntegerOrDefault(std::string_view text, std::int32_t fallback);

}  // namespace shell
