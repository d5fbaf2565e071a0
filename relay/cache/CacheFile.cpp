/*
 * Encodes cache entries into a growing byte buffer and reads them back from a seekable stream. The
 * encoder checksums each piece as it is appended, so the buffer can be emptied between calls, and
 * the trailer has to come last. The reader checks header, trailer and checksum before it parses an
 * entry, then goes back to the first entry and hands them on one at a time.
 */
#include "relay/cache/CacheFile.h"

#include <array>
#include <string>

namespace relay {
namespace {

constexpr std::uint32_t kCrcPolynomial = 0xEDB88320U;  // IEEE 802.3, reflected

// Eight tables, so that the checksum takes eight bytes a step (slicing by 8).
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Table 0 advances the checksum by one byte. Table t gives the effect of a byte with t zero bytes
// after it, built by pushing table t - 1 through one more zero byte.
constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1U) != 0 ? kCrcPolynomial : 0U);
    tables[0][i] = crc;
  }
  for (std::size_t t = 1; t < tables.size(); ++t) {
    for (std::size_t i = 0; i < 256; ++i)
      tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFFU];
  }
  return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

// Starts from the last byte, so the first ends up lowest: 01 02 gives 0x0201. A count above 8
// would shift the lowest bytes out.
std::uint64_t ReadLittle(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// Judges by the bytes delivered, so a short read counts as a failure even if some data arrived.
bool ReadExactly(std::istream& in, void* into, std::size_t bytes) {
  in.read(static_cast<char*>(into), static_cast<std::streamsize>(bytes));
  return static_cast<std::size_t>(in.gcount()) == bytes;
}

// The checksum of the first `bytes` of `in`, read from its start; none when it ends early.
bool ChecksumOf(std::istream& in, std::uint64_t bytes, std::uint32_t& crc) {
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::vector<std::uint8_t> chunk(kChunk);
  crc = 0;
  while (bytes > 0) {
    const std::size_t take = bytes < kChunk ? static_cast<std::size_t>(bytes) : kChunk;
    if (!ReadExactly(in, chunk.data(), take)) return false;
    crc = Crc32(crc, std::span(chunk).first(take));
    bytes -= take;
  }
  return true;
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // This inversion undoes the one on return, so a checksum passed back in continues as if the
  // pieces had been one run of bytes.
  crc = ~crc;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    // The running checksum overlaps only the first four bytes. The first byte has seven more after
    // it in the step, hence table 7, and the eighth has none, hence table 0.
    const auto low = static_cast<std::uint32_t>(ReadLittle(&bytes[i], 4)) ^ crc;
    const auto high = static_cast<std::uint32_t>(ReadLittle(&bytes[i + 4], 4));
    crc = kCrcTables[7][low & 0xFFU] ^ kCrcTables[6][(low >> 8) & 0xFFU] ^
          kCrcTables[5][(low >> 16) & 0xFFU] ^ kCrcTables[4][low >> 24] ^
          kCrcTables[3][high & 0xFFU] ^ kCrcTables[2][(high >> 8) & 0xFFU] ^
          kCrcTables[1][(high >> 16) & 0xFFU] ^ kCrcTables[0][high >> 24];
  }
  for (; i < bytes.size(); ++i) crc = (crc >> 8) ^ kCrcTables[0][(crc ^ bytes[i]) & 0xFFU];
  return ~crc;
}

CacheFileEncoder::CacheFileEncoder() {
  bytes_.assign(CacheFileLayout::kMagic.begin(), CacheFileLayout::kMagic.end());
  Put(CacheFileLayout::kVersion, 4);
  // Fills the header to the 16 bytes the reader skips: 8 of magic, 4 of version, 4 of zeros.
  Put(0, 4);
  crc_ = Crc32(crc_, bytes_);
}

