#pragma once
// What the relay reads from a datagram's header and question to decide whether two queries
// share an answer, and whether an answer may be kept.

#include <cstdint>
#include <span>
#include <string>

namespace relay {

/// Puts into `question` the question of `datagram` in a form that compares as an upstream
/// does: the name label by label in wire form (a to z upper-cased, a dot inside a label is a
/// byte like any other), then the type and class. A datagram whose name does not end inside it
/// still gets a form (marked incomplete), so its answer can be matched all the same. Never
/// reads at or beyond the datagram's end.
void BuildQuestionKey(std::span<const std::uint8_t> datagram, std::string& question);

/// How many bytes of a cache key come before its question (as BuildQuestionKey has it).
inline constexpr std::size_t kCacheKeyShapeBytes = 1;

/// Puts into `key` everything two queries must share for an upstream to answer them alike: the
/// question as BuildQuestionKey has it, the RD and CD bits and the EDNS shape (an OPT record or
/// none, and its DO bit): a shape byte, then the question. False, with `key` emptied, when `query`
/// is no plain query (QR set, an opcode other than QUERY, a question count other than 1, a question
/// that does not end inside the datagram, or records that cannot be read): such a query is never
/// answered from the cache, and its answer is never cached.
bool BuildCacheKey(std::span<const std::uint8_t> query, std::string& key);

/// Whether `datagram` carries the QR flag, i.e. is an answer rather than a query.
bool HasAnswerFlag(std::span<const std::uint8_t> datagram);

/// Whether `answer` may be cached: a whole header with QR set, TC clear and RCODE NOERROR or
/// NXDOMAIN. Other answers are relayed but never kept.
bool IsCacheableAnswer(std::span<const std::uint8_t> answer);

}  // namespace relay
