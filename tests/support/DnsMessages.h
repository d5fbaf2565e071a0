#pragma once
// DNS datagrams built byte by byte for the tests, the answer every fake upstream gives, and a
// bounded wait.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
/// place (room for `size` + kAnswerRecordSize bytes), and gives its size: the response (QR) and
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
/// `size` + kAnswerRecordSize bytes) and gives its size, as MakeAnswer makes it. Allocates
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

/// `query` with an OPT record (4,096-byte payload, DO bit as given) appended as its one
/// additional record.
inline Bytes WithOpt(Bytes query, bool dnssecOk) {
  query.insert(query.end(), {0, 0, 41, 0x10, 0x00, 0, 0,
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

/// Polls `condition` until it holds or `timeout` passes; gives its last value.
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
