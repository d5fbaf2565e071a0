#pragma once
// DNS messages as they go over TCP: each after a two-byte length (RFC 1035 §4.2.2).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace testsupport {

/// `message` after the two-byte big-endian length `declared`, which a hostile peer may make
/// larger than the message; throws std::invalid_argument past 65,535. Sized once and then
/// written, as GCC 12 at -O3 takes an insert after a two-byte initializer for a write past it.
inline std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& message,
                                        std::size_t declared) {
  if (declared > 0xFFFF) throw std::invalid_argument("too long for a length prefix");
  std::vector<std::uint8_t> framed(2 + message.size());
  framed[0] = static_cast<std::uint8_t>(declared >> 8);
  framed[1] = static_cast<std::uint8_t>(declared & 0xFF);
  std::copy(message.begin(), message.end(), framed.begin() + 2);
  return framed;
}

/// `message` after its own length.
inline std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& message) {
  return Framed(message, message.size());
}

}  // namespace testsupport
