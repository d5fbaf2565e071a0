#pragma once
// The DNS wire format, as the relay reads it: named fields of the header, the question parsed
// once into a view that the rest of the relay uses, and the walk over resource records. This is
// the one place in the core that reads the bytes of a datagram. Every read is bounds-checked:
// nothing here reads at or beyond a datagram's end, and a datagram that cannot be read says so in
// the result; nothing throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

/// The size of the fixed header that starts every DNS message.
inline constexpr std::size_t kHeaderSize = 12;
/// The size of the transaction ID, the header's first field.
inline constexpr std::size_t kIdSize = 2;
/// Where the question's name starts: right after the header.
inline constexpr std::size_t kQuestionOffset = kHeaderSize;
/// The longest label a name may hold; a length byte above it is no label.
inline constexpr std::size_t kLongestLabel = 63;
/// The longest name in wire form, its length bytes and the root's zero byte included.
inline constexpr std::size_t kLongestName = 255;
/// The largest answer a client without EDNS takes over UDP.
inline constexpr std::uint16_t kClassicUdpSize = 512;

/// The opcode of a standard query.
inline constexpr unsigned kOpcodeQuery = 0;
/// RCODE: no error.
inline constexpr unsigned kRcodeNoError = 0;
/// RCODE: the name does not exist (NXDOMAIN).
inline constexpr unsigned kRcodeNameError = 3;
/// The type of the EDNS pseudo-record.
inline constexpr std::uint16_t kTypeOpt = 41;
/// The DO bit in an OPT record's TTL field (its flags are the TTL's low 16 bits).
inline constexpr std::uint32_t kOptDnssecOk = 0x8000;
/// The EDNS option code of a DNS COOKIE.
inline constexpr std::uint16_t kOptionCookie = 10;

/// The header of a message that holds a whole one, read through named fields. Made only by Of,
/// so every field it reads lies inside the message; it refers to the message's bytes.
class DnsHeader {
 public:
  /// The header of `message`, or nothing when the message is shorter than a header.
  static std::optional<DnsHeader> Of(std::span<const std::uint8_t> message);

  /// The transaction ID.
  std::uint16_t Id() const;
  /// QR: the message is an answer rather than a query.
  bool Qr() const;
  /// The opcode (kOpcodeQuery for a standard query).
  unsigned Opcode() const;
  /// TC: the answer was cut to fit.
  bool Tc() const;
  /// RD: recursion desired.
  bool Rd() const;
  /// AD: authentic data; in a query, that the client wants to know whether it is.
  bool Ad() const;
  /// CD: checking disabled.
  bool Cd() const;
  /// The RCODE of the header (its low four bits only, without an EDNS extension).
  unsigned Rcode() const;
  /// QDCOUNT: the number of questions.
  std::uint16_t QuestionCount() const;
  /// ANCOUNT: the number of answer records.
  std::uint16_t AnswerCount() const;
  /// NSCOUNT: the number of authority records.
  std::uint16_t AuthorityCount() const;
  /// ARCOUNT: the number of additional records.
  std::uint16_t AdditionalCount() const;

 private:
  explicit DnsHeader(const std::uint8_t* bytes) : bytes_(bytes) {}
  const std::uint8_t* bytes_;  ///< kHeaderSize bytes
};

/// Whether `message` carries the QR flag, i.e. is an answer rather than a query. Read from the
/// flag's own byte, so a message cut short of a whole header still has it when it reaches that
/// far; false when it does not.
bool HasAnswerFlag(std::span<const std::uint8_t> message);

/// The transaction ID of `message`, or nothing when it is too short to hold one.
std::optional<std::uint16_t> ReadId(std::span<const std::uint8_t> message);
/// Writes `id` as the transaction ID of `message`; does nothing when it is too short for one.
void WriteId(std::span<std::uint8_t> message, std::uint16_t id);
/// The bytes of the transaction ID as far as `message` holds them: kIdSize, or fewer for a
/// datagram too short for a whole ID. Refers to the message's bytes.
std::span<const std::uint8_t> IdBytes(std::span<const std::uint8_t> message);
/// Copies `id` (as IdBytes returns it) over the first bytes of `message`, as far as both reach.
void PutIdBytes(std::span<std::uint8_t> message, std::span<const std::uint8_t> id);

/// What a question asks for besides its name: the record type and class, when known.
struct QuestionKind {
  bool present = false;     ///< false when the datagram carried no usable question section
  std::uint16_t type = 0;   ///< QTYPE
  std::uint16_t klass = 0;  ///< QCLASS

  /// Equal when the present flag, the type and the class all match.
  friend bool operator==(const QuestionKind&, const QuestionKind&) = default;
};

