// The rig of the TCP retry tests checked on its own, so that what they find is the relay's doing:
// the large answers and their cut forms read as the relay reads answers, and each behaviour of
// the fake TCP upstream is what a client sees on a real loopback connection to it, made through
// the platform layer's sockets.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Tcp.h"
#include "relay/wire/Wire.h"
#include "support/DnsMessages.h"
#include "support/FakeTcpUpstream.h"
#include "support/Loopback.h"
#include "support/TcpFraming.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using testsupport::BuildLargeAnswer;
using testsupport::BuildQuery;
using testsupport::BuildTruncatedAnswer;
using testsupport::FakeTcpUpstream;
using testsupport::Framed;
using testsupport::IdOf;
using testsupport::kTypeTxt;
using testsupport::TcpBehaviour;

// The question of `message` as the relay matches an answer's with its query's.
std::string QuestionOf(const Bytes& message) {
  std::string question;
  // Only the key text matters here, so the returned view is dropped. Two messages ask the same
  // question, for these tests, when their keys are equal as strings.
  relay::ReadQuestionKey(message, question);
  return question;
}

TEST(LargeAnswers, ReadAsWholeCacheableAnswersToTheirQueryOfExactlyTheSizeAsked) {
  const Bytes query = testsupport::WithOpt(BuildQuery(0x4A21, "Big.Example.test", kTypeTxt), true);
  // 513 is one byte over the 512 that plain DNS over UDP allows, and 65535 is the most a two-byte
  // TCP length prefix can state. The neighbours 4000 and 4001 show that the builder hits an exact
  // size, not just a multiple of some record length.
  for (const std::size_t size : {std::size_t{513}, std::size_t{1233}, std::size_t{4000},
                                 std::size_t{4000 + 1}, std::size_t{65535}}) {
    SCOPED_TRACE(size);
    const Bytes answer = BuildLargeAnswer(query, size, 300);
    ASSERT_EQ(answer.size(), size);
    const auto header = relay::DnsHeader::Of(answer);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->Id(), 0x4A21);
    EXPECT_TRUE(header->Qr());
    EXPECT_FALSE(header->Tc());
    EXPECT_TRUE(header->Rd());
    EXPECT_EQ(header->Rcode(), 0u);
    EXPECT_EQ(header->AdditionalCount(), 0u) << "the query's OPT is not answered";
    // Integer division makes this a floor: 513 bytes must hold at least 2 records and 65535 at
    // least 243. The size therefore has to come from many records, not from a few padded ones.
    EXPECT_GT(header->AnswerCount(), size / 270);
    std::string question;
    // The view's end is the offset just past the question, which is where ReadAnswer has to start
    // on the records.
    const relay::QuestionView view = relay::ReadQuestionKey(answer, question);
    EXPECT_EQ(question, QuestionOf(query));
    // Every counted record reads to its end, and to the message's end: nothing left over.
    EXPECT_TRUE(relay::ReadAnswer(answer, view.end).cacheable);
    // Byte 7 is the low byte of the header's answer count. Raising it claims a record that the
    // bytes do not hold, so a reader that ignored the count would be caught here. The question is
    // untouched, so the same view still gives the right offset.
    Bytes longer = answer;
    longer.at(7) = static_cast<std::uint8_t>(longer.at(7) + 1);
    EXPECT_FALSE(relay::ReadAnswer(longer, view.end).cacheable) << "one record more than held";
  }
}

TEST(LargeAnswers, TheCutFormHasTcSetTheQuestionAndNoRecord) {
  const Bytes query = testsupport::WithOpt(BuildQuery(0x0102, "big.example.test", kTypeTxt), false);
  const Bytes cut = BuildTruncatedAnswer(query);
  const auto header = relay::DnsHeader::Of(cut);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Id(), 0x0102);
  EXPECT_TRUE(header->Qr());
  EXPECT_TRUE(header->Tc());
  EXPECT_EQ(header->QuestionCount(), 1u);
  // No count can be negative, so a sum of 0 means that each of the three is 0. The query carries
  // an OPT record of its own, which must not be copied into the cut answer.
  EXPECT_EQ(header->AnswerCount() + header->AuthorityCount() + header->AdditionalCount(), 0u);
  std::string question;
  const relay::QuestionView view = relay::ReadQuestionKey(cut, question);
  EXPECT_EQ(question, QuestionOf(query));
  // The header's counts alone would not show stray bytes; the question ending exactly at the
  // message's end does.
  EXPECT_EQ(view.end, cut.size());
  EXPECT_TRUE(testsupport::IsTruncated(cut));
  EXPECT_FALSE(testsupport::IsTruncated(BuildLargeAnswer(query)));
}

