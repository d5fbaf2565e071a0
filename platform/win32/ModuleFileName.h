#pragma once
// The running executable's path, as either of the system's calls spells it.

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/WholeText.h"

namespace platform::win32 {

/// The longest path GetModuleFileNameA and GetModuleFileNameW can give back.
inline constexpr std::size_t kLongestModulePath = 32768;

/// The full path of the running executable by `call`, GetModuleFileNameA (char) or
/// GetModuleFileNameW (wchar_t); empty when unknown.
template <typename Char, typename Call>
std::basic_string<Char> ModuleFileName(Call call) {
  const auto fileName = [call](Char* data, std::size_t size) -> std::optional<std::size_t> {
    const DWORD length = call(nullptr, data, static_cast<DWORD>(size));
    if (length == 0) return std::nullopt;
    return length;
  };
  return ReadWholeText<Char>(MAX_PATH + 1, kLongestModulePath, fileName);
}

}  // namespace platform::win32
