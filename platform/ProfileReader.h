#pragma once
// Windows initialisation files read with the private-profile rules.

#include <string>
#include <string_view>

namespace platform {

/// The longest text a profile read gives back (a 2,048-byte buffer with its zero byte).
inline constexpr std::size_t kProfileValueLimit = 2047;

/// The value of `key` in `section` of the file at `path`, as the private-profile reader gives
/// it (at most kProfileValueLimit bytes, ending at a zero byte), or `fallback` when file, section
/// or key is missing. A file that starts with the UTF-16 little-endian byte-order mark holds
/// Unicode text; the value comes in the system's narrow text (UTF-8 on Linux, the ANSI code page
/// on Windows).
std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view fallback);

}  // namespace platform
