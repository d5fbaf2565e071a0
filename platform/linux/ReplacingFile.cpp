#include "platform/ReplacingFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace platform {
namespace {

std::string SystemError(const char* step) {
  return std::string(step) + ": " + std::strerror(errno);
}

// The folder that holds `path`, for flushing the entry a rename changed.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ReplacingFile::ReplacingFile(std::string path)
    : path_(std::move(path)), temporary_(path_ + ".tmp") {
  // Only the service's own account reads what it kept: the answers say who asked what.
  const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = SystemError("open");
    return;
  }
  handle_ = fd;
}

ReplacingFile::~ReplacingFile() {
  Close();
  if (!committed_) (void)::unlink(temporary_.c_str());
}

void ReplacingFile::Close() {
  if (handle_ < 0) return;
  if (::close(static_cast<int>(handle_)) != 0 && error_.empty()) error_ = SystemError("close");
  handle_ = -1;
}

bool ReplacingFile::Write(std::span<const std::uint8_t> bytes) {
  if (Failed() || handle_ < 0) return false;
  const auto* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(static_cast<int>(handle_), next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error_ = written < 0 ? SystemError("write") : "write: nothing written";
      return false;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

bool ReplacingFile::Commit() {
  if (Failed() || handle_ < 0) return false;
  if (::fsync(static_cast<int>(handle_)) != 0) {
    error_ = SystemError("fsync");
    return false;
  }
  Close();
  if (Failed()) return false;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error_ = SystemError("rename");
    return false;
  }
  committed_ = true;
  // The rename is durable once the folder's entry is on the disk too.
  const int folder = ::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    error_ = SystemError("open folder");
    return false;
  }
  const bool synced = ::fsync(folder) == 0;
  if (!synced) error_ = SystemError("fsync folder");
  ::close(folder);
  return synced;
}

}  // namespace platform