// What a client saw of one exchange with the fake's TCP side.
struct Seen {
  bool refused = false;  ///< the connect failed
  bool reset = false;    ///< a read failed
  bool closed = false;   ///< the fake closed in order
  Bytes bytes;           ///< everything read
  // Measured from just before the query is sent, and left at zero when no byte came.
  Clock::duration firstByteAfter{};
};

// Connects to `at`, sends `query` framed, and reads for `readFor` or until the fake closes.
Seen Exchange(const platform::Endpoint& at, const Bytes& query, std::chrono::milliseconds readFor) {
  Seen seen;
  platform::TcpSocket socket = platform::TcpSocket::Connect(at);
  // The two flags ask for readable and writable in that order. A connect under way reports its end
  // by the socket turning writable, so only that is watched until the query can be sent.
  std::array<platform::TcpWatch, 1> watch{{{&socket, false, true}}};
  platform::WaitForTcp(watch, 2000ms);
  // Being ready only says that the connect has ended, so ConnectFailure tells how. A connect still
  // undecided after the 2000 ms counts as refused too.
  if (!watch[0].ready || socket.ConnectFailure()) {
    seen.refused = true;
    return seen;
  }
  const Bytes framed = Framed(query);
  // Taken before the send: the fake may read the query, and start its delay, before this thread
  // runs again after the send returns.
  const auto sent = Clock::now();
  EXPECT_EQ(socket.Send(framed), framed.size());
  const auto end = sent + readFor;
  std::array<std::uint8_t, 8192> chunk;
  // From here on only incoming data matters. A connected socket with room in its send buffer is
  // writable nearly all the time, so still watching for that would end each wait at once.
  watch[0] = {&socket, true, false};
  while (Clock::now() < end) {
    // Rounded up because the wait takes whole milliseconds: with 0.4 ms left, rounding down would
    // wait 0 ms and spin until the end, while this waits 1 ms.
    platform::WaitForTcp(watch, std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()));
    if (!watch[0].ready) continue;
    try {
      const auto got = socket.Receive(chunk);
      // No value means there was nothing to read after all, so the loop waits again. That differs
      // from a value of 0, which is the peer's orderly close.
      if (!got) continue;
      if (*got == 0) {
        seen.closed = true;
        break;
      }
      // Must come before the insert, since empty bytes are what mark this chunk as the first.
      if (seen.bytes.empty()) seen.firstByteAfter = Clock::now() - sent;
      seen.bytes.insert(seen.bytes.end(), chunk.begin(), chunk.begin() + *got);
    } catch (const platform::UdpError&) {
      // The socket's read errors arrive as UdpError even on TCP. Bytes read before the failure
      // stay in the result.
      seen.reset = true;
      break;
    }
  }
  return seen;
}

// The message after a length prefix, whatever the prefix says.
Bytes AfterPrefix(const Bytes& bytes) {
  // Too short for a prefix gives an empty message, so a caller's size check fails instead of an
  // iterator running past the end.
  return bytes.size() < 2 ? Bytes{} : Bytes(bytes.begin() + 2, bytes.end());
}

TEST(FakeTcpUpstream, AnswersOverUdpCutAndOverTcpOnTheSamePortWhole) {
  FakeTcpUpstream fake;
  const Bytes query = BuildQuery(0x7001, "whole.example.test", kTypeTxt);
  platform::UdpSocket client = testsupport::BoundToLoopback();
  client.SendTo(fake.LocalEndpoint(), query);
  const auto cut = testsupport::ReceiveWithin(client, 2000ms);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, BuildTruncatedAnswer(query));

  const Seen seen = Exchange(fake.LocalEndpoint(), query, 2000ms);
  EXPECT_TRUE(seen.closed) << "the fake closes once its answer is sent";
  EXPECT_EQ(seen.bytes, Framed(BuildLargeAnswer(query)));
  EXPECT_EQ(fake.TcpQueries(), std::vector<Bytes>{query});
  EXPECT_EQ(fake.Connections(), 1u);
  // The client's socket went away when Exchange returned, so both ends are done and the count of
  // open connections can fall to zero.
  EXPECT_TRUE(fake.WaitUntilAllClosed());
  EXPECT_EQ(fake.PeakOpenConnections(), 1u);
}

