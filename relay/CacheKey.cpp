#include "relay/CacheKey.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace relay {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint8_t kAnswerFlag = 0x80;   // byte 2
constexpr std::uint8_t kTruncated = 0x02;    // byte 2
constexpr std::uint8_t kRecursion = 0x01;    // byte 2: RD
constexpr std::uint8_t kCheckingOff = 0x10;  // byte 3: CD
constexpr std::uint8_t kNoError = 0;
constexpr std::uint8_t kNameError = 3;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::size_t kLongestLabel = 63;
constexpr char kComplete = 'Q';
constexpr char kIncomplete = 'q';

std::uint16_t Read16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

struct QuestionEnd {
  bool complete = false;    // the name ended inside the datagram and type and class follow
  bool wellFormed = false;  // complete, and every label fits the 63 bytes a label may hold
  std::size_t next = 0;     // the first byte after the question
};

QuestionEnd AppendQuestion(std::span<const std::uint8_t> d, std::string& out) {
  QuestionEnd end;
  const std::size_t markAt = out.size();
  out.push_back(kIncomplete);
  bool labelsFit = true;
  std::size_t p = kHeaderSize;
  bool ended = false;
  while (p < d.size()) {
    const std::size_t length = d[p++];
    out.push_back(static_cast<char>(length));
    if (length == 0) {
      ended = true;
      break;
    }
    if (length > kLongestLabel) labelsFit = false;
    const std::size_t available = std::min(length, d.size() - p);
    for (std::size_t i = 0; i < available; ++i)
      out.push_back(platform::UpperAscii(static_cast<char>(d[p + i])));
    p += available;
  }
  if (ended && d.size() - p >= 4) {
    out.append(reinterpret_cast<const char*>(d.data() + p), 4);
    out[markAt] = kComplete;
    end.complete = true;
    end.wellFormed = labelsFit;
    end.next = p + 4;
  }
  return end;
}

// Steps over one resource record's owner name (labels, possibly ended by a compression
// pointer) and fixed fields; false when the record does not fit the datagram.
bool SkipName(std::span<const std::uint8_t> d, std::size_t& p) {
  while (p < d.size()) {
    const std::size_t length = d[p];
    if (length == 0) {
      ++p;
      return true;
    }
    if ((length & 0xC0) == 0xC0) {
      if (d.size() - p < 2) return false;
      p += 2;
      return true;
    }
    if (length > kLongestLabel) return false;
    p += 1 + length;
  }
  return false;
}

struct Edns {
  bool present = false;
  bool dnssecOk = false;
};

// Reads the records after the question, looking for the one OPT record a query may carry.
bool ReadEdns(std::span<const std::uint8_t> d, std::size_t p, Edns& edns) {
  const std::size_t before = std::size_t{Read16(d, 6)} + Read16(d, 8);
  const std::size_t additional = Read16(d, 10);
  for (std::size_t record = 0; record < before + additional; ++record) {
    if (!SkipName(d, p) || d.size() - p < 10) return false;
    const std::uint16_t type = Read16(d, p);
    const std::size_t dataLength = Read16(d, p + 8);
    if (record >= before && type == kTypeOpt) {
      if (edns.present) return false;  // two OPT records make a malformed query
      edns.present = true;
      edns.dnssecOk = (d[p + 6] & 0x80) != 0;
    }
    p += 10;
    if (d.size() - p < dataLength) return false;
    p += dataLength;
  }
  return true;
}

}  // namespace

void BuildQuestionKey(std::span<const std::uint8_t> datagram, std::string& question) {
  question.clear();
  AppendQuestion(datagram, question);
}

bool BuildCacheKey(std::span<const std::uint8_t> query, std::string& key) {
  key.clear();
  if (query.size() < kHeaderSize) return false;
  const std::uint8_t flags = query[2];
  const bool plainHeader =
      (flags & kAnswerFlag) == 0 && ((flags >> 3) & 0x0F) == 0 && Read16(query, 4) == 1;
  if (!plainHeader) return false;
  key.push_back(0);  // the shape, filled in below
  const QuestionEnd end = AppendQuestion(query, key);
  Edns edns;
  if (!end.wellFormed || !ReadEdns(query, end.next, edns)) {
    key.clear();
    return false;
  }
  key[0] = static_cast<char>(((flags & kRecursion) ? 1 : 0) | ((query[3] & kCheckingOff) ? 2 : 0) |
                             (edns.present ? 4 : 0) | (edns.dnssecOk ? 8 : 0));
  return true;
}

bool HasAnswerFlag(std::span<const std::uint8_t> datagram) {
  return datagram.size() > 2 && (datagram[2] & kAnswerFlag) != 0;
}

bool IsCacheableAnswer(std::span<const std::uint8_t> answer) {
  if (answer.size() < kHeaderSize) return false;
  const std::uint8_t rcode = answer[3] & 0x0F;
  return (answer[2] & kAnswerFlag) != 0 && (answer[2] & kTruncated) == 0 &&
         (rcode == kNoError || rcode == kNameError);
}

}  // namespace relay
