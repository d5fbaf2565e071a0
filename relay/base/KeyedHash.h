#pragma once
// A keyed hash for every table fed by outside bytes, and the random numbers the relay draws.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace relay {

/// A 128-bit secret: whoever does not know it cannot choose inputs that collide.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

/// A key drawn from the system's cryptographic random source.
HashKey RandomHashKey();

/// SipHash-1-3 of `bytes` under `key`: fast, and keyed so that collisions cannot be crafted.
std::uint64_t SipHash13(const HashKey& key, std::span<const std::uint8_t> bytes);

/// SipHash-1-3 of the bytes of `text` under `key`.
std::uint64_t SipHash13(const HashKey& key, std::string_view text);

/// SipHash-2-4 of `bytes` under `key`: the slower, stronger variant the numbers are drawn from.
std::uint64_t SipHash24(const HashKey& key, std::span<const std::uint8_t> bytes);

/// SipHash-1-3 of one 64-bit word under `key`.
std::uint64_t SipHash13(const HashKey& key, std::uint64_t word);

/// Unpredictable numbers for transaction IDs and source ports: SipHash-2-4, a pseudo-random
/// function, over a counter under a secret key drawn from the system at construction.
class RandomNumbers {
 public:
  /// A generator seeded from the system's cryptographic random source.
  RandomNumbers();
  /// A generator under `key`, for tests that want to repeat a sequence.
  explicit RandomNumbers(const HashKey& key) : key_(key) {}

  /// The next 64 unpredictable bits.
  std::uint64_t Next();
  /// A number below `bound` (which must not be 0), without modulo bias.
  std::uint64_t Below(std::uint64_t bound);

 private:
  HashKey key_;
  std::uint64_t counter_ = 0;
};

}  // namespace relay
