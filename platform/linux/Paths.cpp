#include "platform/Paths.h"

#include <unistd.h>

#include <vector>

namespace platform {
namespace {

// Bounds the buffer growth for the link target of /proc/self/exe.
constexpr std::size_t kLongestExecutablePath = 1 << 16;

}  // namespace

bool IsAbsoluteSettingsPath(std::string_view path) { return path.starts_with('/'); }

std::string ExecutablePath() {
  std::vector<char> buffer(256);
  while (buffer.size() <= kLongestExecutablePath) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    // readlink cuts silently, so a full buffer may hold only part of the path.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

}  // namespace platform
