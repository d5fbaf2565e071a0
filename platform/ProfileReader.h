#pragma once
// Windows initialisation files read with the private-profile rules.

#include <string>
#include <string_view>

namespace platform {

/// The longest value a profile read gives back (a 2,048-byte buffer with its zero byte).
inline constexpr std::size_t kProfileValueLimit = 2047;

/// What a profile read found for one key.
struct ProfileValue {
  /// The value, or the fallback when file, section or key is missing. For a value longer than
  /// kProfileValueLimit, only its first kProfileValueLimit bytes (whole characters), which are
  /// not the value and serve only to say where it was cut.
  std::string text;
  /// Whether the value is longer than kProfileValueLimit: a value cut short can mean something
  /// else than the whole (a network's prefix length losing a digit), so it is never taken.
  bool tooLong = false;

  friend bool operator==(const ProfileValue&, const ProfileValue&) = default;
};

/// The value of `key` in `section` of the file at `path`, as the private-profile reader gives
/// it (ending at a zero byte; its quote pair dropped), or `fallback` when file, section or key
/// is missing. A value is too long when it is longer than kProfileValueLimit once its quotes
/// are dropped. A file that starts with the UTF-16 little-endian byte-order mark holds Unicode
/// text; the value comes in the system's narrow text (UTF-8 on Linux, the ANSI code page on
/// Windows).
ProfileValue ReadProfileString(const std::string& path, std::string_view section,
                               std::string_view key, std::string_view fallback);

}  // namespace platform
