#pragma once
// Answers with records in every section, built byte by byte for the tests of how long the
// relay keeps an answer and which TTLs it serves: address, name-server and SOA records with
// TTLs of the test's choosing, and an OPT record whose TTL field must never change.

#include <cstdint>
#include <vector>

#include "support/DnsMessages.h"

namespace relaytest {

/// One resource record in wire form.
struct Record {
  std::vector<std::uint8_t> bytes;
};

namespace answersections {

inline void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value >> 16));
  Put16(out, static_cast<std::uint16_t>(value));
}

/// A record owned by `owner` (wire form, pointers allowed) with `data` as its data.
inline Record MakeRecord(const std::vector<std::uint8_t>& owner, std::uint16_t type,
                         std::uint16_t klass, std::uint32_t ttl,
                         const std::vector<std::uint8_t>& data) {
  Record r{owner};
  Put16(r.bytes, type);
  Put16(r.bytes, klass);
  Put32(r.bytes, ttl);
  Put16(r.bytes, static_cast<std::uint16_t>(data.size()));
  r.bytes.insert(r.bytes.end(), data.begin(), data.end());
  return r;
}

/// The question's name, which starts at offset 12, as a compression pointer.
inline const std::vector<std::uint8_t> kQuestionName = {0xC0, 0x0C};
/// The name "ns" under the question's name.
inline const std::vector<std::uint8_t> kNsName = {2, 'n', 's', 0xC0, 0x0C};

}  // namespace answersections

/// An address record 192.0.2.1 for the question's name.
inline Record AddressRecord(std::uint32_t ttl) {
  return answersections::MakeRecord(answersections::kQuestionName, 1, testsupport::kClassIn, ttl,
                                    {192, 0, 2, 1});
}

/// A name-server record for the question's name, naming ns.<question>.
inline Record NameServerRecord(std::uint32_t ttl) {
  return answersections::MakeRecord(answersections::kQuestionName, 2, testsupport::kClassIn, ttl,
                                    answersections::kNsName);
}

/// An address record 192.0.2.53 for ns.<question>, spelled out up to the question's name.
inline Record NameServerAddressRecord(std::uint32_t ttl) {
  return answersections::MakeRecord(answersections::kNsName, 1, testsupport::kClassIn, ttl,
                                    {192, 0, 2, 53});
}

/// An SOA record for the question's name with `minimum` as its MINIMUM field.
inline Record SoaRecord(std::uint32_t ttl, std::uint32_t minimum) {
  std::vector<std::uint8_t> data = answersections::kNsName;
  data.insert(data.end(), {4, 'h', 'o', 's', 't', 0xC0, 0x0C});
  for (std::uint32_t field : {2026u, 7200u, 900u, 1209600u, minimum})
    answersections::Put32(data, field);
  return answersections::MakeRecord(answersections::kQuestionName, 6, testsupport::kClassIn, ttl,
                                    data);
}

/// The TTL field of the OPT record of AnswerWithSections: the DO bit and every Z bit set, so
/// that any change to it shows.
inline constexpr std::uint32_t kOptTtlField = 0x0000FFFF;

/// An OPT record (payload 4,096 bytes) whose TTL field is kOptTtlField.
inline Record OptRecord() { return answersections::MakeRecord({0}, 41, 4096, kOptTtlField, {}); }

/// What an answer holds besides its question.
struct Sections {
  std::vector<Record> answer;
  std::vector<Record> authority;
  std::vector<Record> additional;
  std::uint8_t rcode = 0;
};

/// The answer to `query` that holds `sections`: the query's header and question (whatever
/// records it had left out), QR and RA set, the RCODE and the three counts as given.
inline std::vector<std::uint8_t> AnswerWithSections(const std::vector<std::uint8_t>& query,
                                                    const Sections& sections) {
  std::size_t end = 12;
  while (query.at(end) != 0) end += query.at(end) + 1u;
  std::vector<std::uint8_t> a(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end + 5));
  a.at(2) = static_cast<std::uint8_t>(a.at(2) | 0x80);
  a.at(3) = static_cast<std::uint8_t>(0x80 | (sections.rcode & 0x0F));
  const std::vector<Record>* parts[] = {&sections.answer, &sections.authority,
                                        &sections.additional};
  for (int i = 0; i < 3; ++i) {
    a.at(6 + 2 * i) = 0;
    a.at(7 + 2 * i) = static_cast<std::uint8_t>(parts[i]->size());
    for (const Record& r : *parts[i]) a.insert(a.end(), r.bytes.begin(), r.bytes.end());
  }
  return a;
}

/// `answer` (a MakeAnswer answer or one of AnswerWithSections) with `rcode` as its RCODE.
inline std::vector<std::uint8_t> WithRcode(std::vector<std::uint8_t> answer, std::uint8_t rcode) {
  answer.at(3) = static_cast<std::uint8_t>((answer.at(3) & 0xF0) | (rcode & 0x0F));
  return answer;
}

}  // namespace relaytest
