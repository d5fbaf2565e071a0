#include "platform/SilentFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// The longest path the Windows build can open; refusing longer ones keeps both builds alike.
constexpr std::size_t kLongestPath = 259;

void WriteAndClose(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    // A failed or stalled write loses the rest, as every error here does.
    if (written <= 0) break;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void WriteSilently(const std::string& path, int flags, const char* data, std::size_t size) {
  if (path.empty() || path.size() > kLongestPath) return;
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAndClose(fd, data, size);
}

}  // namespace

void AppendSilently(const std::string& path, std::string_view bytes) {
  WriteSilently(path, O_APPEND, bytes.data(), bytes.size());
}

void WriteWholeSilently(const std::string& path, std::span<const std::uint8_t> bytes) {
  WriteSilently(path, O_TRUNC, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace platform
