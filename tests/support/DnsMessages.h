#pragma once
// DNS datagrams built byte by byte for the tests: the one place of their builders. Queries; the
// answer every fake upstream gives and the failures it may give; answers with records in every
// section, with TTLs of the test's choosing, for the tests of how long the relay keeps an answer
// and which TTLs it serves; and answers too large for a UDP datagram of the usual sizes, with
// the cut form an upstream sends over UDP in their place (header and question only, TC set), so
// that the asker asks again over TCP. And a bounded wait.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIn = 1;

/// A query: 12-byte header with `id`, one question `name` (labels split at "."; "" is the root)
/// with type and class, then zero bytes up to `size` when that is longer.
inline Bytes BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t type = kTypeA,
                        std::uint16_t klass = kClassIn, std::size_t size = 0) {
  Bytes q = {static_cast<std::uint8_t>(id >> 8),
             static_cast<std::uint8_t>(id),
             0x01,
             0x00,
             0,
             1,
             0,
             0,
             0,
             0,
             0,
             0};
  while (!name.empty()) {
    const std::size_t dot = std::min(name.find('.'), name.size());
    q.push_back(static_cast<std::uint8_t>(dot));
    q.insert(q.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot));
    name.remove_prefix(std::min(dot + 1, name.size()));
  }
  q.push_back(0);
  for (std::uint16_t v : {type, klass}) {
    q.push_back(static_cast<std::uint8_t>(v >> 8));
    q.push_back(static_cast<std::uint8_t>(v));
  }
  if (q.size() < size) q.resize(size, 0);
  return q;
}

/// How much longer an answer of WriteAnswer is than its query: the one address record.
inline constexpr std::size_t kAnswerRecordSize = 16;

/// Turns the `size` bytes of a query at `message` into the answer an upstream gives to it, in
/// place (room for `size` + kAnswerRecordSize bytes), and returns its size: the response (QR) and
/// recursion-available (RA) bits set and the answer count 1, then one address record 192.0.2.1
/// for the question's name (a pointer to offset 12, class IN, TTL 60). A query shorter than a
/// header only gets QR set where its flags byte is. Allocates nothing.
inline std::size_t MakeAnswer(std::uint8_t* message, std::size_t size) {
  static constexpr std::uint8_t kRecord[kAnswerRecordSize] = {0xC0, 0x0C, 0, 1, 0,   1, 0, 0,
                                                              0,    60,   0, 4, 192, 0, 2, 1};
  if (size > 2) message[2] = static_cast<std::uint8_t>(message[2] | 0x80);
  if (size < 12) return size;
  message[3] = static_cast<std::uint8_t>(message[3] | 0x80);
  message[6] = 0;
  message[7] = 1;
  std::memcpy(message + size, kRecord, kAnswerRecordSize);
  return size + kAnswerRecordSize;
}

/// Where the TTL of the one address record of a MakeAnswer answer lies: ten bytes before its end.
inline constexpr std::size_t kAnswerTtlFromEnd = 10;

/// The TTL of the address record that ends the MakeAnswer answer `answer`.
inline std::uint32_t AnswerTtl(const Bytes& answer) {
  const std::size_t at = answer.size() - kAnswerTtlFromEnd;
  return std::uint32_t{answer.at(at)} << 24 | std::uint32_t{answer.at(at + 1)} << 16 |
         std::uint32_t{answer.at(at + 2)} << 8 | answer.at(at + 3);
}

/// The MakeAnswer answer `answer` with the TTL of its address record replaced, as a cache
/// serves it once it has aged.
inline Bytes WithAnswerTtl(Bytes answer, std::uint32_t ttl) {
  const std::size_t at = answer.size() - kAnswerTtlFromEnd;
  for (int i = 0; i < 4; ++i) answer.at(at + i) = static_cast<std::uint8_t>(ttl >> (24 - 8 * i));
  return answer;
}

