#pragma once
// One address that a writer thread publishes and any thread reads, without locks.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/IpAddress.h"

namespace relay {

/// An address or none, written by one thread at a time (the caller serializes writers) and
/// read by any thread, which never blocks and never allocates. Too large for one atomic word,
/// it is kept in two slots: a write fills the slot not in use and then makes it the current
/// one, so a reader never meets a write in progress unless two writes pass during its read,
/// and then reads again. Every word is an atomic, so an overlapping read is no data race; each
/// slot's sequence number tells the reader that its words changed under it.
class PublishedAddress {
 public:
  /// Publishes `address` (none: no address).
  void Store(const std::optional<platform::IpAddress>& address) {
    Words words{};
    if (address) {
      std::memcpy(words.data(), address->Ipv6Bytes().data(), 16);
      words[4] = address->Scope();
      words[5] = 1;
    }
    const unsigned next = 1 - current_.load(std::memory_order_relaxed);
    Slot& slot = slots_[next];
    const std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);  // odd: being written
    // Each word released, so that a reader that takes a new word also sees the odd number
    // before it; no fences, which the thread sanitizer cannot follow.
    for (std::size_t i = 0; i < kWords; ++i)
      slot.words[i].store(words[i], std::memory_order_release);
    slot.sequence.store(sequence + 2, std::memory_order_release);
    current_.store(next, std::memory_order_release);
  }

  /// The address last published, or none.
  std::optional<platform::IpAddress> Load() const {
    Words words;
    for (;;) {
      const Slot& slot = slots_[current_.load(std::memory_order_acquire)];
      const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
      if (before % 2 != 0) continue;  // two writes passed: the other slot is current now
      for (std::size_t i = 0; i < kWords; ++i)
        words[i] = slot.words[i].load(std::memory_order_acquire);
      if (slot.sequence.load(std::memory_order_relaxed) == before) break;
    }
    if (words[5] == 0) return std::nullopt;
    platform::IpAddress::Bytes bytes;
    std::memcpy(bytes.data(), words.data(), 16);
    return platform::IpAddress::Ipv6(bytes, words[4]);
  }

 private:
  static constexpr std::size_t kWords = 6;  // 16 address bytes, the zone, whether there is one
  using Words = std::array<std::uint32_t, kWords>;
  struct Slot {
    std::atomic<std::uint32_t> sequence{0};
    std::array<std::atomic<std::uint32_t>, kWords> words{};
  };
  std::array<Slot, 2> slots_{};
  std::atomic<unsigned> current_{0};
};

}  // namespace relay
