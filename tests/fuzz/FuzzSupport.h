#pragma once
// What every fuzz target shares: a check that ends the run as a crash, so that libFuzzer keeps
// the input and the replay runner fails, and a reader that splits one input into the choices
// of a run.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzsupport {

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace fuzzsupport

/// Ends the run as a crash when `condition` does not hold; kept in every build type.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzzsupport::CheckFailed(#condition, __FILE__, __LINE__))

namespace fuzzsupport {

/// Takes an input apart from the front: numbers for the choices, byte runs for the data. Past
/// the end every number reads as 0 and every run as empty, so any input is a whole run.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool Empty() const { return rest_.empty(); }
  std::size_t Left() const { return rest_.size(); }

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t Word() {
    const std::uint16_t high = Byte();
    return static_cast<std::uint16_t>(high << 8 | Byte());
  }
  /// A number from 0 to `bound` - 1 (`bound` at most 256).
  std::size_t Below(std::size_t bound) { return Byte() % bound; }
  bool Flag() { return (Byte() & 1) != 0; }

  /// The next `count` bytes, or as many as are left.
  std::span<const std::uint8_t> Bytes(std::size_t count) {
    const std::size_t n = count < rest_.size() ? count : rest_.size();
    const std::span<const std::uint8_t> run = rest_.first(n);
    rest_ = rest_.subspan(n);
    return run;
  }
  /// A run whose length comes first, as a 16-bit number capped at `longest`.
  std::span<const std::uint8_t> SizedBytes(std::size_t longest) {
    return Bytes(Word() % (longest + 1));
  }
  /// Everything left.
  std::span<const std::uint8_t> Rest() { return Bytes(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

/// A fresh folder for the files a target writes on every run, removed at exit. In memory
/// (/dev/shm) where there is one: a disk would turn each run's file writes into flushes.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "vellomir-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  /// The folder, without a trailing "/".
  const std::string& Path() const { return path_; }
  /// A path inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace fuzzsupport
