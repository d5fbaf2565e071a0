#pragma once
// The DNS wire format, as the relay reads it: named fields of the header, the question parsed
// once into a view that the rest of the relay uses, and the walk over resource records. This is
// the one place in the core that reads the bytes of a datagram. Every read is bounds-checked:
// nothing here reads at or beyond a datagram's end, and a datagram that cannot be read says so in
// the result; nothing throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
/// Copies `id` (as IdBytes gives it) over the first bytes of `message`, as far as both reach.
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
  /// The name for the log, in presentation form (relay/PresentationName.h): its labels joined
  /// with ".", no trailing dot, letters in the query's case, every byte that is not printable
  /// ASCII, the space and the backslash escaped as "\DDD", a dot inside a label as "\.". A name
  /// longer than kLongestName shows what lies inside its first kLongestName bytes and "...", so
  /// the text is kLongestNameText bytes at most. A label cut by the datagram's end is kept as far
  /// as it goes; a length byte that is the datagram's last byte adds nothing; the root name and a
  /// datagram without a question give the empty text. Empty from ReadQuestionKey.
  std::string_view name;
  /// The question in a form that compares as an upstream does: a mark ('Q' when the question is
  /// whole, 'q' when it is not), then the name label by label in wire form (its length bytes,
  /// a to z upper-cased, a dot inside a label a byte like any other), then type and class as they
  /// lie. A datagram whose question is not whole still gets a form, so its answer can be
  /// matched all the same.
  std::string_view question;
  /// The cache key (see CacheKey.h for its layout); empty unless the datagram is a plain query:
  /// QR clear, opcode QUERY, one question, not malformed, and the records after the question
  /// readable with at most one OPT record among the additional ones. Such a query is never
  /// answered from the cache and its answer is never cached. Always empty from ReadQuestionKey.
  std::string_view cacheKey;
  /// Whether the question is whole, and its type and class.
  QuestionKind kind;
  /// The first byte after the question when it is whole; the datagram's size when it is not.
  std::size_t end = 0;
  /// The question is not whole, or one of its labels is longer than kLongestLabel.
  bool malformed = true;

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

/// One resource record's fixed fields, as a record walk finds them. Its positions are offsets in
/// the message.
struct RecordView {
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

}  // namespace relay
