#pragma once
// A bounded ring of variable-sized records between one producer thread and one consumer thread,
// without a lock: the relay thread copies a message in, the dnstap writer takes it out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tap {

/// A ring of `capacity` bytes (rounded down to a multiple of 8, at least 64). Push is called by
/// one thread only and Peek/Pop by one other thread only; each is wait-free and neither
/// allocates. A record takes its header and its bytes, rounded up to 8, and a record that does
/// not fit before the ring's end leaves the rest of it unused.
class RecordRing {
 public:
  /// Room for each record's fixed part, which the caller lays out.
  static constexpr std::size_t kHeaderBytes = 80;

  explicit RecordRing(std::size_t capacity);

  /// Copies `header` (kHeaderBytes) and `body` in as one record; false, leaving the ring as it
  /// was, when there is no room for it.
  bool Push(std::span<const std::uint8_t, kHeaderBytes> header, std::span<const std::uint8_t> body);

  /// The oldest record: its header and body, valid until Pop; false when the ring is empty.
  bool Peek(std::span<const std::uint8_t>& header, std::span<const std::uint8_t>& body);
  /// Frees the record Peek gave.
  void Pop();

  /// Whether the ring holds no record, as the consumer sees it.
  bool Empty() const {
    return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire);
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // Each record starts with its size in bytes (rounded), 0 marking the unused end of the ring.
  static constexpr std::size_t kSizeBytes = 8;

  const std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  // Positions count every byte ever written or freed; the ring's offset is the position modulo
  // the capacity. Each on a line of its own, since the two threads write one each.
  alignas(64) std::atomic<std::uint64_t> head_{0};  ///< the consumer's
  alignas(64) std::atomic<std::uint64_t> tail_{0};  ///< the producer's
  alignas(64) std::uint64_t peeked_ = 0;            ///< the size of the record Peek gave
};

}  // namespace tap
