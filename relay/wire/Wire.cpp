#include "relay/wire/Wire.h"

#include <algorithm>

#include "relay/wire/CacheKey.h"
#include "relay/wire/PresentationName.h"

namespace relay {
namespace {

// Where the header's fields lie, and the bits of its two flag bytes.
constexpr std::size_t kFlagsAt = 2;      // QR, opcode, AA, TC, RD
constexpr std::size_t kMoreFlagsAt = 3;  // RA, Z, AD, CD, RCODE
constexpr std::size_t kQuestionCountAt = 4;
constexpr std::size_t kAnswerCountAt = 6;
constexpr std::size_t kAuthorityCountAt = 8;
constexpr std::size_t kAdditionalCountAt = 10;
constexpr std::uint8_t kQrBit = 0x80;
constexpr unsigned kOpcodeShift = 3;
constexpr std::uint8_t kOpcodeMask = 0x0F;
constexpr std::uint8_t kTcBit = 0x02;
constexpr std::uint8_t kRdBit = 0x01;
constexpr std::uint8_t kAdBit = 0x20;
constexpr std::uint8_t kCdBit = 0x10;
constexpr std::uint8_t kRcodeMask = 0x0F;
// The two top bits of a length byte that make it a compression pointer.
constexpr std::uint8_t kPointerBits = 0xC0;
constexpr std::size_t kPointerSize = 2;
// A record's type, class, TTL and data length, after its owner name.
constexpr std::size_t kRecordFixedSize = 10;
// A question's type and class, after its name.
constexpr std::size_t kQuestionFixedSize = 4;
constexpr char kWhole = 'Q';
constexpr char kCut = 'q';
// The shape byte of a cache key (see CacheKeyLayout).
constexpr std::uint8_t kShapeRd = 1;
constexpr std::uint8_t kShapeCd = 2;
constexpr std::uint8_t kShapeOpt = 4;
constexpr std::uint8_t kShapeDnssecOk = 8;
// Bits 4 and 5 are the payload size's class (kShapeRoomShift).
constexpr std::uint8_t kShapeAd = 64;

// The caller has checked that both bytes lie inside the message.
std::uint16_t Read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t Read32(const std::uint8_t* at) {
  return std::uint32_t{Read16(at)} << 16 | Read16(at + 2);
}

// The one walk over a question. Appends the question's form (mark, labels, type and class) to
// `key` and, when `name` is given, the name for the log to it; fills in the view's kind, end and
// malformed. The loop serves both so that each byte is looked at once; without a name (an
// answer's question) the name's code is left out.
template <bool kWithName>
void WalkQuestion(std::span<const std::uint8_t> d, std::string* name, std::string& key,
                  QuestionView& view) {
  const std::size_t n = d.size();
  const std::size_t markAt = key.size();
  key.push_back(kCut);
  bool labelsFit = true;
  bool ended = false;  // the name was closed by its zero length byte
  std::size_t p = kQuestionOffset;
  while (p < n) {
    const std::size_t length = d[p++];
    key.push_back(static_cast<char>(length));
    if (length == 0) {
      ended = true;
      break;
    }
    if (length > kLongestLabel) labelsFit = false;
    const std::size_t available = std::min(length, n - p);
    const std::uint8_t* label = d.data() + p;
    if constexpr (kWithName) AppendNameLabel(*name, p - kQuestionOffset, {label, available});
    for (std::size_t i = 0; i < available; ++i) key.push_back(CacheKeyLayout::KeyByte(label[i]));
    p += available;
  }
  if constexpr (kWithName) EndNameText(*name, p - kQuestionOffset);

  view.end = n;
  if (ended && n - p >= kQuestionFixedSize) {
    view.kind = {true, Read16(d.data() + p), Read16(d.data() + p + 2)};
    key.append(reinterpret_cast<const char*>(d.data() + p), kQuestionFixedSize);
    key[markAt] = kWhole;
    view.end = p + kQuestionFixedSize;
    view.nameEnd = p;
    view.malformed = !labelsFit;
  }
}

// The EDNS version in an OPT record's TTL field, and its extended RCODE (the high eight bits of
// a twelve-bit RCODE whose low four bits are the header's).
constexpr unsigned kOptVersionShift = 16;
constexpr unsigned kOptExtendedRcodeShift = 24;
constexpr unsigned kHeaderRcodeBits = 4;
// An EDNS option's code and length, before its data.
constexpr std::size_t kOptionHeaderSize = 4;
// The shape bits of the EDNS payload size's class (see CacheKeyLayout).
constexpr unsigned kShapeRoomShift = 4;
constexpr std::uint16_t kRoomClassLimits[] = {1232, 4096};

// Where the COOKIE option lies in an OPT record's data, found by walking its options.
struct Options {
  bool walked = false;  // the options fill the data exactly
  std::size_t cookies = 0;
  std::size_t others = 0;
  std::size_t cookieAt = 0;
  std::size_t cookieSize = 0;
};

Options ReadOptions(std::span<const std::uint8_t> d, const RecordView& opt) {
  Options options;
  std::size_t p = opt.dataAt;
  const std::size_t end = opt.dataAt + opt.dataSize;  // inside d: ReadRecord checked it
  while (p < end) {
    if (end - p < kOptionHeaderSize) return options;
    const std::uint16_t code = Read16(d.data() + p);
    const std::size_t size = kOptionHeaderSize + Read16(d.data() + p + 2);
    if (end - p < size) return options;
    if (code == kOptionCookie) {
      ++options.cookies;
      options.cookieAt = p;
      options.cookieSize = size;
    } else {
      ++options.others;
    }
    p += size;
  }
  options.walked = true;
  return options;
}

// The class of an EDNS payload size, so that clients whose buffers take the same answers share
// them: 1 up to 1,232 bytes, 2 up to 4,096, 3 above (0 is a query without EDNS).
std::uint8_t RoomClass(std::uint16_t payloadSize) {
  std::uint8_t roomClass = 1;
  for (const std::uint16_t limit : kRoomClassLimits) {
    if (payloadSize <= limit) break;
    ++roomClass;
  }
  return roomClass;
}

// The shape byte of a plain query's key, or nothing when the query is not plain; sets the
// view's UDP payload size.
std::optional<char> PlainShape(std::span<const std::uint8_t> d, QuestionView& view) {
  const std::optional<DnsHeader> header = DnsHeader::Of(d);
  if (!header || header->Qr() || header->Opcode() != kOpcodeQuery || header->Tc() ||
      header->QuestionCount() != 1 || view.malformed ||
      view.nameEnd - kQuestionOffset > kLongestName || header->AnswerCount() != 0 ||
      header->AuthorityCount() != 0 || header->AdditionalCount() > 1)
    return std::nullopt;
  // AD asks the upstream to say whether the data was validated, and it answers with AD only to a
  // query with AD or DO (RFC 6840 §5.7): an answer for one with AD is not one for a query without.
  std::uint8_t shape =
      (header->Rd() ? kShapeRd : 0) | (header->Cd() ? kShapeCd : 0) | (header->Ad() ? kShapeAd : 0);
  if (header->AdditionalCount() == 1) {
    std::size_t p = view.end;
    RecordView opt;
    if (!ReadRecord(d, p, opt) || opt.type != kTypeOpt || !opt.rootOwned ||
        ((opt.ttl >> kOptVersionShift) & 0xFF) != 0)
      return std::nullopt;
    const Options options = ReadOptions(d, opt);
    if (!options.walked || options.others != 0 || options.cookies > 1) return std::nullopt;
    shape |= kShapeOpt;
    if ((opt.ttl & kOptDnssecOk) != 0) shape |= kShapeDnssecOk;
    shape |= static_cast<std::uint8_t>(RoomClass(opt.klass) << kShapeRoomShift);
    view.udpPayloadSize = std::max(opt.klass, kClassicUdpSize);
  }
  return static_cast<char>(shape);
}

}  // namespace

std::optional<DnsHeader> DnsHeader::Of(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  return DnsHeader(message.data());
}

std::uint16_t DnsHeader::Id() const { return Read16(bytes_); }
bool DnsHeader::Qr() const { return (bytes_[kFlagsAt] & kQrBit) != 0; }
unsigned DnsHeader::Opcode() const { return (bytes_[kFlagsAt] >> kOpcodeShift) & kOpcodeMask; }
bool DnsHeader::Tc() const { return (bytes_[kFlagsAt] & kTcBit) != 0; }
bool DnsHeader::Rd() const { return (bytes_[kFlagsAt] & kRdBit) != 0; }
bool DnsHeader::Ad() const { return (bytes_[kMoreFlagsAt] & kAdBit) != 0; }
bool DnsHeader::Cd() const { return (bytes_[kMoreFlagsAt] & kCdBit) != 0; }
unsigned DnsHeader::Rcode() const { return bytes_[kMoreFlagsAt] & kRcodeMask; }
std::uint16_t DnsHeader::QuestionCount() const { return Read16(bytes_ + kQuestionCountAt); }
std::uint16_t DnsHeader::AnswerCount() const { return Read16(bytes_ + kAnswerCountAt); }
std::uint16_t DnsHeader::AuthorityCount() const { return Read16(bytes_ + kAuthorityCountAt); }
std::uint16_t DnsHeader::AdditionalCount() const { return Read16(bytes_ + kAdditionalCountAt); }

bool HasAnswerFlag(std::span<const std::uint8_t> message) {
  return message.size() > kFlagsAt && (message[kFlagsAt] & kQrBit) != 0;
}

std::optional<std::uint16_t> ReadId(std::span<const std::uint8_t> message) {
  if (message.size() < kIdSize) return std::nullopt;
  return Read16(message.data());
}

void WriteId(std::span<std::uint8_t> message, std::uint16_t id) {
  if (message.size() < kIdSize) return;
  message[0] = static_cast<std::uint8_t>(id >> 8);
  message[1] = static_cast<std::uint8_t>(id);
}

std::span<const std::uint8_t> IdBytes(std::span<const std::uint8_t> message) {
  return message.first(std::min(message.size(), kIdSize));
}

void PutIdBytes(std::span<std::uint8_t> message, std::span<const std::uint8_t> id) {
  std::copy_n(id.begin(), std::min({id.size(), message.size(), kIdSize}), message.begin());
}

QuestionView ReadQuery(std::span<const std::uint8_t> datagram, std::string& name,
                       std::string& key) {
  name.clear();
  key.assign(CacheKeyLayout::kShapeBytes, '\0');  // the shape, filled in once it is known
  QuestionView view;
  WalkQuestion<true>(datagram, &name, key, view);
  view.name = name;
  view.question = std::string_view(key).substr(CacheKeyLayout::kShapeBytes);
  if (const std::optional<char> shape = PlainShape(datagram, view)) {
    key[0] = *shape;
    view.cacheKey = key;
  }
  return view;
}

QuestionView ReadQuestionKey(std::span<const std::uint8_t> datagram, std::string& question) {
  question.clear();
  QuestionView view;
  WalkQuestion<false>(datagram, nullptr, question, view);
  view.question = question;
  return view;
}

bool ReadRecord(std::span<const std::uint8_t> message, std::size_t& at, RecordView& record) {
  const std::size_t n = message.size();
  std::size_t p = at;
  record.rootOwned = p < n && message[p] == 0;
  // The owner name.
  for (;;) {
    if (p >= n) return false;
    const std::size_t length = message[p];
    if (length == 0) {
      ++p;
      break;
    }
    if ((length & kPointerBits) == kPointerBits) {
      if (n - p < kPointerSize) return false;
      p += kPointerSize;
      break;
    }
    if (length > kLongestLabel) return false;
    p += 1 + length;
  }
  if (p > n || n - p < kRecordFixedSize) return false;
  const std::uint8_t* fixed = message.data() + p;
  record.type = Read16(fixed);
  record.klass = Read16(fixed + 2);
  record.ttl = Read32(fixed + 4);
  record.ttlAt = p + 4;
  record.dataSize = Read16(fixed + 8);
  record.dataAt = p + kRecordFixedSize;
  if (n - record.dataAt < record.dataSize) return false;
  at = record.dataAt + record.dataSize;
  return true;
}

AnswerView ReadAnswer(std::span<const std::uint8_t> answer, std::size_t questionEnd) {
  AnswerView view;
  const std::optional<DnsHeader> header = DnsHeader::Of(answer);
  if (!header || questionEnd > answer.size()) return view;
  const std::size_t before = std::size_t{header->AnswerCount()} + header->AuthorityCount();
  const std::size_t all = before + header->AdditionalCount();
  std::size_t p = questionEnd;
  RecordView record;
  unsigned extendedRcode = 0;
  for (std::size_t i = 0; i < all; ++i) {
    if (!ReadRecord(answer, p, record)) return view;
    if (record.type != kTypeOpt) continue;
    // An OPT record among the answers, not owned by the root, or a second one: the answer is
    // not one to keep, and which cookie is whose cannot be told.
    if (i < before || !record.rootOwned || view.optSizeAt != 0) return AnswerView{};
    view.optSizeAt = record.dataAt - 2;
    extendedRcode = record.ttl >> kOptExtendedRcodeShift;
    const Options options = ReadOptions(answer, record);
    if (!options.walked || options.cookies > 1) return AnswerView{};
    view.cookieAt = options.cookieAt;
    view.cookieSize = options.cookieSize;
  }
  const unsigned rcode = extendedRcode << kHeaderRcodeBits | header->Rcode();
  view.cacheable = header->Qr() && header->Opcode() == kOpcodeQuery && !header->Tc() &&
                   header->QuestionCount() == 1 &&
                   (rcode == kRcodeNoError || rcode == kRcodeNameError);
  return view;
}

void CopyWithoutCookie(std::span<const std::uint8_t> answer, const AnswerView& view,
                       std::vector<std::uint8_t>& out) {
  if (!view.HasCookie()) {
    out.assign(answer.begin(), answer.end());
    return;
  }
  const auto cookie = answer.begin() + static_cast<std::ptrdiff_t>(view.cookieAt);
  out.assign(answer.begin(), cookie);
  out.insert(out.end(), cookie + static_cast<std::ptrdiff_t>(view.cookieSize), answer.end());
  const std::size_t dataSize = Read16(answer.data() + view.optSizeAt) - view.cookieSize;
  out[view.optSizeAt] = static_cast<std::uint8_t>(dataSize >> 8);
  out[view.optSizeAt + 1] = static_cast<std::uint8_t>(dataSize);
}

NameCase CaseOf(std::span<const std::uint8_t> message, std::size_t nameEnd) {
  NameCase nameCase;
  if (nameEnd > message.size() || nameEnd < kQuestionOffset ||
      nameEnd - kQuestionOffset > kLongestName)
    return nameCase;
  for (std::size_t i = 0; i < nameEnd - kQuestionOffset; ++i) {
    const std::uint8_t byte = message[kQuestionOffset + i];
    if (byte >= 'a' && byte <= 'z') nameCase.lower[i / 8] |= static_cast<std::uint8_t>(1u << i % 8);
  }
  return nameCase;
}

void ApplyCase(std::span<std::uint8_t> message, std::size_t nameEnd, const NameCase& nameCase) {
  if (nameEnd > message.size() || nameEnd < kQuestionOffset ||
      nameEnd - kQuestionOffset > kLongestName)
    return;
  for (std::size_t i = 0; i < nameEnd - kQuestionOffset; ++i) {
    std::uint8_t& byte = message[kQuestionOffset + i];
    const bool letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    if (!letter) continue;
    const bool lower = (nameCase.lower[i / 8] >> (i % 8) & 1) != 0;
    byte = static_cast<std::uint8_t>(lower ? (byte | 0x20) : (byte & ~0x20));
  }
}

namespace {

// The fields of an SOA record's data after its two names: SERIAL, REFRESH, RETRY, EXPIRE and
// MINIMUM, four bytes each.
constexpr std::size_t kSoaNumbersSize = 20;
constexpr std::size_t kSoaMinimumFromEnd = 4;
constexpr std::uint32_t kTtlTopBit = 0x80000000;

// A TTL as a cache reads it: one with its top bit set counts as 0.
std::uint32_t UsableTtl(std::uint32_t ttl) { return (ttl & kTtlTopBit) != 0 ? 0 : ttl; }

// The bytes of a message that lie in the TTL fields of the records walked so far, one bit a
// byte. A name must not read them: aging rewrites them, and would change the name with them.
// Only the bytes a pointer can reach are kept: a pointer's target is below 0x4000, and the
// labels read from there end within one longest name of it.
class TtlFields {
 public:
  explicit TtlFields(std::size_t messageSize)
      : words_((std::min(messageSize, kReach) + kWordBits - 1) / kWordBits) {
    std::fill_n(bits_.begin(), words_, 0);  // only what the message needs: no hot-path cost
  }
  void Mark(std::size_t at) {
    for (std::size_t i = at; i < at + 4 && i < kReach; ++i) bits_[i / kWordBits] |= Bit(i);
  }
  // Whether any of the `count` bytes from `at` lies in a TTL field.
  bool Any(std::size_t at, std::size_t count) const {
    for (std::size_t i = at; i < at + count && i < kReach; ++i)
      if ((bits_[i / kWordBits] & Bit(i)) != 0) return true;
    return false;
  }

