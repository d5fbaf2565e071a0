#include "platform/Paths.h"

#include <windows.h>

#include <vector>

namespace platform {
namespace {

// The longest path GetModuleFileNameA can give back.
constexpr std::size_t kLongestExecutablePath = 32768;

}  // namespace

bool IsAbsoluteSettingsPath(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

std::string ExecutablePath() {
  std::vector<char> buffer(MAX_PATH + 1);
  while (buffer.size() <= kLongestExecutablePath) {
    const DWORD length =
        ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A full buffer means the path was cut short.
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  const std::size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return {};
  return path.substr(0, separator + 1);
}

}  // namespace platform