void CacheFileEncoder::Put(std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void CacheFileEncoder::Add(const SavedAnswer& entry) {
  // The size fields are two bytes wide; a longer length would be cut and the reader would lose its
  // place. Returning before anything is written leaves count and checksum untouched.
  if (entry.key.size() > 0xFFFF || entry.answer.size() > 0xFFFF) return;
  // The buffer may still hold earlier pieces that are already in the checksum, so only the bytes
  // from here on are added to it.
  const std::size_t start = bytes_.size();
  bytes_.push_back(CacheFileLayout::kEntryMark);
  Put(static_cast<std::uint64_t>(entry.cachedAtMs), 8);
  Put(entry.lifetime, 4);
  Put(entry.key.size(), 2);
  Put(entry.answer.size(), 2);
  bytes_.insert(bytes_.end(), entry.key.begin(), entry.key.end());
  bytes_.insert(bytes_.end(), entry.answer.begin(), entry.answer.end());
  ++count_;
  crc_ = Crc32(crc_, std::span(bytes_).subspan(start));
}

void CacheFileEncoder::Finish() {
  const std::size_t start = bytes_.size();
  bytes_.push_back(CacheFileLayout::kTrailerMark);
  Put(count_, 8);
  // Covers the mark and the count but not the checksum itself, which is appended afterwards; the
  // reader therefore sums size - 4 bytes.
  crc_ = Crc32(crc_, std::span(bytes_).subspan(start));
  Put(crc_, 4);
}

CacheFileFault ReadCacheFile(std::istream& in, std::uint64_t size, std::uint64_t limit,
                             const std::function<void(const SavedAnswer&)>& take) {
  if (size > limit) return CacheFileFault::kTooLarge;
  // The smallest file is 16 + 13 = 29 bytes. Passing this check also keeps the unsigned
  // subtractions from size below from wrapping.
  if (size < CacheFileLayout::kHeaderBytes + CacheFileLayout::kTrailerBytes)
    return CacheFileFault::kTruncated;
  std::array<std::uint8_t, CacheFileLayout::kHeaderBytes> header{};
  if (!ReadExactly(in, header.data(), header.size())) return CacheFileFault::kUnreadable;
  if (std::string_view(reinterpret_cast<const char*>(header.data()), 8) != CacheFileLayout::kMagic)
    return CacheFileFault::kNotACacheFile;
  if (ReadLittle(&header[8], 4) != CacheFileLayout::kVersion) return CacheFileFault::kOtherVersion;

  // The trailer, then the checksum of everything before its last four bytes.
  std::array<std::uint8_t, CacheFileLayout::kTrailerBytes> trailer{};
  in.seekg(static_cast<std::streamoff>(size - CacheFileLayout::kTrailerBytes));
  if (!ReadExactly(in, trailer.data(), trailer.size())) return CacheFileFault::kUnreadable;
  if (trailer[0] != CacheFileLayout::kTrailerMark) return CacheFileFault::kTruncated;
  const std::uint64_t count = ReadLittle(&trailer[1], 8);
  const auto saidCrc = static_cast<std::uint32_t>(ReadLittle(&trailer[9], 4));
  in.clear();
  in.seekg(0);
  std::uint32_t crc = 0;
  if (!ChecksumOf(in, size - 4, crc)) return CacheFileFault::kUnreadable;
  if (crc != saidCrc) return CacheFileFault::kChecksum;

  in.clear();
  in.seekg(static_cast<std::streamoff>(CacheFileLayout::kHeaderBytes));
  std::uint64_t at = CacheFileLayout::kHeaderBytes;
  const std::uint64_t entriesEnd = size - CacheFileLayout::kTrailerBytes;
  std::string key;
  std::vector<std::uint8_t> answer;
  std::uint64_t seen = 0;
  while (at < entriesEnd) {
    std::array<std::uint8_t, CacheFileLayout::kEntryHeaderBytes> head{};
    // Since at never passes entriesEnd, the subtraction cannot wrap. In a file of 40 bytes the
    // entries end at 27, leaving 11 after the header, too few for a 17-byte entry header.
    if (entriesEnd - at < head.size()) return CacheFileFault::kMalformed;
    if (!ReadExactly(in, head.data(), head.size())) return CacheFileFault::kUnreadable;
    if (head[0] != CacheFileLayout::kEntryMark) return CacheFileFault::kMalformed;
    // Offsets within the entry header: mark at 0, time at 1, lifetime at 9, key size at 13, answer
    // size at 15.
    const auto keySize = static_cast<std::size_t>(ReadLittle(&head[13], 2));
    const auto answerSize = static_cast<std::size_t>(ReadLittle(&head[15], 2));
    at += head.size();
    if (entriesEnd - at < keySize + answerSize) return CacheFileFault::kMalformed;
    key.resize(keySize);
    answer.resize(answerSize);
    if (!ReadExactly(in, key.data(), keySize) || !ReadExactly(in, answer.data(), answerSize))
      return CacheFileFault::kUnreadable;
    at += keySize + answerSize;
    ++seen;
    // The key and answer are views into buffers that the next entry overwrites, so the callback
    // must copy what it wants to keep.
    take({.key = key,
          .answer = answer,
          .cachedAtMs = static_cast<std::int64_t>(ReadLittle(&head[1], 8)),
          .lifetime = static_cast<std::uint32_t>(ReadLittle(&head[9], 4))});
  }
  // The count can be compared only after the last entry, so on a mismatch here every entry has
  // already been passed on.
  return seen == count ? CacheFileFault::kNone : CacheFileFault::kMalformed;
}

}  // namespace relay
