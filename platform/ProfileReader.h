#pragma once
// Windows initialisation files read with the private-profile rules.

#include <string>
#include <string_view>

namespace platform {

/// The longest text a profile read gives back (a 2,048-byte buffer with its zero byte).
inline constexpr std::size_t kProfileValueLimit = 2047;

/// The value of `key` in `section` of the file at `path`, as the private-profile reader gives
/// it (at most kProfileValueLimit characters), or `fallback` when file, section or key is missing.
std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view fallback);

}  // namespace platform
