// Where no send fails, every query the relay takes ends in exactly one datagram at the answer
// endpoint, and the counters say which way each one went: checked against a mixed load of a
// hundred thousand datagrams.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "RelayFixture.h"
#include "relay/Question.h"

namespace relaytest {
namespace {

// What the load is made of, by position in a cycle of ten.
enum class Kind { Hit, Miss, Silent, WrongQuestion, Junk };

Kind KindOf(int i) {
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      return Kind::Hit;
    case 5:
    case 6:
      return Kind::Miss;
    case 7:
      return Kind::Silent;
    case 8:
      return Kind::WrongQuestion;
    default:
      return Kind::Junk;
  }
}

// The upstream: silent for names starting with "s", answers a question never asked for names
// starting with "w", and answers everything else it can read, opcode 5 included.
std::optional<Bytes> Respond(const Bytes& query) {
  std::string name;
  relay::ReadQuestion(query, name);
  if (query.size() < 12 || name.empty() || name[0] == 's') return std::nullopt;
  if (name[0] == 'w') return BuildAnswer(WithId(BuildQuery(0, "x" + name), IdOf(query)));
  return BuildAnswer(query);
}

TEST(RelayAccounting, EveryQueryTakenEndsInExactlyOneDatagramAndIsCountedOnce) {
  constexpr int kDatagrams = 100'000;
  constexpr int kStrayAnswers = 1'000;
  // Answers owed at once (hits and upstream answers) that may be on their way: few enough that
  // no receive queue on the way overflows, where the system would drop without a trace.
  constexpr int kWindow = 128;

  RelayRig::Options options;
  options.responder = Respond;
  options.maxEntries = 100'000;
  options.upstreamSockets = 64;
  RelayRig rig(options);
  rig.answers.Socket().SetReceiveBuffer(8 << 20);

  std::atomic<int> answered{0};
  std::atomic<int> empty{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::array<platform::UdpSocket*, 1> sockets{&rig.answers.Socket()};
    platform::UdpWaiter waiter(sockets);
    Bytes rooms(64 * 65536);
    std::vector<platform::UdpReceiveSlot> slots(64);
    for (std::size_t i = 0; i < slots.size(); ++i)
      slots[i].buffer = std::span(rooms).subspan(i * 65536, 65536);
    while (!stop) {
      waiter.Wait(20);
      const std::size_t taken = rig.answers.Socket().ReceiveBatch(slots);
      for (std::size_t i = 0; i < taken; ++i) (slots[i].received.size == 0 ? empty : answered)++;
    }
  });

  std::mt19937 rng(2024);
  int taken = 0, owedAtOnce = 0, owedLater = 0, answerFlagged = 0, oversized = 0, tooShort = 0;
  const auto giveUp = Clock::now() + 90s;
  for (int i = 0; i < kDatagrams && Clock::now() < giveUp; ++i) {
    const auto id = static_cast<std::uint16_t>(rng());
    switch (KindOf(i)) {
      case Kind::Hit:  // the first of each name is a miss, or joins the one in flight
        rig.Send(BuildQuery(id, "h" + std::to_string(i % 500) + ".acct.test"));
        ++owedAtOnce;
        break;
      case Kind::Miss:
        rig.Send(BuildQuery(id, "m" + std::to_string(i) + ".acct.test"));
        ++owedAtOnce;
        break;
      case Kind::Silent:
        rig.Send(BuildQuery(id, "s" + std::to_string(i) + ".acct.test"));
        ++owedLater;
        break;
      case Kind::WrongQuestion:
        rig.Send(BuildQuery(id, "w" + std::to_string(i) + ".acct.test"));
        ++owedLater;
        break;
      case Kind::Junk:
        switch ((i / 10) % 4) {
          case 0:  // an answer, where queries come: dropped unseen
            rig.Send(BuildAnswer(BuildQuery(id, "qr.acct.test")));
            ++answerFlagged;
            continue;
          case 1:  // longer than any query: dropped unseen
            rig.Send(Bytes(9000, 0x41));
            ++oversized;
            continue;
          case 2:  // one byte: forwarded as it is, unanswerable, so it times out
            rig.Send(Bytes(1, 0x07));
            ++owedLater;
            ++tooShort;
            break;
          default:  // not a plain query: forwarded, answered, never cached
            rig.Send(testsupport::WithFlags(BuildQuery(id, "op5.acct.test"), 0x28, 0x00));
            ++owedAtOnce;
            break;
        }
        break;
    }
    ++taken;
    if (i % (kDatagrams / kStrayAnswers) == 0) {
      // Stray datagrams from the upstream's own address at the relay's pool: none may count.
      const auto& socket = rig.upstream.Socket(rng() % rig.upstream.SocketCount());
      rig.fake.SendFrom(socket.LocalEndpoint(),
                        BuildAnswer(BuildQuery(static_cast<std::uint16_t>(rng()), "stray.test")));
    }
    while (owedAtOnce - answered > kWindow && Clock::now() < giveUp) std::this_thread::yield();
  }
  ASSERT_EQ(taken + answerFlagged + oversized, kDatagrams) << "the load ran out of time";

  const int owed = owedAtOnce + owedLater;
  EXPECT_TRUE(WaitUntil([&] { return answered + empty >= owed; }, 20s))
      << answered << " answers and " << empty << " empty datagrams of " << owed;
  std::this_thread::sleep_for(300ms);  // anything more would be a second datagram for a query
  stop = true;
  reader.join();
  EXPECT_EQ(answered + empty, owed);
  EXPECT_EQ(empty, owedLater);

  const relay::RelayCounters& c = rig.handler.Counters();
  EXPECT_EQ(c.queries.Value(), static_cast<std::uint64_t>(taken));
  EXPECT_EQ(c.answerFlagged.Value(), static_cast<std::uint64_t>(answerFlagged));
  EXPECT_EQ(c.oversized.Value(), static_cast<std::uint64_t>(oversized));
  EXPECT_EQ(c.hits.Value() + c.answered.Value(), static_cast<std::uint64_t>(answered.load()));
  EXPECT_EQ(c.timedOut.Value() + c.tableFull.Value(), static_cast<std::uint64_t>(empty.load()));
  EXPECT_EQ(c.hits.Value() + c.forwarded.Value() + c.joined.Value() + c.tableFull.Value(),
            c.queries.Value());
  EXPECT_GT(c.hits.Value(), 0u);
  // Without an ID of its own to replace, a one-byte query has one route per pool socket, so
  // most of them find no free route and are answered at once; nothing else may be.
  EXPECT_LE(c.tableFull.Value(), static_cast<std::uint64_t>(tooShort));
  // Each wrong answer and each stray one, exactly.
  EXPECT_EQ(c.unmatched.Value(), static_cast<std::uint64_t>(kDatagrams / 10 + kStrayAnswers));
  EXPECT_EQ(c.sendFailed.Value(), 0u);
  EXPECT_EQ(rig.answer.DroppedCount() + rig.upstream.DroppedCount(), 0u);
}

}  // namespace
}  // namespace relaytest