// One behaviour and what a client must see of it within `readFor`.
struct BehaviourCase {
  TcpBehaviour behaviour;
  std::chrono::milliseconds delay;
  std::chrono::milliseconds readFor;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BehaviourCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const BehaviourCase& c, std::ostream* out) { *out << NameOf(c.behaviour); }

class FakeTcpBehaviourTest : public testing::TestWithParam<BehaviourCase> {};

// Where the fake closes or resets, readFor is just an upper limit; where it keeps the connection
// open, the case takes that whole time, hence the shorter 500 ms. With no listener the exchange
// ends at the connect, before readFor is used.
INSTANTIATE_TEST_SUITE_P(Behaviours, FakeTcpBehaviourTest,
                         testing::Values(BehaviourCase{TcpBehaviour::kFullAnswer, 300ms, 2000ms},
                                         BehaviourCase{TcpBehaviour::kNoListener, 0ms, 0ms},
                                         BehaviourCase{TcpBehaviour::kCloseAtOnce, 0ms, 2000ms},
                                         BehaviourCase{TcpBehaviour::kResetAtOnce, 0ms, 2000ms},
                                         BehaviourCase{TcpBehaviour::kLongLengthPrefix, 0ms, 500ms},
                                         BehaviourCase{TcpBehaviour::kOneByteASecond, 0ms, 1500ms},
                                         BehaviourCase{TcpBehaviour::kWrongId, 0ms, 500ms},
                                         BehaviourCase{TcpBehaviour::kWrongQuestion, 0ms, 500ms},
                                         BehaviourCase{TcpBehaviour::kSilent, 0ms, 500ms}),
                         [](const testing::TestParamInfo<BehaviourCase>& param) {
                           // This becomes part of the test's name, so each behaviour's name must
                           // be unique and made of letters, digits and underscores.
                           return std::string(NameOf(param.param.behaviour));
                         });

TEST_P(FakeTcpBehaviourTest, IsWhatAClientSeesOfIt) {
  const BehaviourCase& c = GetParam();
  FakeTcpUpstream::Options options;
  options.behaviour = c.behaviour;
  options.delay = c.delay;
  FakeTcpUpstream fake(options);
  const Bytes query = BuildQuery(0x1234, "behaviour.example.test", kTypeTxt);
  const Bytes answer = BuildLargeAnswer(query);
  const Seen seen = Exchange(fake.LocalEndpoint(), query, c.readFor);
  // True only when the exchange ran out its readFor with the connection still up, so it separates
  // a fake that holds on from one that ended things.
  const bool staysOpen = !seen.closed && !seen.reset && !seen.refused;
  switch (c.behaviour) {
    case TcpBehaviour::kFullAnswer:
      EXPECT_TRUE(seen.closed);
      EXPECT_EQ(seen.bytes, Framed(answer));
      EXPECT_GE(seen.firstByteAfter, c.delay);
      break;
    case TcpBehaviour::kNoListener:
      EXPECT_TRUE(seen.refused);
      EXPECT_EQ(fake.Connections(), 0u);
      // Returns rather than breaks, because the checks after the switch expect one connection and
      // here there is none.
      return;
    case TcpBehaviour::kCloseAtOnce:
      EXPECT_TRUE(seen.closed);
      EXPECT_TRUE(seen.bytes.empty());
      break;
    case TcpBehaviour::kResetAtOnce:
      EXPECT_TRUE(seen.reset) << (seen.closed ? "closed in order" : "still open");
      EXPECT_TRUE(seen.bytes.empty());
      break;
    case TcpBehaviour::kLongLengthPrefix:
      EXPECT_TRUE(staysOpen);
      ASSERT_EQ(seen.bytes.size(), 2 + answer.size());
      // The prefix is big-endian and promises 1000 bytes more than follow. The assertion on the
      // size above keeps both indexes in range.
      EXPECT_EQ(seen.bytes[0] << 8 | seen.bytes[1], static_cast<int>(answer.size() + 1000));
      EXPECT_EQ(AfterPrefix(seen.bytes), answer);
      break;
    case TcpBehaviour::kOneByteASecond:
      EXPECT_TRUE(staysOpen);
      EXPECT_GE(seen.bytes.size(), 1u);
      // At one byte a second, 1500 ms has room for a byte at the start and one a second later, but
      // not for a third.
      EXPECT_LE(seen.bytes.size(), 2u);
      EXPECT_EQ(seen.bytes.front(), Framed(answer).front());
      break;
    case TcpBehaviour::kWrongId: {
      EXPECT_TRUE(staysOpen);
      const Bytes got = AfterPrefix(seen.bytes);
      ASSERT_EQ(got.size(), answer.size());
      EXPECT_NE(IdOf(got), IdOf(query));
      // Equal apart from the ID, so a client that turns this answer down can only be doing so for
      // its ID.
      EXPECT_EQ(testsupport::WithoutId(got), testsupport::WithoutId(answer));
      break;
    }
    case TcpBehaviour::kWrongQuestion: {
      EXPECT_TRUE(staysOpen);
      const Bytes got = AfterPrefix(seen.bytes);
      EXPECT_EQ(IdOf(got), IdOf(query));
      EXPECT_NE(QuestionOf(got), QuestionOf(query));
      // The ID is right and the record count unchanged, which leaves the question as the thing a
      // client has to notice.
      EXPECT_EQ(relay::DnsHeader::Of(got)->AnswerCount(),
                relay::DnsHeader::Of(answer)->AnswerCount());
      break;
    }
    case TcpBehaviour::kSilent:
      EXPECT_TRUE(staysOpen);
      EXPECT_TRUE(seen.bytes.empty());
      break;
  }
  // Every behaviour that takes the connection takes it once; and all but the reset read the
  // query whole (the one that closes at once perhaps only after the client saw the close).
  EXPECT_EQ(fake.Connections(), 1u);
  const std::size_t queries = c.behaviour == TcpBehaviour::kResetAtOnce ? 0u : 1u;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fake.TcpQueries().size() == queries; }, 1000ms))
      << fake.TcpQueries().size() << " queries read";
}

