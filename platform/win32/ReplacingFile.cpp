#include "platform/ReplacingFile.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/win32/SystemError.h"

namespace platform {
namespace {

// What one WriteFile is given at most; its count is 32 bits wide.
constexpr std::size_t kLargestWrite = std::size_t{1} << 30;

std::string LastError(const char* step) {
  return std::string(step) + ": " + win32::SystemErrorText(::GetLastError());
}

// The shared header holds the file's handle as an integer, which the system gave as a pointer.
HANDLE HandleOf(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

ReplacingFile::ReplacingFile(std::string path)
    : path_(std::move(path)), temporary_(path_ + ".tmp") {
  const HANDLE file = ::CreateFileA(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = LastError("CreateFile");
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

ReplacingFile::~ReplacingFile() {
  Close();
  if (!committed_) (void)::DeleteFileA(temporary_.c_str());
}

void ReplacingFile::Close() {
  if (handle_ == -1) return;
  if (!::CloseHandle(HandleOf(handle_)) && error_.empty()) error_ = LastError("CloseHandle");
  handle_ = -1;
}

bool ReplacingFile::Write(std::span<const std::uint8_t> bytes) {
  if (Failed() || handle_ == -1) return false;
  const std::uint8_t* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const auto chunk = static_cast<DWORD>(std::min(left, kLargestWrite));
    DWORD written = 0;
    if (!::WriteFile(HandleOf(handle_), next, chunk, &written, nullptr) || written == 0) {
      error_ = LastError("WriteFile");
      return false;
    }
    next += written;
    left -= written;
  }
  return true;
}

bool ReplacingFile::Commit() {
  if (Failed() || handle_ == -1) return false;
  if (!::FlushFileBuffers(HandleOf(handle_))) {
    error_ = LastError("FlushFileBuffers");
    return false;
  }
  Close();
  if (Failed()) return false;
  // Write-through: MoveFileEx returns once the rename is on the disk.
  if (!::MoveFileExA(temporary_.c_str(), path_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error_ = LastError("MoveFileEx");
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace platform
