#pragma once
// The question of a DNS datagram, read without trusting its bytes.

#include <cstdint>
#include <span>
#include <string>

#include "relay/AnswerCache.h"

namespace relay {

/// Where the question's name starts: right after the 12-byte header.
inline constexpr std::size_t kQuestionOffset = 12;

/// Puts the question name of `datagram` into `name` (its labels joined with ".", byte for byte,
/// no trailing dot) and gives the type and class that follow the name, when the datagram holds
/// them. Never reads at or beyond the datagram's end: a label cut by the end is kept cut.
QuestionKind ReadQuestion(std::span<const std::uint8_t> datagram, std::string& name);

}  // namespace relay