/// Writes the answer an upstream gives to the `size` bytes of `query` into `out` (room for
/// `size` + kAnswerRecordSize bytes) and returns its size, as MakeAnswer makes it. Allocates
/// nothing, so that a load program can answer with it at full rate.
inline std::size_t WriteAnswer(const std::uint8_t* query, std::size_t size, std::uint8_t* out) {
  if (size > 0) std::memcpy(out, query, size);
  return MakeAnswer(out, size);
}

/// The answer an upstream gives to `query` (WriteAnswer: kAnswerRecordSize bytes longer), or,
/// when `size` is given, that answer cut or continued with a byte pattern to exactly `size`
/// bytes, to tell answers apart by their length or to reach a size.
inline Bytes BuildAnswer(const Bytes& query, std::size_t size = 0) {
  Bytes a(query);
  a.resize(query.size() + kAnswerRecordSize);
  a.resize(MakeAnswer(a.data(), query.size()));
  const std::size_t target = size ? size : a.size();
  for (std::size_t i = a.size(); i < target; ++i) a.push_back(static_cast<std::uint8_t>(i * 7));
  a.resize(target);
  return a;
}

/// The answer an upstream gives to `query` (BuildAnswer) with 192.0.2.`octet` as its one
/// address, so that an answer tells which upstream gave it.
inline Bytes BuildAnswerWithAddress(const Bytes& query, std::uint8_t octet) {
  Bytes answer = BuildAnswer(query);
  answer.back() = octet;
  return answer;
}

inline constexpr std::uint8_t kRcodeServerFailure = 2;
inline constexpr std::uint8_t kRcodeRefused = 5;

/// The failure answer an upstream gives to `query`: the query itself, records and all, with the
/// response (QR) and recursion-available (RA) bits set and `rcode` (SERVFAIL, REFUSED) as its
/// RCODE. A query shorter than a header only gets QR set where its flags byte is.
inline Bytes BuildFailure(const Bytes& query, std::uint8_t rcode) {
  Bytes a(query);
  if (a.size() > 2) a[2] = static_cast<std::uint8_t>(a[2] | 0x80);
  if (a.size() > 3) a[3] = static_cast<std::uint8_t>(0x80 | (rcode & 0x0F));
  return a;
}

/// A query for one label holding exactly `label`, dots and all.
inline Bytes BuildOneLabelQuery(std::uint16_t id, std::string_view label,
                                std::uint16_t type = kTypeA) {
  Bytes q = BuildQuery(id, "", type);
  q.resize(12);
  q.push_back(static_cast<std::uint8_t>(label.size()));
  q.insert(q.end(), label.begin(), label.end());
  q.insert(q.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0,
                     static_cast<std::uint8_t>(kClassIn)});
  return q;
}

/// `datagram` with the header's flag bytes 2 and 3 replaced.
inline Bytes WithFlags(Bytes datagram, std::uint8_t byte2, std::uint8_t byte3) {
  datagram.at(2) = byte2;
  datagram.at(3) = byte3;
  return datagram;
}

/// `query` with an OPT record (a `payload`-byte buffer, DO bit as given) appended as its one
/// additional record.
inline Bytes WithOpt(Bytes query, bool dnssecOk, std::uint16_t payload = 4096) {
  query.insert(query.end(), {0, 0, 41, static_cast<std::uint8_t>(payload >> 8),
                             static_cast<std::uint8_t>(payload), 0, 0,
                             static_cast<std::uint8_t>(dnssecOk ? 0x80 : 0), 0, 0, 0});
  query.at(11) = static_cast<std::uint8_t>(query.at(11) + 1);
  return query;
}

/// `datagram` with its first two bytes replaced by `id`.
inline Bytes WithId(Bytes datagram, std::uint16_t id) {
  datagram.at(0) = static_cast<std::uint8_t>(id >> 8);
  datagram.at(1) = static_cast<std::uint8_t>(id);
  return datagram;
}

