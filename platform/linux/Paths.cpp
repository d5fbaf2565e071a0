#include "platform/Paths.h"

#include <unistd.h>

#include <optional>

#include "platform/WholeText.h"

namespace platform {
namespace {

// Bounds the buffer growth for the link target of /proc/self/exe.
constexpr std::size_t kLongestExecutablePath = 1 << 16;

}  // namespace

bool IsAbsoluteSettingsPath(std::string_view path) { return path.starts_with('/'); }

std::string ExecutablePath() {
  const auto readLink = [](char* data, std::size_t size) -> std::optional<std::size_t> {
    const ssize_t length = ::readlink("/proc/self/exe", data, size);
    if (length < 0) return std::nullopt;
    return static_cast<std::size_t>(length);
  };
  return ReadWholeText<char>(256, kLongestExecutablePath, readLink);
}

std::string_view PathSeparators() { return "/"; }

}  // namespace platform