 private:
  static constexpr std::size_t kWordBits = 64;
  static constexpr std::size_t kReach = 0x4000 + kLongestName + 1;
  static std::uint64_t Bit(std::size_t i) { return std::uint64_t{1} << (i % kWordBits); }
  std::array<std::uint64_t, (kReach + kWordBits - 1) / kWordBits> bits_;
  std::size_t words_;
};

// Steps over the name that starts at `at`, following its compression pointers to check them,
// and moves `at` past the name's bytes at that place. Every pointer must point past the header
// and before the start of the labels it continues, so that each jump goes further back and no
// walk loops, and what it points to must lie wholly before the name's start, as an earlier
// name does (else the name would read its own record's fields). The name, followed, holds at
// most kLongestName bytes and reads no byte of `ttls`.
bool SkipName(std::span<const std::uint8_t> m, std::size_t& at, const TtlFields& ttls) {
  const std::size_t nameStart = at;
  std::size_t end = m.size();  // where the bytes to read end: the name's start once it jumped
  std::size_t p = at;
  std::size_t runStart = p;  // where the labels read since the last jump start
  std::size_t nameBytes = 0;
  bool jumped = false;
  for (;;) {
    if (p >= end) return false;
    const std::size_t length = m[p];
    if ((length & kPointerBits) == kPointerBits) {
      if (end - p < kPointerSize || ttls.Any(p, kPointerSize)) return false;
      const std::size_t target = (length & ~std::size_t{kPointerBits}) << 8 | m[p + 1];
      if (target < kHeaderSize || target >= runStart) return false;
      if (!jumped) at = p + kPointerSize;
      jumped = true;
      end = nameStart;
      p = runStart = target;
      continue;
    }
    if (length > kLongestLabel) return false;  // 0x40 and 0x80: no label kind in use
    nameBytes += 1 + length;
    if (nameBytes > kLongestName) return false;
    if (end - p - 1 < length || ttls.Any(p, 1 + length)) return false;
    if (length == 0) {
      if (!jumped) at = p + 1;
      return true;
    }
    p += 1 + length;
  }
}

// One record of a walk, as the walk's visitor sees it.
struct WalkedRecord {
  std::size_t section = 0;  // 0 answer, 1 authority, 2 additional
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::size_t ttlAt = 0;
  std::size_t dataAt = 0;
  std::uint16_t dataSize = 0;
};

// Walks the questions and the records of `m` as ReadRecordTimes describes, calling
// `visit(record, ttls)` for each record, `ttls` holding its TTL field and those before it;
// false when the message cannot be walked, and then `visit` may have seen some.
template <typename Visit>
bool WalkRecords(std::span<const std::uint8_t> m, Visit&& visit) {
  const std::optional<DnsHeader> header = DnsHeader::Of(m);
  if (!header) return false;
  TtlFields ttls(m.size());
  std::size_t p = kHeaderSize;
  for (std::size_t q = 0; q < header->QuestionCount(); ++q) {
    if (!SkipName(m, p, ttls) || m.size() - p < kQuestionFixedSize) return false;
    p += kQuestionFixedSize;
  }
  const std::size_t counts[] = {header->AnswerCount(), header->AuthorityCount(),
                                header->AdditionalCount()};
  for (std::size_t section = 0; section < 3; ++section) {
    for (std::size_t i = 0; i < counts[section]; ++i) {
      if (!SkipName(m, p, ttls) || m.size() - p < kRecordFixedSize) return false;
      const std::uint8_t* fixed = m.data() + p;
      WalkedRecord record;
      record.section = section;
      record.type = Read16(fixed);
      record.ttl = Read32(fixed + 4);
      record.ttlAt = p + 4;
      record.dataSize = Read16(fixed + 8);
      record.dataAt = p + kRecordFixedSize;
      if (m.size() - record.dataAt < record.dataSize) return false;
      p = record.dataAt + record.dataSize;
      ttls.Mark(record.ttlAt);
      if (!visit(record, ttls)) return false;
    }
  }
  return true;
}

// How the data of a record type that holds compressible names is laid out: the fixed bytes
// before its first name, how many names follow one another, and the fixed bytes after them.
// These are RFC 1035's types, the only ones whose names may be compressed (RFC 3597 §4); the
// data of any other type is not read.
struct NamedData {
  std::size_t before = 0;
  std::size_t names = 0;
  std::size_t after = 0;
};

std::optional<NamedData> NamedDataOf(std::uint16_t type) {
  constexpr std::uint16_t kNs = 2, kMd = 3, kMf = 4, kCname = 5, kMb = 7, kMg = 8, kMr = 9,
                          kPtr = 12, kMinfo = 14, kMx = 15;
  switch (type) {
    case kNs:
    case kMd:
    case kMf:
    case kCname:
    case kMb:
    case kMg:
    case kMr:
    case kPtr:
      return NamedData{0, 1, 0};
    case kTypeSoa:
      return NamedData{0, 2, kSoaNumbersSize};
    case kMinfo:
      return NamedData{0, 2, 0};
    case kMx:
      return NamedData{2, 1, 0};  // the preference, then the exchange
    default:
      return std::nullopt;
  }
}

// Whether the data of `record` is laid out as its type says, each name read as SkipName reads
// it and the whole filling the data exactly; true for a type whose data holds no names.
bool DataWalks(std::span<const std::uint8_t> m, const WalkedRecord& record, const TtlFields& ttls) {
  const std::optional<NamedData> layout = NamedDataOf(record.type);
  if (!layout) return true;
  const std::span<const std::uint8_t> upToEnd = m.first(record.dataAt + record.dataSize);
  if (record.dataSize < layout->before) return false;
  std::size_t p = record.dataAt + layout->before;
  for (std::size_t i = 0; i < layout->names; ++i)
    if (!SkipName(upToEnd, p, ttls)) return false;
  return upToEnd.size() - p == layout->after;
}

void Write32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// Rewrites every TTL but OPT's with `rewrite`, once the whole message is found to walk. No
// name the walk reads lies in a TTL field, so it walks on over the TTLs it has rewritten.
template <typename Rewrite>
bool RewriteTtls(std::span<std::uint8_t> m, Rewrite&& rewrite) {
  if (!ReadRecordTimes(m).walked) return false;
  WalkRecords(m, [&](const WalkedRecord& record, const TtlFields&) {
    if (record.type != kTypeOpt) Write32(m.data() + record.ttlAt, rewrite(record.ttl));
    return true;
  });
  return true;
}

}  // namespace

RecordTimes ReadRecordTimes(std::span<const std::uint8_t> message) {
  RecordTimes times;
  unsigned extendedRcode = 0;
  bool hasAnswer = false;
  const bool walked = WalkRecords(message, [&](const WalkedRecord& record, const TtlFields& ttls) {
    if (record.type == kTypeOpt) {
      extendedRcode = record.ttl >> kOptExtendedRcodeShift;
      return true;
    }
    if (!DataWalks(message, record, ttls)) return false;
    if (record.section == 0) hasAnswer = true;
    times.smallestTtl = std::min(times.smallestTtl, UsableTtl(record.ttl));
    if (record.section == 1 && record.type == kTypeSoa) {
      const std::size_t minimumAt = record.dataAt + record.dataSize - kSoaMinimumFromEnd;
      times.hasSoa = true;
      times.soaMinimum = std::min(times.soaMinimum, UsableTtl(Read32(message.data() + minimumAt)));
    }
    return true;
  });
  if (!walked) return RecordTimes{};
  times.walked = true;
  times.rcode = extendedRcode << kHeaderRcodeBits | DnsHeader::Of(message)->Rcode();
  times.negative = times.rcode == kRcodeNameError || (times.rcode == kRcodeNoError && !hasAnswer);
  return times;
}

UpstreamAnswerView ReadUpstreamAnswer(std::span<const std::uint8_t> answer,
                                      const QuestionView& asked) {
  UpstreamAnswerView view;
  view.asked = asked;
  view.header = DnsHeader::Of(answer);
  if (!view.header) return view;
  view.times = ReadRecordTimes(answer);
  view.answer = ReadAnswer(answer, asked.end);
  const unsigned rcode = view.times.walked ? view.times.rcode : view.header->Rcode();
  view.failed = rcode == kRcodeServerFailure || rcode == kRcodeRefused;
  view.truncated = view.header->Tc();
  return view;
}

UpstreamAnswerView ReadUpstreamAnswer(std::span<const std::uint8_t> answer, std::string& question) {
  return ReadUpstreamAnswer(answer, ReadQuestionKey(answer, question));
}

bool AgeTtls(std::span<std::uint8_t> message, std::uint32_t elapsed, std::uint32_t ceiling) {
  return RewriteTtls(message, [&](std::uint32_t ttl) {
    const std::uint32_t usable = UsableTtl(ttl);
    return std::min(usable > elapsed ? usable - elapsed : 0, ceiling);
  });
}

bool SetTtls(std::span<std::uint8_t> message, std::uint32_t ttl) {
  return RewriteTtls(message, [&](std::uint32_t) { return ttl; });
}

}  // namespace relay
