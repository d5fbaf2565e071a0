// The wire module: the header's named fields, the transaction ID of datagrams of any length, the
// question read once into a view, and the record walk. Each datagram lives in a block of exactly
// its size, so that the sanitizer build sees any read beyond its end.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "relay/wire/CacheKey.h"
#include "relay/wire/Question.h"
#include "relay/wire/Wire.h"
#include "support/DnsMessages.h"

namespace relay {
namespace {

using testsupport::BuildAnswer;
using testsupport::BuildFailure;
using testsupport::BuildOneLabelQuery;
using testsupport::BuildQuery;
using testsupport::Bytes;
using testsupport::WithFlags;
using testsupport::WithOpt;
using namespace std::string_literals;

Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(WireHeader, EachFieldIsReadFromItsOwnBits) {
  // ID 0xA1B2, QR, opcode 5, TC, RD; CD and RCODE 3 with RA, Z and AD set around them; the
  // four counts.
  const Bytes all = {0xA1, 0xB2, 0xAB, 0xF3, 0, 1, 0x01, 0x02, 0xFF, 0xFE, 0x80, 0x00};
  const auto header = DnsHeader::Of(all);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Id(), 0xA1B2);
  EXPECT_TRUE(header->Qr());
  EXPECT_EQ(header->Opcode(), 5u);
  EXPECT_TRUE(header->Tc());
  EXPECT_TRUE(header->Rd());
  EXPECT_TRUE(header->Ad());
  EXPECT_TRUE(header->Cd());
  EXPECT_EQ(header->Rcode(), 3u);
  EXPECT_EQ(header->QuestionCount(), 1);
  EXPECT_EQ(header->AnswerCount(), 0x0102);
  EXPECT_EQ(header->AuthorityCount(), 0xFFFE);
  EXPECT_EQ(header->AdditionalCount(), 0x8000);

  // Every other bit set: each flag reads clear, and the neighbours of each field stay out.
  const Bytes none = {0, 0, 0x54, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto other = DnsHeader::Of(none);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Qr());
  EXPECT_EQ(other->Opcode(), 0b1010u);
  EXPECT_FALSE(other->Tc());
  EXPECT_FALSE(other->Rd());
  EXPECT_FALSE(other->Ad());
  EXPECT_FALSE(other->Cd());
  EXPECT_EQ(other->Rcode(), 0u);

