#pragma once
// The few protobuf wire forms a dnstap frame is made of (varints, fixed32 and length-delimited
// fields), behind two sinks of the same shape: one that counts the bytes a layout takes and one
// that writes them. One layout function run on both gives the exact size before anything is
// written, so that a frame too large is refused without allocating for it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tap::portable {

/// The protobuf wire types used here.
enum class WireType : std::uint8_t { kVarint = 0, kFixed32 = 5, kLengthDelimited = 2 };

/// How many bytes `value` takes as a varint (1 to 10).
constexpr std::size_t VarintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

/// Counts the bytes of a layout. Every length it is given must be small enough that the sum
/// cannot wrap: the encoder checks each one against the frame limit first.
class FieldSizer {
 public:
  void Varint(std::uint32_t field, std::uint64_t value) { size_ += Tag(field) + VarintSize(value); }
  void Fixed32(std::uint32_t field, std::uint32_t /*value*/) { size_ += Tag(field) + 4; }
  void Bytes(std::uint32_t field, std::span<const std::uint8_t> bytes) {
    size_ += Tag(field) + VarintSize(bytes.size()) + bytes.size();
  }
  /// The header of a nested message of `length` bytes (its bytes are counted by its own layout).
  void Nested(std::uint32_t field, std::size_t length) { size_ += Tag(field) + VarintSize(length); }
  std::size_t Size() const { return size_; }

 private:
  static constexpr std::size_t Tag(std::uint32_t field) { return VarintSize(field << 3); }
  std::size_t size_ = 0;
};

/// Appends a layout's bytes to a vector whose capacity already holds them all, so that no
/// append allocates (and none throws).
class FieldWriter {
 public:
  explicit FieldWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void Varint(std::uint32_t field, std::uint64_t value) {
    Tag(field, WireType::kVarint);
    Raw(value);
  }
  void Fixed32(std::uint32_t field, std::uint32_t value) {
    Tag(field, WireType::kFixed32);
    for (int shift = 0; shift < 32; shift += 8) {
      out_.push_back(static_cast<std::uint8_t>(value >> shift));  // little-endian
    }
  }
  void Bytes(std::uint32_t field, std::span<const std::uint8_t> bytes) {
    Tag(field, WireType::kLengthDelimited);
    Raw(bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void Nested(std::uint32_t field, std::size_t length) {
    Tag(field, WireType::kLengthDelimited);
    Raw(length);
  }

 private:
  void Tag(std::uint32_t field, WireType type) {
    Raw(std::uint64_t{field} << 3 | static_cast<std::uint8_t>(type));
  }
  void Raw(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  std::vector<std::uint8_t>& out_;
};

}  // namespace tap::portable
