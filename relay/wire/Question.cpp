/*
 * Reads the whole query, key included, then drops the key.
 */
#include "relay/wire/Question.h"

namespace relay {

QuestionKind ReadQuestion(std::span<const std::uint8_t> datagram, std::string& name) {
  std::string key;
  return ReadQuery(datagram, name, key).kind;
}

}  // namespace relay
