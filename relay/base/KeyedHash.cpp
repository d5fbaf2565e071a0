/*
 * Hashes bytes under a 128-bit key by feeding them, eight at a time, through four mixed 64-bit
 * words, and draws random numbers by hashing a counter the same way. The public overloads differ
 * only in how they lay out their input and in their round counts; all end in one shared routine.
 * Words are assembled byte by byte, so results do not depend on the machine's byte order.
 */
#include "relay/base/KeyedHash.h"

#include <cstring>

#include "platform/SystemRandom.h"

namespace relay {
namespace {

// `b` must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  explicit SipState(const HashKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ULL),
        v1(key.k1 ^ 0x646f72616e646f6dULL),
        v2(key.k0 ^ 0x6c7967656e657261ULL),
        v3(key.k1 ^ 0x7465646279746573ULL) {}

  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }

  void Absorb(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) Round();
    v0 ^= m;
  }

  std::uint64_t Finish(int rounds) {
    v2 ^= 0xff;
    for (int i = 0; i < rounds; ++i) Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Takes at most 8 bytes; with `n` 0 it reads nothing, so a null `p` from an empty span is fine.
std::uint64_t LoadLittle(const std::uint8_t* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  return w;
}

std::uint64_t SipHash(const HashKey& key, const std::uint8_t* p, std::size_t n, int cRounds,
                      int dRounds) {
  SipState s(key);
  const std::uint64_t length = n;
  for (; n >= 8; p += 8, n -= 8) s.Absorb(LoadLittle(p, 8), cRounds);
  // The last word holds the 0 to 7 bytes left and the length modulo 256 in its top byte, so inputs
  // differing only in trailing zeros differ here. 20 bytes give two full words, then 4 bytes with
  // 20 on top.
  s.Absorb(LoadLittle(p, n) | (length << 56), cRounds);
  return s.Finish(dRounds);
}

}  // namespace

HashKey RandomHashKey() {
  std::uint8_t bytes[16];
  platform::FillFromSystemRandom(bytes);
  return {LoadLittle(bytes, 8), LoadLittle(bytes + 8, 8)};
}

std::uint64_t SipHash13(const HashKey& key, std::span<const std::uint8_t> bytes) {
  return SipHash(key, bytes.data(), bytes.size(), 1, 3);
}

std::uint64_t SipHash13(const HashKey& key, std::string_view text) {
  return SipHash(key, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 1, 3);
}

std::uint64_t SipHash24(const HashKey& key, std::span<const std::uint8_t> bytes) {
  return SipHash(key, bytes.data(), bytes.size(), 2, 4);
}

std::uint64_t SipHash13(const HashKey& key, std::uint64_t word) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  return SipHash(key, bytes, 8, 1, 3);
}

RandomNumbers::RandomNumbers() : key_(RandomHashKey()) {}

std::uint64_t RandomNumbers::Next() {
  std::uint8_t bytes[8];
  // A plain increment: threads sharing a generator must take turns, or two could draw the same
  // number.
  const std::uint64_t counter = counter_++;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return SipHash(key_, bytes, 8, 2, 4);
}

std::uint64_t RandomNumbers::Below(std::uint64_t bound) {
  // Rejects the top sliver of the range that would favour small numbers.
  const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % bound);
  for (;;) {
    const std::uint64_t x = Next();
    // `limit` is a multiple of `bound`, so every remainder is equally likely. For `bound` 10, 2^64
    // - 1 leaves 5, and the top 6 values are drawn again.
    if (x < limit) return x % bound;
  }
}

}  // namespace relay