TEST(FakeTcpUpstream, CountsTheConnectionsOpenAtOnceAndSeesThemClose) {
  FakeTcpUpstream::Options options;
  // A silent fake neither answers nor closes, so the connections stay open together until the
  // clients let go of them.
  options.behaviour = TcpBehaviour::kSilent;
  FakeTcpUpstream fake(options);
  std::vector<platform::TcpSocket> clients;
  // The vector keeps the sockets alive; a temporary would close its connection at the end of the
  // statement, and five would never be open at once.
  for (int i = 0; i < 5; ++i) clients.push_back(platform::TcpSocket::Connect(fake.LocalEndpoint()));
  ASSERT_TRUE(fake.WaitForConnections(5));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fake.OpenConnections() == 5; }));
  // Destroying the sockets closes the client ends, which the fake has to notice by itself. The
  // peak and the total read afterwards must not drop with the open count.
  clients.clear();
  EXPECT_TRUE(fake.WaitUntilAllClosed());
  EXPECT_EQ(fake.PeakOpenConnections(), 5u);
  EXPECT_EQ(fake.Connections(), 5u);
}

TEST(FakeTcpUpstream, ChoosesABehaviourByTheQueryOnceItIsRead) {
  FakeTcpUpstream::Options options;
  // The choice depends on the ID, so the fake has to read the query before it can act, even when
  // it then closes without a word.
  options.choose = [](const Bytes& query) {
    return IdOf(query) == 1 ? TcpBehaviour::kCloseAtOnce : TcpBehaviour::kFullAnswer;
  };
  FakeTcpUpstream fake(options);
  const Bytes closed = BuildQuery(1, "closed.example.test", kTypeTxt);
  const Bytes answered = BuildQuery(2, "answered.example.test", kTypeTxt);
  const Seen first = Exchange(fake.LocalEndpoint(), closed, 2000ms);
  EXPECT_TRUE(first.closed);
  EXPECT_TRUE(first.bytes.empty());
  const Seen second = Exchange(fake.LocalEndpoint(), answered, 2000ms);
  EXPECT_TRUE(second.closed);
  EXPECT_EQ(second.bytes, Framed(BuildLargeAnswer(answered)));
  // The exchanges run one after the other, which fixes the order. No wait is needed, as both
  // queries were read before their behaviours were chosen.
  EXPECT_EQ(fake.TcpQueries(), (std::vector<Bytes>{closed, answered}));
}

}  // namespace
