#pragma once
// The question of a DNS datagram, read without trusting its bytes.

#include <cstdint>
#include <span>
#include <string>

namespace relay {

/// What a question asks for besides its name: the record type and class, when known.
struct QuestionKind {
  bool present = false;     ///< false when the query carried no usable question section
  std::uint16_t type = 0;   ///< QTYPE
  std::uint16_t klass = 0;  ///< QCLASS

  /// Equal when the present flag, the type and the class all match.
  friend bool operator==(const QuestionKind&, const QuestionKind&) = default;
};

/// Where the question's name starts: right after the 12-byte header.
inline constexpr std::size_t kQuestionOffset = 12;

/// Puts the question name of `datagram` into `name` (its labels joined with ".", byte for byte,
/// no trailing dot) and gives the type and class that follow the name, when the datagram holds
/// them. Never reads at or beyond the datagram's end: a label cut by the end is kept cut.
QuestionKind ReadQuestion(std::span<const std::uint8_t> datagram, std::string& name);

}  // namespace relay