  EXPECT_FALSE(DnsHeader::Of(Bytes(11, 0xFF)));
  EXPECT_FALSE(DnsHeader::Of(Bytes{}));
}

TEST(WireHeader, IdAndAnswerFlagOfDatagramsOfAnyLength) {
  const Bytes written = {0x12, 0x34, 0x80};
  for (std::size_t size = 0; size <= 3; ++size) {
    SCOPED_TRACE(size);
    Bytes datagram(size, 0x80);
    const auto id = ReadId(datagram);
    EXPECT_EQ(id.has_value(), size >= 2);
    if (id) {
      EXPECT_EQ(*id, 0x8080);
    }
    EXPECT_EQ(IdBytes(datagram).size(), std::min<std::size_t>(size, 2));
    EXPECT_EQ(IdBytes(datagram).data(), datagram.data());
    EXPECT_EQ(HasAnswerFlag(datagram), size == 3);  // the flag's byte is the third

    WriteId(datagram, 0x1234);
    EXPECT_EQ(datagram,
              size < 2 ? Bytes(size, 0x80) : Bytes(written.begin(), written.begin() + size));

    // An ID as IdBytes returns it, of a datagram of any length, goes as far as both reach.
    for (std::size_t idSize = 0; idSize <= 2; ++idSize) {
      Bytes target(size, 0x00);
      PutIdBytes(target, std::span(written).first(idSize));
      Bytes expected(size, 0x00);
      std::copy_n(written.begin(), std::min(size, idSize), expected.begin());
      EXPECT_EQ(target, expected) << idSize;
    }
  }
}

struct ViewCase {
  const char* label;
  Bytes datagram;
};

// The datagrams the question view is checked on: queries plain or not, answers, cut and
// crooked questions.
std::vector<ViewCase> ViewCases() {
  const std::string header(12, '\x5a');
  const Bytes ordinary = BuildQuery(1, "www.Example.org");
  Bytes cut = ordinary;
  cut.resize(20);
  Bytes answer = WithFlags(ordinary, 0x81, 0x80);
  answer.insert(answer.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
  return {
      {"plain query", ordinary},
      {"plain with OPT and DO", WithOpt(ordinary, true)},
      {"CD and no RD", WithFlags(ordinary, 0x00, 0x10)},
      {"answer", answer},
      {"two questions",
       [&] {
         Bytes b = ordinary;
         b[5] = 2;
         return b;
       }()},
      {"name cut by the end", cut},
      {"a label of 64 bytes", BuildOneLabelQuery(1, std::string(64, 'a'))},
      {"length byte last", BytesOf(header + "\3www\5"s)},
      {"compression byte read as a length", BytesOf(header + "\1a\xC0\x0c\0\1\0\1"s)},
      {"root", BytesOf(header + "\0\0\2\0\1"s)},
      {"header only", BytesOf(header)},
      {"shorter than a header", Bytes{1, 2, 3}},
      {"empty", Bytes{}},
  };
}

TEST(WireQuestionView, OneReadGivesWhatEachSeparateReadGives) {
  std::string name, key, question;
  for (const ViewCase& c : ViewCases()) {
    SCOPED_TRACE(c.label);
    const QuestionView view = ReadQuery(c.datagram, name, key);

    std::string aloneName = "left over", aloneQuestion = "left over", aloneKey = "left over";
    const QuestionKind kind = ReadQuestion(c.datagram, aloneName);
    BuildQuestionKey(c.datagram, aloneQuestion);
    const bool plain = BuildCacheKey(c.datagram, aloneKey);
    EXPECT_EQ(view.name, aloneName);
    EXPECT_EQ(view.kind, kind);
    EXPECT_EQ(view.question, aloneQuestion);
    EXPECT_EQ(view.Plain(), plain);
    EXPECT_EQ(view.cacheKey, aloneKey);
    if (plain) {
      EXPECT_EQ(view.cacheKey.substr(CacheKeyLayout::kShapeBytes), view.question);
      EXPECT_FALSE(view.malformed);
    }

    // The answer side reads the same question, and nothing else.
    const QuestionView answerSide = ReadQuestionKey(c.datagram, question);
    EXPECT_EQ(answerSide.question, view.question);
    EXPECT_TRUE(answerSide.name.empty());
    EXPECT_FALSE(answerSide.Plain());
    EXPECT_EQ(answerSide.kind, view.kind);
    EXPECT_EQ(answerSide.end, view.end);
    EXPECT_EQ(answerSide.malformed, view.malformed);
  }
}

TEST(WireQuestionView, EndsWhereTheQuestionEndsAndSaysWhenItIsMalformed) {
  std::string name, key;
  const Bytes ordinary = BuildQuery(1, "www.example.org", testsupport::kTypeA, 1, 60);
  const QuestionView view = ReadQuery(ordinary, name, key);
  EXPECT_EQ(view.end, 12u + 17 + 4);  // the name's 17 bytes on the wire, then type and class
  EXPECT_FALSE(view.malformed);
  EXPECT_TRUE(view.Plain());

  const QuestionView longLabel = ReadQuery(BuildOneLabelQuery(1, std::string(64, 'a')), name, key);
  EXPECT_TRUE(longLabel.kind.present);
  EXPECT_EQ(longLabel.end, 12u + 66 + 4);
  EXPECT_TRUE(longLabel.malformed);

  for (std::size_t size = 0; size < 12u + 17 + 4; ++size) {
    const Bytes cut(ordinary.begin(), ordinary.begin() + static_cast<std::ptrdiff_t>(size));
    const QuestionView cutView = ReadQuery(cut, name, key);
    EXPECT_TRUE(cutView.malformed) << size;
    EXPECT_FALSE(cutView.kind.present) << size;
    EXPECT_EQ(cutView.end, size);
    EXPECT_FALSE(cutView.Plain()) << size;
  }
}

TEST(WireQuestionView, AWarmReadAllocatesNothing) {
  std::string name, key;
  const Bytes query = WithOpt(BuildQuery(7, "warm.example.org"), false);
  ReadQuery(query, name, key);
  const char* nameBytes = name.data();
  const char* keyBytes = key.data();
  for (int i = 0; i < 3; ++i) {
    const QuestionView view = ReadQuery(query, name, key);
    EXPECT_EQ(name.data(), nameBytes);
    EXPECT_EQ(key.data(), keyBytes);
    EXPECT_EQ(view.name.data(), nameBytes);
    EXPECT_EQ(view.cacheKey.data(), keyBytes);
  }
}

// A record: its owner name, then type, class, TTL, data length and data.
Bytes Record(const Bytes& owner, std::uint16_t type, std::uint32_t ttl, const Bytes& data) {
  Bytes r = owner;
  r.insert(r.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
                     static_cast<std::uint8_t>(ttl >> 24), static_cast<std::uint8_t>(ttl >> 16),
                     static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl), 0,
                     static_cast<std::uint8_t>(data.size())});
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(WireRecords, EachRecordIsSteppedOverWithItsFields) {
  const Bytes pointer = {0xC0, 0x0C};
  const Bytes named = {3, 'w', 'w', 'w', 0};
  Bytes message = Record(pointer, 1, 0x01020304, {192, 0, 2, 1});
  const std::size_t second = message.size();
  const Bytes more = Record(named, kTypeOpt, kOptDnssecOk, {});
  message.insert(message.end(), more.begin(), more.end());

  std::size_t at = 0;
  RecordView record;
  ASSERT_TRUE(ReadRecord(message, at, record));
  EXPECT_EQ(record.type, 1);
  EXPECT_EQ(record.klass, 1);
  EXPECT_EQ(record.ttl, 0x01020304u);
  EXPECT_EQ(record.ttlAt, 6u);
  EXPECT_EQ(record.dataAt, 12u);
  EXPECT_EQ(record.dataSize, 4);
  EXPECT_EQ(at, second);
  ASSERT_TRUE(ReadRecord(message, at, record));
  EXPECT_EQ(record.type, kTypeOpt);
  EXPECT_EQ(record.ttl, kOptDnssecOk);
  EXPECT_EQ(record.dataSize, 0);
  EXPECT_EQ(at, message.size());
  EXPECT_FALSE(ReadRecord(message, at, record));  // nothing left

  // Cut anywhere, a record does not fit.
  for (std::size_t size = 0; size < second; ++size) {
    const Bytes cut(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(size));
    std::size_t from = 0;
    EXPECT_FALSE(ReadRecord(cut, from, record)) << size;
  }
  // A length byte that is neither a label nor a pointer.
  std::size_t from = 0;
  EXPECT_FALSE(ReadRecord(Record({0x40}, 1, 0, {}), from, record));
}

// An upstream's answer read once: what each step of its relaying needs, as the separate reads
// give it, and whether it says that the upstream failed or was cut.
TEST(WireUpstreamAnswer, OneReadGivesWhatEachSeparateReadGivesAndTellsAFailure) {
  const Bytes query = BuildQuery(0x1234, "www.example.org");
  const Bytes withOpt = WithOpt(query, false);
  // The OPT record's extended RCODE byte: the sixth byte from its end.
  Bytes extended = BuildFailure(withOpt, kRcodeServerFailure);
  extended.at(extended.size() - 6) = 1;
  // Counts one answer record that is not there: the records do not walk.
  Bytes unwalked = BuildFailure(query, kRcodeServerFailure);
  unwalked.at(7) = 1;
  const struct {
    const char* label;
    Bytes answer;
    bool failed;
    bool truncated;
  } cases[] = {
      {"an answer", BuildAnswer(query), false, false},
      {"an answer with OPT", BuildAnswer(withOpt), false, false},
      {"NXDOMAIN", BuildFailure(query, kRcodeNameError), false, false},
      {"SERVFAIL", BuildFailure(query, kRcodeServerFailure), true, false},
      {"REFUSED", BuildFailure(withOpt, kRcodeRefused), true, false},
      {"SERVFAIL's bits under an extended RCODE", extended, false, false},
      {"SERVFAIL whose records do not walk", unwalked, true, false},
      {"cut", WithFlags(BuildAnswer(query), 0x83, 0x80), false, true},
      {"cut and failed", WithFlags(query, 0x83, 0x82), true, true},
      {"shorter than a header", Bytes{0x12, 0x34, 0x82, 0x82}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // In a block of its own size, so that a read past its end is seen.
    const Bytes answer = c.answer;
    std::string question;
    const UpstreamAnswerView view = ReadUpstreamAnswer(answer, question);
    EXPECT_EQ(view.failed, c.failed);
    EXPECT_EQ(view.truncated, c.truncated);
    EXPECT_EQ(view.header.has_value(), answer.size() >= kHeaderSize);

    std::string alone;
    const QuestionView asked = ReadQuestionKey(answer, alone);
    EXPECT_EQ(view.asked.question, asked.question);
    EXPECT_EQ(view.asked.end, asked.end);
    EXPECT_EQ(view.asked.nameEnd, asked.nameEnd);
    const AnswerView read = ReadAnswer(answer, asked.end);
    EXPECT_EQ(view.answer.cacheable, read.cacheable);
    EXPECT_EQ(view.answer.optSizeAt, read.optSizeAt);
    EXPECT_EQ(view.answer.cookieAt, read.cookieAt);
    EXPECT_EQ(view.answer.cookieSize, read.cookieSize);
    const RecordTimes times = ReadRecordTimes(answer);
    EXPECT_EQ(view.times.walked, times.walked);
    EXPECT_EQ(view.times.rcode, times.rcode);
    EXPECT_EQ(view.times.negative, times.negative);
    EXPECT_EQ(view.times.smallestTtl, times.smallestTtl);
  }
}

}  // namespace
}  // namespace relay
