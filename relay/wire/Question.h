#pragma once
// The question of a DNS datagram as the log shows it, for callers that want only that; the
// handler reads it with the rest of the question in one ReadQuery (relay/wire/Wire.h).

#include <cstdint>
#include <span>
#include <string>

#include "relay/wire/Wire.h"

namespace relay {

/// Puts the question name of `datagram` into `name` (in presentation form, as QuestionView::name
/// has it) and returns the type and class that follow the name, when the datagram holds
/// them: what ReadQuery returns as the view's name and kind. Never reads at or beyond the
/// datagram's end: a label cut by the end is kept cut.
QuestionKind ReadQuestion(std::span<const std::uint8_t> datagram, std::string& name);

}  // namespace relay
