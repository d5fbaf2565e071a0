#include "platform/SilentFile.h"

#include <windows.h>

#include <algorithm>

namespace platform {
namespace {

// MAX_PATH less its zero: longer paths are not opened, on either build.
constexpr std::size_t kLongestPath = 259;
// What one WriteFile is given at most; its count is 32 bits wide.
constexpr std::size_t kLargestWrite = std::size_t{1} << 30;

void WriteSilently(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                   const void* data, std::size_t size) {
  if (path.empty() || path.size() > kLongestPath) return;
  const HANDLE file = ::CreateFileA(path.c_str(), access, share, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // A batch of log lines goes in whole: a short write goes on with the rest, a failed one
  // loses it, as every error here does.
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, kLargestWrite));
    DWORD written = 0;
    if (!::WriteFile(file, next, chunk, &written, nullptr) || written == 0) break;
    next += written;
    size -= written;
  }
  ::CloseHandle(file);
}

}  // namespace

void AppendSilently(const std::string& path, std::string_view bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands after the last byte.
  WriteSilently(path, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, bytes.data(), bytes.size());
}

void WriteWholeSilently(const std::string& path, std::span<const std::uint8_t> bytes) {
  WriteSilently(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS,
                bytes.data(), bytes.size());
}

}  // namespace platform
