#pragma once
// File writes that never fail visibly: every error of open, write and close is swallowed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

/// Appends all of `bytes` after the last byte of the file at `path`, with one open and one
/// close, creating the file when no file is there. A folder of that name, a missing folder or
/// a refused write loses the bytes. Waits as long as opening and writing take: a FIFO without
/// a reader, or a stalled disk, holds the caller.
void AppendSilently(const std::string& path, std::string_view bytes);

/// Creates or truncates the file at `path` and writes `bytes` with one write; errors are lost.
void WriteWholeSilently(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace platform