/// The question of a datagram, read once. The texts refer to the caller's buffers passed to
/// ReadQuery or ReadQuestionKey and stay valid until those buffers change.
///
/// The first question is read whatever the header says: from kQuestionOffset, label by label,
/// up to the zero length byte that ends the name, then type and class. A label cut by the
/// datagram's end is kept cut; a compression pointer is read as a label length, as no question
/// may hold one.
struct QuestionView {
  /// The name for the log, in presentation form (relay/wire/PresentationName.h): its labels joined
  /// with ".", no trailing dot, letters in the query's case, every byte that is not printable
  /// ASCII, the space and the backslash escaped as "\DDD", a dot inside a label as "\.". A name
  /// longer than kLongestName shows what lies inside its first kLongestName bytes and "...", so the
  /// text is kLongestNameText bytes at most. A label cut by the datagram's end is kept as far as it
  /// goes; a length byte that is the datagram's last byte adds nothing; the root name and a
  /// datagram without a question give the empty text. Empty from ReadQuestionKey.
  std::string_view name;
  /// The question in a form that compares as an upstream does: a mark ('Q' when the question is
  /// whole, 'q' when it is not), then the name label by label in wire form (its length bytes,
  /// a to z upper-cased, a dot inside a label a byte like any other), then type and class as they
  /// lie. A datagram whose question is not whole still gets a form, so its answer can be
  /// matched all the same.
  std::string_view question;
  /// The cache key (see CacheKey.h for its layout); empty unless the datagram is a plain query,
  /// the only kind looked up, cached or joined to another's exchange:
  ///   - QR clear, opcode QUERY, TC clear, exactly one question, whole, with labels of at most
  ///     kLongestLabel bytes and a name of at most kLongestName bytes in wire form;
  ///   - ANCOUNT 0 and NSCOUNT 0;
  ///   - an additional section that is empty, or holds exactly one OPT record owned by the root,
  ///     with EDNS version 0 and no option but at most one COOKIE, its options walking to the
  ///     end of its data.
  /// Bytes after the last counted record are not read. Always empty from ReadQuestionKey.
  std::string_view cacheKey;
  /// Whether the question is whole, and its type and class.
  QuestionKind kind;
  /// The first byte after the question when it is whole; the datagram's size when it is not.
  std::size_t end = 0;
  /// The first byte after the question's name (its zero byte) when the question is whole; 0
  /// when it is not.
  std::size_t nameEnd = 0;
  /// The question is not whole, or one of its labels is longer than kLongestLabel.
  bool malformed = true;
  /// The largest answer the client takes over UDP: kClassicUdpSize without an OPT record, else
  /// the OPT record's payload size, never less than kClassicUdpSize. Set for plain queries.
  std::uint16_t udpPayloadSize = kClassicUdpSize;

  /// Whether the datagram is a plain query, and so has a cache key.
  bool Plain() const { return !cacheKey.empty(); }
};

/// Reads the question of a query from a client, once: the name for the log into `name`, and
/// the cache key's shape byte and the question into `key` (both buffers are overwritten, and
/// reused, so a warm caller allocates nothing). Decides whether the query is plain.
QuestionView ReadQuery(std::span<const std::uint8_t> datagram, std::string& name, std::string& key);

/// Reads only the question of `datagram` into `question` (overwritten), as an answer's question
/// is matched with its query's: no name and no cache key.
QuestionView ReadQuestionKey(std::span<const std::uint8_t> datagram, std::string& question);

/// What the relay needs to know of an upstream's answer, read once: whether it may be cached,
/// and where its COOKIE option lies, which belongs to the client whose query went upstream and
/// to no one else.
struct AnswerView {
  /// The answer may be kept: QR set, opcode QUERY, TC clear, exactly one question, RCODE
  /// NOERROR or NXDOMAIN counting the extended RCODE of an OPT record, and every counted record
  /// read to its end, with at most one OPT record, in the additional section and owned by the
  /// root. Whether its question is the query's own is the caller's to check.
  bool cacheable = false;
  /// Where the OPT record's data length lies; 0 when the answer has no OPT record.
  std::size_t optSizeAt = 0;
  /// Where the COOKIE option starts (its code), and its size with code and length; 0 and 0
  /// when the answer carries none.
  std::size_t cookieAt = 0;
  std::size_t cookieSize = 0;

  /// Whether the answer carries a COOKIE option.
  bool HasCookie() const { return cookieSize != 0; }
};

/// Reads an upstream's answer whose question ends at `questionEnd` (as ReadQuestionKey returns it
/// for a whole question).
AnswerView ReadAnswer(std::span<const std::uint8_t> answer, std::size_t questionEnd);

/// Puts `answer` into `out` without the COOKIE option that `view` found, its OPT record's data
/// length shortened to match; `answer` as it is when it has none.
void CopyWithoutCookie(std::span<const std::uint8_t> answer, const AnswerView& view,
                       std::vector<std::uint8_t>& out);

/// The letter case of a question's name: one bit a name byte, set for a lower-case letter.
/// Names longer than kLongestName have no case kept.
struct NameCase {
  std::array<std::uint8_t, (kLongestName + 7) / 8> lower{};
};

/// The case of the name that lies in `message` from kQuestionOffset up to `nameEnd`.
NameCase CaseOf(std::span<const std::uint8_t> message, std::size_t nameEnd);

