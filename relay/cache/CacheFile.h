#pragma once
// The bytes of a saved cache: how a file holds the entries, and the one reader of such a file.
// A file is the outside world's until checked: the reader checks its shape and checksum, and
// what the entries say is judged by the loader (relay/cache/CacheFileLoad.h).

#include <cstdint>
#include <functional>
#include <istream>
#include <span>
#include <string_view>
#include <vector>

namespace relay {

/// The layout, all numbers little-endian:
///
///   header   the 8 bytes "VMCACHE\n", the version (4 bytes), 4 zero bytes
///   entry    'E', the wall-clock time it was cached (8 bytes, signed milliseconds since
///            1970 UTC), its lifetime in seconds (4), the key's size (2), the answer's size
///            (2), the key, the answer; one after another, oldest first
///   trailer  'Z', the number of entries (8 bytes), the CRC-32 (IEEE) of every byte before it
///            (4 bytes)
struct CacheFileLayout {
  static constexpr std::string_view kMagic = "VMCACHE\n";
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 16;
  static constexpr std::uint8_t kEntryMark = 'E';
  static constexpr std::size_t kEntryHeaderBytes = 17;
  static constexpr std::uint8_t kTrailerMark = 'Z';
  static constexpr std::size_t kTrailerBytes = 13;
  /// The bytes an entry takes in the file.
  static constexpr std::size_t EntryBytes(std::size_t keyBytes, std::size_t answerBytes) {
    return kEntryHeaderBytes + keyBytes + answerBytes;
  }
};

/// One entry as a file holds it.
struct SavedAnswer {
  std::string_view key;
  std::span<const std::uint8_t> answer;
  /// When it was cached, in milliseconds since 1970 UTC.
  std::int64_t cachedAtMs = 0;
  /// Its lifetime in seconds, as the cache kept it.
  std::uint32_t lifetime = 0;
};

/// The CRC-32 (IEEE 802.3, as zlib's) of `bytes` continued from `crc` (0 for a start).
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

/// Writes a file's bytes piece by piece into Bytes(), which the caller may empty whenever it has
/// written them out: the checksum takes each piece as it is put there.
class CacheFileEncoder {
 public:
  /// Starts with the header.
  CacheFileEncoder();
  /// Appends one entry; a key or answer over 65,535 bytes is left out.
  void Add(const SavedAnswer& entry);
  /// Appends the trailer; nothing may be added after it.
  void Finish();
  /// The bytes not yet taken.
  std::vector<std::uint8_t>& Bytes() { return bytes_; }
  /// The entries added.
  std::uint64_t Count() const { return count_; }

 private:
  void Put(std::uint64_t value, std::size_t bytes);

  std::vector<std::uint8_t> bytes_;
  std::uint32_t crc_ = 0;
  std::uint64_t count_ = 0;
};

/// What is wrong with a file, as a whole.
enum class CacheFileFault {
  kNone,
  kTooLarge,       ///< longer than the reader was allowed to read
  kTruncated,      ///< shorter than a header and a trailer, or ends without its trailer
  kNotACacheFile,  ///< no cache file's header
  kOtherVersion,   ///< a cache file of another version
  kChecksum,       ///< its checksum does not match its bytes
  kMalformed,      ///< its entries do not fill it as they say (or their count does not match)
  kUnreadable,     ///< the system could not read it
};

/// Reads the file of `size` bytes in `in` (read twice: first for the checksum, then for the
/// entries), passing each entry to `take`, oldest first, once the whole file's checksum
/// matched. Memory: one entry at a time. A file over `limit` bytes is not read. With a fault
/// found among the entries, those before it were taken.
CacheFileFault ReadCacheFile(std::istream& in, std::uint64_t size, std::uint64_t limit,
                             const std::function<void(const SavedAnswer&)>& take);

}  // namespace relay
