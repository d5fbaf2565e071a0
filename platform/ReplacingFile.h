#pragma once
// A file replaced whole or not at all: its new bytes go to a temporary file beside it, which is
// flushed to the disk and then renamed over it, so that a crash at any moment leaves either
// the old file or the new one, each whole.

#include <cstdint>
#include <span>
#include <string>

namespace platform {

/// The new content of the file at a path, written to that path and ".tmp" until Commit.
class ReplacingFile {
 public:
  /// Creates (or truncates) the temporary file; Failed() tells whether it could be.
  explicit ReplacingFile(std::string path);
  /// Closes the temporary file and removes it, unless it was committed.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  /// Appends `bytes` to the temporary file; false (and every later call false) on an error.
  bool Write(std::span<const std::uint8_t> bytes);
  /// Flushes the temporary file to the disk, closes it and renames it over the file, and on
  /// Linux flushes the folder's entry too. False, with the old file as it was, on an error.
  bool Commit();
  /// Whether an error has happened; Error() names it.
  bool Failed() const { return !error_.empty(); }
  /// The system's text of the first error; empty when none happened.
  const std::string& Error() const { return error_; }
  /// The temporary file's path.
  const std::string& TemporaryPath() const { return temporary_; }

 private:
  /// Closes the handle if open.
  void Close();

  std::string path_;
  std::string temporary_;
  std::intptr_t handle_ = -1;  ///< the backend's file handle; -1 when closed
  bool committed_ = false;
  std::string error_;
};

}  // namespace platform
