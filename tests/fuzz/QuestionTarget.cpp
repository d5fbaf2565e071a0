// One datagram, as anybody on the network may send it, through the wire module: the header's
// fields, the question read once into a view, and the cache key. Beyond not crashing: the
// fields and the view agree with the bytes and with every separate read, and the key is built only
// for plain queries, it ignores what an upstream ignores (the ID, the letter case of the name,
// bytes after the records) and it keeps apart what an upstream answers differently (the RD and AD
// bits, the type, the name's letters), so that no crafted query can share a cached answer it should
// not.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/AsciiText.h"
#include "relay/wire/CacheKey.h"
#include "relay/wire/PresentationName.h"
#include "relay/wire/Question.h"
#include "relay/wire/Wire.h"
#include "support/NameText.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using relay::BuildCacheKey;
using relay::BuildQuestionKey;
using relay::QuestionKind;
using relay::QuestionView;
using relay::ReadQuery;
using relay::ReadQuestion;
using relay::ReadQuestionKey;
using testsupport::ExpectedShownName;
using testsupport::ReadNameText;
using testsupport::ShownName;

constexpr std::size_t kHeader = 12;

bool IsLetter(std::uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// Calls `visit(position)` for every byte of the question name's labels (not their length
// bytes), as far as the datagram holds them.
template <typename Visit>
void ForEachNameByte(std::span<const std::uint8_t> d, Visit&& visit) {
  std::size_t p = kHeader;
  while (p < d.size()) {
    const std::size_t length = d[p++];
    if (length == 0) return;
    for (std::size_t i = 0; i < length && p + i < d.size(); ++i) visit(p + i);
    p += length;
  }
}

// Whether every label of the name, up to its end inside the datagram, fits 63 bytes.
bool LabelsFit(std::span<const std::uint8_t> d) {
  std::size_t p = kHeader;
  while (p < d.size()) {
    const std::size_t length = d[p++];
    if (length == 0) return true;
    if (length > 63) return false;
    p += length;
  }
  return true;
}

std::uint16_t Read16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

struct Reading {
  QuestionKind kind;
  std::string name;
  std::string question;
  std::string key;
  bool plain = false;
  std::size_t end = 0;
  bool malformed = true;
};

// The view of one read, copied out of its buffers; each separate read must give the same.
Reading Read(std::span<const std::uint8_t> d) {
  std::string nameBuffer, keyBuffer;
  const QuestionView view = ReadQuery(d, nameBuffer, keyBuffer);
  Reading r{view.kind,
            std::string(view.name),
            std::string(view.question),
            std::string(view.cacheKey),
            view.Plain(),
            view.end,
            view.malformed};

  std::string name, question, key;
  FUZZ_CHECK(ReadQuestion(d, name) == r.kind && name == r.name);
  BuildQuestionKey(d, question);
  FUZZ_CHECK(question == r.question);
  FUZZ_CHECK(BuildCacheKey(d, key) == r.plain && key == r.key);
  const QuestionView answerSide = ReadQuestionKey(d, question);
  FUZZ_CHECK(answerSide.question == r.question && answerSide.name.empty() && !answerSide.Plain() &&
             answerSide.kind == r.kind && answerSide.end == r.end &&
             answerSide.malformed == r.malformed);
  return r;
}

// The header's named fields against its bytes, and the transaction ID of datagrams too short for
// a header.
void CheckHeader(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  const auto id = relay::ReadId(d);
  FUZZ_CHECK(id.has_value() == (n >= 2));
  if (id) FUZZ_CHECK(*id == Read16(d, 0));
  FUZZ_CHECK(relay::IdBytes(d).size() == std::min<std::size_t>(n, 2));
  Bytes written(d.begin(), d.end());
  relay::WriteId(written, 0xBEEF);
  FUZZ_CHECK(n < 2 ? written == Bytes(d.begin(), d.end())
                   : Read16(written, 0) == 0xBEEF &&
                         std::equal(d.begin() + 2, d.end(), written.begin() + 2));
  relay::PutIdBytes(written, relay::IdBytes(d));
  FUZZ_CHECK(written == Bytes(d.begin(), d.end()));

  const auto header = relay::DnsHeader::Of(d);
  FUZZ_CHECK(header.has_value() == (n >= kHeader));
  if (!header) return;
  FUZZ_CHECK(header->Id() == Read16(d, 0));
  FUZZ_CHECK(header->Qr() == ((d[2] & 0x80) != 0));
  FUZZ_CHECK(header->Opcode() == ((d[2] >> 3) & 0x0Fu));
  FUZZ_CHECK(header->Tc() == ((d[2] & 0x02) != 0));
  FUZZ_CHECK(header->Rd() == ((d[2] & 0x01) != 0));
  FUZZ_CHECK(header->Ad() == ((d[3] & 0x20) != 0));
  FUZZ_CHECK(header->Cd() == ((d[3] & 0x10) != 0));
  FUZZ_CHECK(header->Rcode() == (d[3] & 0x0Fu));
  FUZZ_CHECK(header->QuestionCount() == Read16(d, 4));
  FUZZ_CHECK(header->AnswerCount() == Read16(d, 6));
  FUZZ_CHECK(header->AuthorityCount() == Read16(d, 8));
  FUZZ_CHECK(header->AdditionalCount() == Read16(d, 10));
}

void CheckAlone(std::span<const std::uint8_t> d, const Reading& r) {
  const std::size_t n = d.size();
  const std::size_t carried = n > kHeader ? n - kHeader : 0;

  // The name's text reads back to the labels the datagram carries, as far as the name's first
  // 255 bytes reach, and to nothing more, in a text of bounded length; a present type and class
  // follow a whole name inside the datagram.
  const std::optional<ShownName> shown = ReadNameText(r.name);
  FUZZ_CHECK(shown && *shown == ExpectedShownName(d));
  FUZZ_CHECK(r.name.size() <= relay::kLongestNameText);
  if (r.kind.present) {
    std::size_t wire = 1;
    for (const std::string& label : shown->labels) wire += 1 + label.size();
    FUZZ_CHECK(n >= kHeader + wire + 4);
    // The question ends after its name's bytes on the wire (its form less the mark) and ends
    // inside the datagram; malformed only for a label too long.
    FUZZ_CHECK(r.end == kHeader + r.question.size() - 1 && r.end <= n);
    FUZZ_CHECK(r.malformed == !LabelsFit(d));
  } else {
    FUZZ_CHECK(r.end == n && r.malformed);
  }

  // The question's form: a completeness mark, then no more bytes than the datagram carries.
  FUZZ_CHECK(!r.question.empty());
  FUZZ_CHECK(r.question[0] == 'Q' || r.question[0] == 'q');
  FUZZ_CHECK(r.question.size() <= 1 + carried);
  FUZZ_CHECK((r.question[0] == 'Q') == r.kind.present);
  if (r.kind.present) {
    const std::size_t q = r.question.size();
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(r.question[at]); };
    FUZZ_CHECK((byte(q - 4) << 8 | byte(q - 3)) == r.kind.type);
    FUZZ_CHECK((byte(q - 2) << 8 | byte(q - 1)) == r.kind.klass);
  }

  const bool answer = relay::HasAnswerFlag(d);
  const bool cacheable = relay::IsCacheableAnswer(d);
  FUZZ_CHECK(answer == (n > 2 && (d[2] & 0x80) != 0));
  if (cacheable) {
    FUZZ_CHECK(answer && n >= kHeader && (d[2] & 0x02) == 0 && ((d[2] >> 3) & 0x0F) == 0);
    FUZZ_CHECK((d[3] & 0x0F) == 0 || (d[3] & 0x0F) == 3);
    FUZZ_CHECK(Read16(d, 4) == 1 && r.kind.present);
  }

  // An answer's cookie taken out leaves an answer that reads alike, without one.
  if (r.kind.present) {
    const relay::AnswerView view = relay::ReadAnswer(d, r.end);
    if (view.HasCookie()) {
      Bytes without;
      relay::CopyWithoutCookie(d, view, without);
      FUZZ_CHECK(without.size() == n - view.cookieSize);
      const relay::AnswerView again = relay::ReadAnswer(without, r.end);
      FUZZ_CHECK(!again.HasCookie() && again.cacheable == view.cacheable);
    }
  }

  // The letter case of a whole name of at most 255 bytes, written into the name in any other
  // case, gives the name back byte for byte.
  if (r.kind.present && r.end - 4 - kHeader <= 255) {
    const std::size_t nameEnd = r.end - 4;
    Bytes other(d.begin(), d.end());
    ForEachNameByte(other, [&](std::size_t at) {
      if (IsLetter(other[at]) && at % 3 != 0) other[at] ^= 0x20;
    });
    relay::ApplyCase(other, nameEnd, relay::CaseOf(d, nameEnd));
    FUZZ_CHECK(other == Bytes(d.begin(), d.end()));
  }

  if (!r.plain) {
    FUZZ_CHECK(r.key.empty());
    return;
  }
  // Only a plain query has a key: QR clear, opcode QUERY, TC clear, one question, whole, well
  // formed and of at most 255 bytes, no answer or authority record, at most one additional.
  FUZZ_CHECK(n >= kHeader && !answer);
  FUZZ_CHECK(((d[2] >> 3) & 0x0F) == 0 && (d[2] & 0x02) == 0);
  FUZZ_CHECK(Read16(d, 4) == 1 && Read16(d, 6) == 0 && Read16(d, 8) == 0 && Read16(d, 10) <= 1);
  FUZZ_CHECK(r.kind.present && LabelsFit(d));
  FUZZ_CHECK(r.end - 4 - kHeader <= 255);
  FUZZ_CHECK(r.key.size() == relay::kCacheKeyShapeBytes + r.question.size());
  FUZZ_CHECK(r.key.compare(relay::kCacheKeyShapeBytes, std::string::npos, r.question) == 0);
  // Every flag in the shape is the query's own, as its bytes carry it.
  const auto shape = static_cast<std::uint8_t>(r.key[0]);
  FUZZ_CHECK(shape < 128);
  FUZZ_CHECK(((shape & 1) != 0) == ((d[2] & 0x01) != 0));   // RD
  FUZZ_CHECK(((shape & 2) != 0) == ((d[3] & 0x10) != 0));   // CD
  FUZZ_CHECK(((shape & 64) != 0) == ((d[3] & 0x20) != 0));  // AD
  FUZZ_CHECK(((shape & 4) != 0) == (Read16(d, 10) == 1));   // the one additional is its OPT
  FUZZ_CHECK((shape & 8) == 0 || (shape & 4) != 0);         // DO only with an OPT record
  // The buffer's class only with an OPT record, and then always: none, 1,232, 4,096, more.
  FUZZ_CHECK((((shape >> 4) & 3) != 0) == ((shape & 4) != 0));
}

