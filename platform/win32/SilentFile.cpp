#include "platform/SilentFile.h"

#include <windows.h>

namespace platform {
namespace {

// MAX_PATH less its zero: longer paths are not opened, on either build.
constexpr std::size_t kLongestPath = 259;

void WriteSilently(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                   const void* data, std::size_t size) {
  if (path.empty() || path.size() > kLongestPath) return;
  const HANDLE file = ::CreateFileA(path.c_str(), access, share, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  // One write; a short or failed one loses the rest, as every error here does.
  if (size > 0) (void)::WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr);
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
