// Random datagrams, as anybody on the network may send them, through the question reader and
// the answer matching. Each datagram lives in a buffer of exactly its size, so that the
// sanitizer build sees any read beyond its end. The seeds are fixed: a failure repeats.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "RelayFixture.h"
#include "relay/wire/Question.h"
#include "support/HandlerRig.h"
#include "support/NameText.h"

namespace relaytest {
namespace {

using relay::QuestionKind;
using relay::QuestionView;
using relay::ReadQuery;
using relay::ReadQuestion;
using testsupport::ExpectedShownName;
using testsupport::ReadNameText;
using testsupport::ShownName;

constexpr int kRounds = 100000;

// Mostly short lengths and small label lengths, so that labels, cuts and ends all occur.
Bytes RandomDatagram(std::mt19937& random) {
  std::uniform_int_distribution<int> size(0, 80);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> small(0, 12);
  Bytes datagram(static_cast<std::size_t>(size(random)));
  for (auto& b : datagram)
    b = static_cast<std::uint8_t>(random() % 3 == 0 ? small(random) : byte(random));
  return datagram;
}

TEST(QuestionFuzz, NameNeverHoldsMoreThanTheDatagramCarries) {
  std::mt19937 random(20261216);
  std::string name, viewName, key;
  for (int round = 0; round < kRounds; ++round) {
    const Bytes datagram = RandomDatagram(random);
    const QuestionKind kind = ReadQuestion(datagram, name);
    const std::size_t carried = datagram.size() > 12 ? datagram.size() - 12 : 0;
    // The text reads back to the labels the datagram carries, and to nothing more.
    const std::optional<ShownName> shown = ReadNameText(name);
    ASSERT_TRUE(shown) << "round " << round << ": " << name;
    ASSERT_EQ(*shown, ExpectedShownName(datagram)) << "round " << round << ": " << name;
    if (kind.present) {
      std::size_t wire = 1;
      for (const std::string& label : shown->labels) wire += 1 + label.size();
      ASSERT_GE(datagram.size(), 12u + wire + 4) << "round " << round;
    }
    const QuestionView view = ReadQuery(datagram, viewName, key);
    ASSERT_EQ(view.name, name) << "round " << round;
    ASSERT_EQ(view.kind, kind) << "round " << round;
    ASSERT_LE(view.question.size(), 1 + carried) << "round " << round;
    ASSERT_LE(view.end, datagram.size()) << "round " << round;
  }
}

TEST(QuestionFuzz, WellFormedQuestionsReadBackExactly) {
  std::mt19937 random(1035);
  std::uniform_int_distribution<int> labels(0, 5);
  std::uniform_int_distribution<int> labelSize(1, 63);
  std::uniform_int_distribution<int> letter(0, 255);
  std::string name;
  for (int round = 0; round < kRounds / 10; ++round) {
    Bytes datagram(12, 0);
    // Up to five labels of up to 63 bytes: some names are longer than 255 bytes, and show
    // only the bytes inside their first 255.
    ShownName expected;
    std::size_t wire = 0;
    for (int i = labels(random); i > 0; --i) {
      const int size = labelSize(random);
      datagram.push_back(static_cast<std::uint8_t>(size));
      ++wire;
      std::string shownLabel;
      for (int j = 0; j < size; ++j, ++wire) {
        const auto b = static_cast<std::uint8_t>(letter(random));
        datagram.push_back(b);
        if (wire < 255) shownLabel += static_cast<char>(b);
      }
      if (!shownLabel.empty()) expected.labels.push_back(shownLabel);
    }
    expected.longerThanShown = wire + 1 > 255;
    const auto type = static_cast<std::uint16_t>(random());
    const auto klass = static_cast<std::uint16_t>(random());
    datagram.insert(datagram.end(),
                    {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                     static_cast<std::uint8_t>(klass >> 8), static_cast<std::uint8_t>(klass)});
    const QuestionKind kind = ReadQuestion(datagram, name);
    ASSERT_EQ(ReadNameText(name), expected) << "round " << round << ": " << name;
    ASSERT_TRUE(kind.present);
    ASSERT_EQ(kind.type, type);
    ASSERT_EQ(kind.klass, klass);
    std::string viewName, key;
    const QuestionView view = ReadQuery(datagram, viewName, key);
    ASSERT_EQ(view.name, name) << "round " << round;
    ASSERT_EQ(view.end, datagram.size()) << "round " << round;
    ASSERT_FALSE(view.malformed) << "round " << round;
  }
}

// Garbage from the upstream's own address must never complete a query or reach the answer
// endpoint; only the real answer does.
TEST(QuestionFuzz, RandomUpstreamDatagramsCompleteNothing) {
  testsupport::HandlerRig rig;
  relay::DatagramHandler& handler = rig.handler;

  const Bytes query = BuildQuery(0x4242, "fuzz.example");
  handler.QueryArrived(query, relay::RelayClock::now());
  ASSERT_EQ(handler.PendingCount(), 1u);
  std::size_t socket = 0;
  const auto forwarded = rig.Forwarded(&socket);
  ASSERT_TRUE(forwarded);

  std::mt19937 random(53);
  const platform::Endpoint from = rig.UpstreamEndpoint();
  for (int round = 0; round < kRounds; ++round) {
    Bytes datagram = RandomDatagram(random);
    // Half of them carry the relay's ID, so that the question check is what stops them. Moved,
    // not copied: GCC 12 at -O3 warns falsely (-Wfree-nonheap-object) on the copy.
    if (datagram.size() >= 2 && round % 2 == 0)
      datagram = WithId(std::move(datagram), IdOf(*forwarded));
    handler.UpstreamRead(socket, datagram, from, relay::RelayClock::now());
    ASSERT_EQ(handler.PendingCount(), 1u) << "round " << round;
  }
  EXPECT_FALSE(rig.answers.Receive(std::chrono::milliseconds(50)).has_value());

  handler.UpstreamRead(socket, BuildAnswer(*forwarded), from, relay::RelayClock::now());
  EXPECT_EQ(handler.PendingCount(), 0u);
  const auto relayed = rig.answers.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, BuildAnswer(query));
}

}  // namespace
}  // namespace relaytest