// `d` changed by `change`, read again.
template <typename Change>
Reading ReadChanged(std::span<const std::uint8_t> d, Change&& change) {
  Bytes copy(d.begin(), d.end());
  change(copy);
  return Read(copy);
}

void CheckAgainstVariants(std::span<const std::uint8_t> d, const Reading& r) {
  const std::size_t n = d.size();

  // Another transaction ID shares everything.
  if (n >= 2) {
    const Reading other = ReadChanged(d, [](Bytes& c) {
      c[0] = static_cast<std::uint8_t>(~c[0]);
      c[1] = static_cast<std::uint8_t>(c[1] + 1);
    });
    FUZZ_CHECK(other.plain == r.plain && other.key == r.key && other.question == r.question);
    FUZZ_CHECK(other.name == r.name && other.kind == r.kind);
  }

  // The name in the other letter case shares the question and the key.
  bool anyLetter = false;
  const Reading flipped = ReadChanged(d, [&](Bytes& c) {
    ForEachNameByte(c, [&](std::size_t at) {
      if (IsLetter(c[at])) {
        c[at] ^= 0x20;
        anyLetter = true;
      }
    });
  });
  FUZZ_CHECK(flipped.plain == r.plain && flipped.key == r.key && flipped.question == r.question);
  FUZZ_CHECK(flipped.kind == r.kind && platform::EqualsIgnoringAsciiCase(flipped.name, r.name));
  FUZZ_CHECK(anyLetter || flipped.name == r.name);

  if (r.plain) {
    // Bytes after the records are not read.
    const Reading longer = ReadChanged(d, [](Bytes& c) { c.insert(c.end(), {0xC0, 0x0C, 0x00}); });
    FUZZ_CHECK(longer.plain && longer.key == r.key);

    // Another RD bit is another upstream answer.
    const Reading otherRd = ReadChanged(d, [](Bytes& c) { c[2] ^= 0x01; });
    FUZZ_CHECK(otherRd.plain && otherRd.key != r.key);

    // So is another AD bit: an upstream sets AD only for a query with AD or DO.
    const Reading otherAd = ReadChanged(d, [](Bytes& c) { c[3] ^= 0x20; });
    FUZZ_CHECK(otherAd.plain && otherAd.key != r.key);

    // Another type is another question (the type's low byte sits 4 bytes before the question's
    // end, which a plain query has inside it).
    const std::size_t typeLow = kHeader + (r.question.size() - 1) - 3;
    FUZZ_CHECK(typeLow < n);
    const Reading otherType = ReadChanged(d, [&](Bytes& c) { c[typeLow] ^= 0x01; });
    FUZZ_CHECK(otherType.plain && otherType.key != r.key && otherType.kind.type != r.kind.type);

    // A name byte changed to something that is not its other letter case is another name.
    std::size_t first = 0;
    ForEachNameByte(d, [&](std::size_t at) {
      if (first == 0) first = at;
    });
    if (first != 0) {
      const Reading otherName = ReadChanged(d, [&](Bytes& c) {
        c[first] =
            IsLetter(c[first]) ? static_cast<std::uint8_t>('0') : static_cast<std::uint8_t>('a');
      });
      FUZZ_CHECK(otherName.plain && otherName.key != r.key);
    }
  } else if (r.kind.present) {
    const Reading longer = ReadChanged(d, [](Bytes& c) { c.insert(c.end(), {0xC0, 0x0C, 0x00}); });
    FUZZ_CHECK(longer.question == r.question);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const Reading reading = Read(datagram);
  CheckHeader(datagram);
  CheckAlone(datagram, reading);
  CheckAgainstVariants(datagram, reading);
  return 0;
}
