#include "tap/RecordRing.h"

#include <algorithm>
#include <cstring>

namespace tap {
namespace {

constexpr std::size_t RoundUp(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

RecordRing::RecordRing(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity & ~std::size_t{7}, 64)),
      bytes_(std::make_unique<std::uint8_t[]>(capacity_)) {}

bool RecordRing::Push(std::span<const std::uint8_t, kHeaderBytes> header,
                      std::span<const std::uint8_t> body) {
  const std::uint64_t size = RoundUp(kSizeBytes + kHeaderBytes + body.size());
  if (size > capacity_) return false;
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  const std::size_t offset = tail % capacity_;
  // A record is never split: one that does not fit before the end starts again at the start.
  const std::uint64_t skip = offset + size > capacity_ ? capacity_ - offset : 0;
  if (tail + skip + size - head > capacity_) return false;
  std::uint8_t* at = bytes_.get() + offset;
  if (skip != 0) {
    const std::uint64_t end = 0;
    std::memcpy(at, &end, kSizeBytes);
    at = bytes_.get();
  }
  std::memcpy(at, &size, kSizeBytes);
  std::memcpy(at + kSizeBytes, header.data(), kHeaderBytes);
  if (!body.empty()) std::memcpy(at + kSizeBytes + kHeaderBytes, body.data(), body.size());
  tail_.store(tail + skip + size, std::memory_order_release);
  return true;
}

bool RecordRing::Peek(std::span<const std::uint8_t>& header, std::span<const std::uint8_t>& body) {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  if (head == tail) return false;
  std::size_t offset = head % capacity_;
  std::uint64_t size = 0;
  std::memcpy(&size, bytes_.get() + offset, kSizeBytes);
  if (size == 0) {
    // The unused end: the record is at the start. Freed at once, so that the producer has it.
    head += capacity_ - offset;
    head_.store(head, std::memory_order_release);
    offset = 0;
    std::memcpy(&size, bytes_.get(), kSizeBytes);
  }
  const std::uint8_t* at = bytes_.get() + offset;
  header = {at + kSizeBytes, kHeaderBytes};
  // The body's own length is the caller's, in its header: here it is what the size leaves.
  body = {at + kSizeBytes + kHeaderBytes, size - kSizeBytes - kHeaderBytes};
  peeked_ = size;
  return true;
}

void RecordRing::Pop() {
  head_.store(head_.load(std::memory_order_relaxed) + peeked_, std::memory_order_release);
  peeked_ = 0;
}

}  // namespace tap
