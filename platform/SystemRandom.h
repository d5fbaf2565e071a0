#pragma once
// The system's cryptographic random source.

#include <cstdint>
#include <span>

namespace platform {

/// Fills `bytes` from the system's cryptographic random source; throws std::runtime_error
/// when the system gives none (a relay without secrets must not run).
void FillFromSystemRandom(std::span<std::uint8_t> bytes);

}  // namespace platform
