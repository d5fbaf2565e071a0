#pragma once
// What the relay takes from a query to decide whether two queries share an answer, laid out as
// the answer cache relies on, and which answers may be kept.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/AsciiText.h"
#include "relay/wire/Wire.h"

namespace relay {

/// The layout of a cache key, stated here once. ReadQuery builds keys so; the answer cache
/// relies on it to keep only a key's first bytes when its answer repeats the question.
///
///   byte 0      the shape: bit 0 RD, bit 1 CD, bit 2 an OPT record, bit 3 its DO bit,
///               bits 4 and 5 the class of its payload size (none, up to 1,232, up to 4,096,
///               above), so that an answer is shared only by clients whose buffers take alike,
///               bit 6 AD
///   byte 1      the question's mark, 'Q' (whole), as every plain query's question is
///   from byte 2 the question as it lies in the message from kQuestionOffset on: the name's
///               length bytes and labels, a to z upper-cased, then type and class
///
/// So a key's bytes from kPrefixBytes on are the bytes of a message repeating the question from
/// kRestInMessageAt on, each as KeyByte has it, whenever no type or class byte is a lower-case
/// letter (a to z in them is kept as it is): a user of this checks that byte for byte.
struct CacheKeyLayout {
  /// How many bytes of a key come before its question (as ReadQuestionKey has it).
  static constexpr std::size_t kShapeBytes = 1;
  /// How many bytes of a key come before the part that a message repeating the question holds.
  static constexpr std::size_t kPrefixBytes = kShapeBytes + 1;
  /// Where, in a message repeating the question, the bytes of the key's rest begin.
  static constexpr std::size_t kRestInMessageAt = kQuestionOffset;
  /// The key byte that a name byte of the message becomes.
  static char KeyByte(std::uint8_t messageByte) {
    return platform::UpperAscii(static_cast<char>(messageByte));
  }
  /// Whether the bytes of `key` from kPrefixBytes on are those of `message` from
  /// kRestInMessageAt on, each as KeyByte has it, checked byte for byte (type and class bytes
  /// that KeyByte would change fail this, so the comparison stays exact). Never reads at or
  /// beyond the message's end.
  static bool RestIsIn(std::string_view key, std::span<const std::uint8_t> message);
};

/// How many bytes of a cache key come before its question.
inline constexpr std::size_t kCacheKeyShapeBytes = CacheKeyLayout::kShapeBytes;

/// Puts into `question` the question of `datagram` as ReadQuestionKey reads it.
void BuildQuestionKey(std::span<const std::uint8_t> datagram, std::string& question);

/// Puts into `key` the cache key of `query` as ReadQuery returns it: everything two queries must
/// share for an upstream to answer them alike. False, with `key` emptied, when `query` is no
/// plain query.
bool BuildCacheKey(std::span<const std::uint8_t> query, std::string& key);

/// Whether `answer` may be cached, as ReadAnswer has it for its own whole question (false when
/// its question is not whole). Other answers are relayed but never kept.
bool IsCacheableAnswer(std::span<const std::uint8_t> answer);

}  // namespace relay