/// `datagram` with its transaction ID zeroed, to compare what the relay forwards under an ID of
/// its own.
inline Bytes WithoutId(Bytes datagram) {
  for (std::size_t i = 0; i < std::min<std::size_t>(2, datagram.size()); ++i) datagram[i] = 0;
  return datagram;
}

/// Every datagram of `datagrams` without its transaction ID.
inline std::vector<Bytes> WithoutIds(std::vector<Bytes> datagrams) {
  for (Bytes& d : datagrams) d = WithoutId(std::move(d));
  return datagrams;
}

/// The transaction ID of `datagram`, 0 when it is too short for one.
inline std::uint16_t IdOf(const Bytes& datagram) {
  return datagram.size() < 2 ? 0 : static_cast<std::uint16_t>(datagram[0] << 8 | datagram[1]);
}

// ---- Answers with records in every section ----------------------------------------------

/// One resource record in wire form.
struct Record {
  std::vector<std::uint8_t> bytes;
};

namespace records {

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

}  // namespace records

/// An address record 192.0.2.1 for the question's name.
inline Record AddressRecord(std::uint32_t ttl) {
  return records::MakeRecord(records::kQuestionName, 1, kClassIn, ttl, {192, 0, 2, 1});
}

/// A name-server record for the question's name, naming ns.<question>.
inline Record NameServerRecord(std::uint32_t ttl) {
  return records::MakeRecord(records::kQuestionName, 2, kClassIn, ttl, records::kNsName);
}

/// An address record 192.0.2.53 for ns.<question>, spelled out up to the question's name.
inline Record NameServerAddressRecord(std::uint32_t ttl) {
  return records::MakeRecord(records::kNsName, 1, kClassIn, ttl, {192, 0, 2, 53});
}

/// An SOA record for the question's name with `minimum` as its MINIMUM field.
inline Record SoaRecord(std::uint32_t ttl, std::uint32_t minimum) {
  std::vector<std::uint8_t> data = records::kNsName;
  data.insert(data.end(), {4, 'h', 'o', 's', 't', 0xC0, 0x0C});
  for (std::uint32_t field : {2026u, 7200u, 900u, 1209600u, minimum}) records::Put32(data, field);
  return records::MakeRecord(records::kQuestionName, 6, kClassIn, ttl, data);
}

/// The TTL field of the OPT record of AnswerWithSections: the DO bit and every Z bit set, so
/// that any change to it shows.
inline constexpr std::uint32_t kOptTtlField = 0x0000FFFF;

/// An OPT record (payload 4,096 bytes) whose TTL field is kOptTtlField.
inline Record OptRecord() { return records::MakeRecord({0}, 41, 4096, kOptTtlField, {}); }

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

// ---- Large answers and their cut form --------------------------------------------------------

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

/// The size of the OPT record WithOpt appends.
inline constexpr std::size_t kOptRecordSize = 11;

/// The answer an upstream gives to a query whose one additional record is an OPT record
/// (WithOpt), whatever bytes follow it: the question, BuildAnswer's address record, then the
/// query's OPT record; continued with a byte pattern to `size` bytes when that is longer, to
/// reach a size.
inline Bytes BuildAnswerWithOpt(const Bytes& query, std::size_t size = 0) {
  const auto questionEnd = static_cast<std::ptrdiff_t>(QuestionEndOf(query));
  Bytes a = BuildAnswer(Bytes(query.begin(), query.begin() + questionEnd));
  a.insert(a.end(), query.begin() + questionEnd,
           query.begin() + questionEnd + static_cast<std::ptrdiff_t>(kOptRecordSize));
  for (std::size_t i = a.size(); i < size; ++i) a.push_back(static_cast<std::uint8_t>(i * 7));
  return a;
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

/// Polls `condition` until it holds or `timeout` passes; returns its last value.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
