// The queue between the relay thread and the dnstap writer: records of every size come out as
// they went in, in order, across the ring's end; a record without room is refused and leaves
// the ring as it was; and one producer and one consumer on two threads lose nothing.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "tap/RecordRing.h"

namespace {

using Header = std::array<std::uint8_t, tap::RecordRing::kHeaderBytes>;

Header HeaderOf(std::uint32_t n) {
  Header h{};
  std::memcpy(h.data(), &n, sizeof n);
  return h;
}

std::vector<std::uint8_t> BodyOf(std::uint32_t n) {
  std::vector<std::uint8_t> body(n % 97);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(n + i);
  return body;
}

// Takes the oldest record and checks it is record `n`.
testing::AssertionResult PopIs(tap::RecordRing& ring, std::uint32_t n) {
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> body;
  if (!ring.Peek(header, body)) return testing::AssertionFailure() << "empty before " << n;
  std::uint32_t got = 0;
  std::memcpy(&got, header.data(), sizeof got);
  const std::vector<std::uint8_t> expected = BodyOf(n);
  // The body comes back rounded up; its own length is what the header says.
  const bool same = got == n && body.size() >= expected.size() &&
                    std::equal(expected.begin(), expected.end(), body.begin());
  ring.Pop();
  if (!same) return testing::AssertionFailure() << "record " << got << " where " << n << " was due";
  return testing::AssertionSuccess();
}

TEST(RecordRing, RecordsOfEverySizeComeOutInOrderAcrossTheEnd) {
  tap::RecordRing ring(1000);  // rounded down to 1000 - 1000 % 8
  std::uint32_t pushed = 0;
  std::uint32_t popped = 0;
  // Two records in, one out, then drained: the ring's end is passed many times over.
  for (int round = 0; round < 500; ++round) {
    for (int k = 0; k < 2; ++k) {
      if (ring.Push(HeaderOf(pushed), BodyOf(pushed))) ++pushed;
    }
    ASSERT_TRUE(PopIs(ring, popped++));
    if (round % 7 == 0) {
      while (popped < pushed) ASSERT_TRUE(PopIs(ring, popped++));
    }
  }
  while (popped < pushed) ASSERT_TRUE(PopIs(ring, popped++));
  EXPECT_TRUE(ring.Empty());
  EXPECT_GT(pushed, 600u);
}

TEST(RecordRing, ARecordWithoutRoomIsRefusedAndTheRingKeepsWhatItHeld) {
  tap::RecordRing ring(1024);
  std::uint32_t pushed = 0;
  while (ring.Push(HeaderOf(pushed), BodyOf(pushed))) ++pushed;
  ASSERT_GT(pushed, 0u);
  EXPECT_FALSE(ring.Push(HeaderOf(999), std::vector<std::uint8_t>(2000)));  // larger than all
  for (std::uint32_t n = 0; n < pushed; ++n) ASSERT_TRUE(PopIs(ring, n));
  EXPECT_TRUE(ring.Empty());
  // Freed, the room is there again.
  EXPECT_TRUE(ring.Push(HeaderOf(7), BodyOf(7)));
  EXPECT_TRUE(PopIs(ring, 7));
}

TEST(RecordRingThreads, OneProducerAndOneConsumerLoseNothing) {
  tap::RecordRing ring(4096);
  constexpr std::uint32_t kRecords = 200'000;
  std::thread producer([&] {
    for (std::uint32_t n = 0; n < kRecords;) {
      if (ring.Push(HeaderOf(n), BodyOf(n))) {
        ++n;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint32_t next = 0;
  bool inOrder = true;
  while (next < kRecords && inOrder) {
    if (ring.Empty()) {
      std::this_thread::yield();
      continue;
    }
    inOrder = PopIs(ring, next++);
  }
  producer.join();
  EXPECT_TRUE(inOrder) << "record " << next - 1 << " came out of order or altered";
  EXPECT_TRUE(ring.Empty());
}

}  // namespace
