/*
 * Wraps the readers of the wire format for callers that want one result, and compares a stored key
 * with a message.
 */
#include "relay/wire/CacheKey.h"

namespace relay {

bool CacheKeyLayout::RestIsIn(std::string_view key, std::span<const std::uint8_t> message) {
  if (key.size() < kPrefixBytes) return false;
  const std::size_t rest = key.size() - kPrefixBytes;
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (message.size() < kRestInMessageAt || message.size() - kRestInMessageAt < rest) return false;
  for (std::size_t i = 0; i < rest; ++i) {
    if (KeyByte(message[kRestInMessageAt + i]) != key[kPrefixBytes + i]) return false;
  }
  return true;
}

void BuildQuestionKey(std::span<const std::uint8_t> datagram, std::string& question) {
  ReadQuestionKey(datagram, question);
}

bool BuildCacheKey(std::span<const std::uint8_t> query, std::string& key) {
  std::string name;
  const QuestionView view = ReadQuery(query, name, key);
  // ReadQuery leaves the question in `key` even when the query is not plain, with the shape byte
  // still 0.
  if (!view.Plain()) key.clear();
  return view.Plain();
}

bool IsCacheableAnswer(std::span<const std::uint8_t> answer) {
  std::string question;
  const QuestionView view = ReadQuestionKey(answer, question);
  return view.kind.present && ReadAnswer(answer, view.end).cacheable;
}

}  // namespace relay