/// Writes `nameCase` into the letters of the name that lies in `message` from kQuestionOffset
/// up to `nameEnd`, so that a message whose name differs only in case carries another client's
/// spelling. Bytes that are no letters stay as they are; does nothing when `nameEnd` lies
/// beyond the message or past kLongestName bytes of name.
void ApplyCase(std::span<std::uint8_t> message, std::size_t nameEnd, const NameCase& nameCase);

/// One resource record's fixed fields, as a record walk finds them. Its positions are offsets in
/// the message.
struct RecordView {
  bool rootOwned = false;  ///< its owner name is the root
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;   ///< for an OPT record: extended RCODE, version and flags
  std::size_t ttlAt = 0;   ///< where the TTL lies in the message
  std::size_t dataAt = 0;  ///< where the record's data starts
  std::uint16_t dataSize = 0;
};

/// Reads the record that starts at `at` in `message` into `record` and moves `at` past it. Its
/// owner name is stepped over label by label, ended by a zero byte or a compression pointer
/// (which is not followed). False, with `at` left anywhere, when the record does not fit the
/// message or a label is longer than kLongestLabel: the message is malformed from there on.
bool ReadRecord(std::span<const std::uint8_t> message, std::size_t& at, RecordView& record);

/// RCODE: the server failed (SERVFAIL).
inline constexpr unsigned kRcodeServerFailure = 2;
/// RCODE: the server refuses to answer (REFUSED).
inline constexpr unsigned kRcodeRefused = 5;
/// The type of a zone's start-of-authority record, which carries its negative TTL.
inline constexpr std::uint16_t kTypeSoa = 6;

/// What the records of an answer say about how long it may be kept, read by one walk over them.
struct RecordTimes {
  /// Every counted record was read to its end: the question and each owner name of at most
  /// kLongestName bytes, labels of at most kLongestLabel, every compression pointer pointing
  /// back, before the name it continues and past the header, to labels that lie wholly before
  /// the name that points there, and no name read through a TTL field (which aging rewrites); and
  /// the data of every record of a type of RFC 1035 that holds names (NS, CNAME, PTR, MX, SOA and
  /// the like, the only ones whose names may be compressed) exactly its fixed fields and such
  /// names: an SOA's two names and five numbers. Nothing else holds when this is false.
  bool walked = false;
  /// The twelve-bit RCODE, the OPT record's extended bits included.
  unsigned rcode = 0;
  /// NXDOMAIN, or NOERROR with no record in the answer section.
  bool negative = false;
  /// The smallest TTL of the records but OPT, a TTL with its top bit set read as 0 (it is
  /// meant to be, RFC 2181 §8); UINT32_MAX when there are none.
  std::uint32_t smallestTtl = UINT32_MAX;
  /// Whether the authority section holds an SOA record.
  bool hasSoa = false;
  /// The smallest MINIMUM field of the authority section's SOA records (the negative TTL,
  /// RFC 2308 §5), top bit read as above; UINT32_MAX without one.
  std::uint32_t soaMinimum = UINT32_MAX;
};

/// Walks the question and the records of `message`.
RecordTimes ReadRecordTimes(std::span<const std::uint8_t> message);

/// An upstream's answer, read once for every step of its relaying: its header, its question,
/// what may be kept of it and where its COOKIE option lies, its records' times, and whether it
/// says that the upstream failed.
struct UpstreamAnswerView {
  /// The header; none when the answer is shorter than one.
  std::optional<DnsHeader> header;
  /// The question, as ReadQuestionKey reads it.
  QuestionView asked;
  /// Whether it may be cached and where its COOKIE option lies, as ReadAnswer reads it.
  AnswerView answer;
  /// Its records' times, as ReadRecordTimes reads them.
  RecordTimes times;
  /// The upstream failed: RCODE SERVFAIL or REFUSED, counting the extended RCODE of an OPT
  /// record where the records can be walked.
  bool failed = false;
  /// TC is set: the answer was cut to fit.
  bool truncated = false;
};

/// Reads the rest of an upstream's answer whose question `asked` read (ReadQuestionKey): its
/// header, its records and its OPT record, each once.
UpstreamAnswerView ReadUpstreamAnswer(std::span<const std::uint8_t> answer,
                                      const QuestionView& asked);
/// Reads an upstream's answer whole, its question into `question` (overwritten) first.
UpstreamAnswerView ReadUpstreamAnswer(std::span<const std::uint8_t> answer, std::string& question);

/// Ages the TTL of every record but OPT in `message`: each becomes its TTL less `elapsed`, never
/// below 0, and never above `ceiling`. False, with the message unchanged, when it cannot be
/// walked as ReadRecordTimes walks it.
bool AgeTtls(std::span<std::uint8_t> message, std::uint32_t elapsed, std::uint32_t ceiling);

/// Sets the TTL of every record but OPT in `message` to `ttl`. False, with the message
/// unchanged, when it cannot be walked as ReadRecordTimes walks it.
bool SetTtls(std::span<std::uint8_t> message, std::uint32_t ttl);

}  // namespace relay
