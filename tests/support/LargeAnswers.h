#pragma once
// Answers too large for a UDP datagram of the usual sizes, built byte by byte, and the cut form
// an upstream sends over UDP in their place: header and question only, with TC set, so that the
// asker asks again over TCP.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "support/DnsMessages.h"

namespace testsupport {

inline constexpr std::uint16_t kTypeTxt = 16;
/// The size of a large answer unless a test asks for another: beyond 1,232 bytes (the EDNS
/// buffer most resolvers keep to) and beyond 512, far below 65,535.
inline constexpr std::size_t kLargeAnswerSize = 4000;

/// Where the first question of `message` ends: past its name's zero byte, type and class. The
/// message's size when the question is cut short, or its name holds a pointer (no question may).
inline std::size_t QuestionEndOf(const Bytes& message) {
  std::size_t at = 12;
  while (at < message.size() && message[at] != 0) {
    if (message[at] > 63) return message.size();
    at += 1 + message[at];
  }
  at += 1 + 4;
  return std::min(at, message.size());
}

/// The header of an answer to `query` with the query's ID, RD and CD as asked, QR and RA set,
/// RCODE NOERROR, one question and the counts given; then the query's question.
inline Bytes AnswerHead(const Bytes& query, bool truncated, std::uint16_t answers) {
  if (query.size() < 12) throw std::invalid_argument("a query shorter than a header");
  Bytes a(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(QuestionEndOf(query)));
  a[2] = static_cast<std::uint8_t>(0x80 | (a[2] & 0x79) | (truncated ? 0x02 : 0));  // QR, TC
  a[3] = static_cast<std::uint8_t>(0x80 | (a[3] & 0x10));                           // RA, CD
  const std::uint8_t counts[8] = {
      0, 1, static_cast<std::uint8_t>(answers >> 8), static_cast<std::uint8_t>(answers), 0, 0,
      0, 0};
  std::copy(std::begin(counts), std::end(counts), a.begin() + 4);
  return a;
}

/// The answer to `query` that a resolver gives over TCP once its UDP answer came cut: the
/// query's ID and question, then TXT records for the question's name (a pointer to it), class
/// IN, TTL `ttl`, each holding one string of up to 255 bytes of a pattern (every record's
/// first byte its number, so that no two are alike), to exactly `size` bytes. No additional
/// record: an OPT of the query is not answered with one. Throws std::invalid_argument for a
/// query shorter than a header, or a `size` that leaves no room for one record.
inline Bytes BuildLargeAnswer(const Bytes& query, std::size_t size = kLargeAnswerSize,
                              std::uint32_t ttl = 60) {
  constexpr std::size_t kRecordHead = 12;  // owner pointer, type, class, TTL, data length
  constexpr std::size_t kLongestRecord = kRecordHead + 1 + 255;
  Bytes a = AnswerHead(query, false, 0);
  if (size < a.size() + kRecordHead + 1) throw std::invalid_argument("no room for a record");
  std::uint16_t records = 0;
  while (a.size() < size) {
    std::size_t record = std::min(size - a.size(), kLongestRecord);
    // The last record takes the rest: leave it at least a head and an empty string.
    const std::size_t rest = size - a.size() - record;
    if (rest > 0 && rest < kRecordHead + 1) record -= kRecordHead + 1 - rest;
    const std::size_t text = record - kRecordHead - 1;
    const std::uint8_t head[kRecordHead] = {0xC0,
                                            0x0C,
                                            0,
                                            kTypeTxt,
                                            0,
                                            kClassIn,
                                            static_cast<std::uint8_t>(ttl >> 24),
                                            static_cast<std::uint8_t>(ttl >> 16),
                                            static_cast<std::uint8_t>(ttl >> 8),
                                            static_cast<std::uint8_t>(ttl),
                                            static_cast<std::uint8_t>((text + 1) >> 8),
                                            static_cast<std::uint8_t>(text + 1)};
    a.insert(a.end(), std::begin(head), std::end(head));
    a.push_back(static_cast<std::uint8_t>(text));
    for (std::size_t i = 0; i < text; ++i)
      a.push_back(static_cast<std::uint8_t>(i == 0 ? records : 'a' + i % 26));
    ++records;
  }
  a[6] = static_cast<std::uint8_t>(records >> 8);
  a[7] = static_cast<std::uint8_t>(records);
  return a;
}

/// The cut answer an upstream sends over UDP where the whole one does not fit: the query's ID
/// and question with QR, RA and TC set, and no record at all. Throws std::invalid_argument for
/// a query shorter than a header.
inline Bytes BuildTruncatedAnswer(const Bytes& query) { return AnswerHead(query, true, 0); }

/// Whether `answer` has TC set.
inline bool IsTruncated(const Bytes& answer) { return answer.size() > 2 && (answer[2] & 0x02); }

}  // namespace testsupport
