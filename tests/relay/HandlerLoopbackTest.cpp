// The relay end to end on loopback: a client sends queries to the listener, a fake upstream
// answers (or does not), and the answer endpoint shows what the relay relayed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "relay/wire/CacheKey.h"
#include "support/TempDir.h"

namespace relaytest {
namespace {

// "<prefix><number><suffix>", built by appending (GCC 12 misreports a literal plus to_string).
std::string Numbered(std::string_view prefix, int number, std::string_view suffix = {}) {
  std::string text(prefix);
  text += std::to_string(number);
  text += suffix;
  return text;
}

/// Nothing else reaches the answer endpoint for a while.
void ExpectNoMoreAnswers(RelayRig& rig, std::chrono::milliseconds quiet = 200ms) {
  const auto extra = rig.answers.Receive(quiet);
  EXPECT_FALSE(extra.has_value()) << "unexpected datagram of " << extra->size() << " bytes";
}

// ---- Misses and hits ---------------------------------------------------------------------

TEST(RelayMiss, ForwardsQueryWholeAndRelaysAndCachesTheAnswer) {
  RelayRig rig;
  const Bytes query = BuildQuery(0x1111, "Ab.CDE");
  const auto answer = rig.Ask(query);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, BuildAnswer(query));

  ASSERT_TRUE(rig.fake.WaitForQueries(1));
  EXPECT_EQ(WithoutId(rig.fake.Queries()[0].bytes), WithoutId(query));
  ASSERT_TRUE(rig.log.WaitForLines(1));
  EXPECT_EQ(rig.log.Lines(), std::vector<std::string>{"Ab.CDE"});

  // The same question in other letter case with a new ID: answered from the cache, with its
  // own ID and its own spelling of the name.
  const auto hit = rig.Ask(BuildQuery(0x2222, "ab.cde"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, BuildAnswer(BuildQuery(0x2222, "ab.cde")));
  ASSERT_TRUE(rig.log.WaitForLines(2));
  EXPECT_EQ(rig.log.Lines()[1], "Cache Hit ab.cde");
  EXPECT_EQ(rig.fake.QueryCount(), 1u);

  // The ID of each hit is the one of its own query, not of the hit before.
  const auto again = rig.Ask(BuildQuery(0x3333, "AB.cde"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, BuildAnswer(BuildQuery(0x3333, "AB.cde")));

  // Answers go to the answer endpoint only, never back to who asked.
  platform::Endpoint from;
  EXPECT_FALSE(ReceiveWithin(rig.client, 100ms, &from));
  ExpectNoMoreAnswers(rig);
}

TEST(RelayCacheKey, HitOnlyForTheSameNameTypeAndClass) {
  struct Case {
    const char* label;
    std::string firstName;
    std::uint16_t firstType, firstClass;
    std::string secondName;
    std::uint16_t secondType, secondClass;
    bool hit;
    std::string logged = {};  ///< the second name's log text, when not the name itself
  };
  const Case cases[] = {
      {"same", "a.example", kTypeA, kClassIn, "a.example", kTypeA, kClassIn, true},
      {"letter case", "Ab.CDE", kTypeA, kClassIn, "ab.cde", kTypeA, kClassIn, true},
      {"AAAA after A", "a.example", kTypeA, kClassIn, "a.example", kTypeAAAA, kClassIn, false},
      {"other class", "a.example", kTypeA, kClassIn, "a.example", kTypeA, 3, false},
      {"other name", "a.example", kTypeA, kClassIn, "b.example", kTypeA, kClassIn, false},
      {"case beyond a-z", "\xC4.example", kTypeA, kClassIn, "\xE4.example", kTypeA, kClassIn, false,
       R"(\228.example)"},
      {"root name", "", kTypeA, kClassIn, "", kTypeA, kClassIn, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RelayRig rig;
    ASSERT_TRUE(rig.Ask(BuildQuery(1, c.firstName, c.firstType, c.firstClass)));
    const Bytes second = BuildQuery(2, c.secondName, c.secondType, c.secondClass);
    const auto answer = rig.Ask(second);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(rig.log.WaitForLines(2));
    const std::string logged = c.logged.empty() ? c.secondName : c.logged;
    if (c.hit) {
      EXPECT_EQ(rig.log.Lines()[1], "Cache Hit " + logged);
      EXPECT_EQ(rig.fake.QueryCount(), 1u);
      EXPECT_EQ(IdOf(*answer), 2);
    } else {
      EXPECT_EQ(rig.log.Lines()[1], logged);
      ASSERT_TRUE(rig.fake.WaitForQueries(2));
      EXPECT_EQ(*answer, BuildAnswer(second));
    }
  }
}

// A query for `name` with an OPT record whose buffer takes the largest answer, then zero bytes up
// to `size`.
Bytes LargestBufferQuery(std::uint16_t id, const char* name, std::size_t size = 0) {
  Bytes q = testsupport::WithOpt(BuildQuery(id, name), false, 0xFFFF);
  if (q.size() < size) q.resize(size, 0);
  return q;
}

TEST(RelaySizes, LargeQueriesAndAnswersPassWhole) {
  struct Case {
    std::size_t querySize, answerSize;
  };
  const Case cases[] = {{1500, 1100}, {600, 60000}, {40, 65000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answerSize);
    const std::size_t answerSize = c.answerSize;
    RelayRig rig({.responder = [answerSize](const Bytes& q) -> std::optional<Bytes> {
      return testsupport::BuildAnswerWithOpt(q, answerSize);
    }});
    // Buffers that take the largest answer, so that the second query may be a hit.
    const Bytes query = LargestBufferQuery(0xBEEF, "big.example", c.querySize);
    const auto answer = rig.Ask(query);
    ASSERT_TRUE(rig.fake.WaitForQueries(1));
    EXPECT_EQ(rig.fake.Queries()[0].bytes.size(), c.querySize);
    EXPECT_EQ(WithoutId(rig.fake.Queries()[0].bytes), WithoutId(query));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), c.answerSize);
    EXPECT_EQ(*answer, testsupport::BuildAnswerWithOpt(query, answerSize));

    const auto hit = rig.Ask(LargestBufferQuery(0x0102, "big.example"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, WithId(testsupport::BuildAnswerWithOpt(query, answerSize), 0x0102));
  }
}

TEST(RelayMiss, NoEntriesKeptWhenTheLimitIsZero) {
  RelayRig rig({.maxEntries = 0});
  const Bytes query = BuildQuery(5, "x.example");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.Ask(query));
  ASSERT_TRUE(rig.fake.WaitForQueries(3));
  ASSERT_TRUE(rig.log.WaitForLines(3));
  EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>(3, "x.example")));
}

// ---- Which upstream datagrams complete a query --------------------------------------------

struct Stray {
  const char* label;
  bool fromOtherSocket;
  int idOffset;  ///< added to the relay's ID; the client's own ID when kClientId
  std::string name;
  std::uint16_t type, klass;
};
constexpr int kClientId = 0x10000;

TEST(RelayAnswerMatching, StrayDatagramsAreDroppedAndTheRealAnswerStillCounts) {
  const Stray strays[] = {
      {"wrong ID", false, 1, "m.example", kTypeA, kClassIn},
      {"the client's own ID", false, kClientId, "m.example", kTypeA, kClassIn},
      {"wrong name", false, 0, "n.example", kTypeA, kClassIn},
      {"wrong type", false, 0, "m.example", kTypeAAAA, kClassIn},
      {"wrong class", false, 0, "m.example", kTypeA, 3},
      {"from another port", true, 0, "m.example", kTypeA, kClassIn},
  };
  for (const auto& stray : strays) {
    SCOPED_TRACE(stray.label);
    RelayRig rig({.responder = FakeUpstream::Silent});
    platform::UdpSocket thirdParty = BoundToLoopback();
    const Bytes query = BuildQuery(0x4321, "m.example");
    rig.Send(query);
    ASSERT_TRUE(rig.fake.WaitForQueries(1));
    const platform::Endpoint relaySide = rig.fake.Queries()[0].source;
    const Bytes forwarded = rig.fake.Queries()[0].bytes;
    const auto id = static_cast<std::uint16_t>(
        stray.idOffset == kClientId ? 0x4321 : IdOf(forwarded) + stray.idOffset);
    ASSERT_NE(IdOf(forwarded), 0x4321);

    const Bytes bogus = BuildAnswer(BuildQuery(id, stray.name, stray.type, stray.klass), 77);
    if (stray.fromOtherSocket) {
      thirdParty.SendTo(relaySide, bogus);
    } else {
      rig.fake.SendFrom(relaySide, bogus);
    }
    ExpectNoMoreAnswers(rig);

    const Bytes real = WithId(BuildAnswer(forwarded, 99), 0x4321);
    rig.fake.SendFrom(relaySide, BuildAnswer(forwarded, 99));
    const auto relayed = rig.answers.Receive();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(*relayed, real);

    // Only the real answer was cached.
    const auto hit = rig.Ask(BuildQuery(0x4321, "m.example"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, real);
    // And the stray one was not cached under its own question either.
    if (stray.name != "m.example" || stray.type != kTypeA || stray.klass != kClassIn) {
      rig.Send(BuildQuery(id, stray.name, stray.type, stray.klass));
      ASSERT_TRUE(rig.fake.WaitForQueries(2));
    }
    ExpectNoMoreAnswers(rig, 50ms);
  }
}

TEST(RelayAnswerMatching, AnswerInOtherLetterCaseCompletesTheQuery) {
  RelayRig rig({.responder = [](const Bytes& q) -> std::optional<Bytes> {
    Bytes a = BuildAnswer(q);
    for (std::size_t i = 12; i < a.size() && a[i] != 0; ++i) {
      if (a[i] >= 'a' && a[i] <= 'z') a[i] = static_cast<std::uint8_t>(a[i] - 'a' + 'A');
    }
    return a;
  }});
  const auto answer = rig.Ask(BuildQuery(9, "mixed.example"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->empty());
}

TEST(RelayAnswerMatching, TenClientsAskingAtOnceShareOneUpstreamQuery) {
  RelayRig rig({.responder = FakeUpstream::Silent});
  std::set<std::uint16_t> ids;
  for (std::uint16_t i = 0; i < 10; ++i) {
    rig.Send(
        BuildQuery(static_cast<std::uint16_t>(0x7770 + i), i % 2 ? "Ten.Example" : "ten.example"));
    ids.insert(static_cast<std::uint16_t>(0x7770 + i));
  }
  ASSERT_TRUE(rig.log.WaitForLines(10));
  ASSERT_TRUE(rig.fake.WaitForQueries(1));
  std::this_thread::sleep_for(100ms);  // time for a second upstream query, were one sent
  ASSERT_EQ(rig.fake.QueryCount(), 1u);
  const Bytes forwarded = rig.fake.Queries()[0].bytes;
  rig.fake.SendFrom(rig.fake.Queries()[0].source, BuildAnswer(forwarded));
  for (int i = 0; i < 10; ++i) {
    const auto relayed = rig.answers.Receive();
    ASSERT_TRUE(relayed) << i;
    // Each in its own spelling of the name.
    const std::uint16_t id = IdOf(*relayed);
    EXPECT_EQ(*relayed,
              BuildAnswer(BuildQuery(id, (id - 0x7770) % 2 ? "Ten.Example" : "ten.example")));
    EXPECT_EQ(ids.erase(IdOf(*relayed)), 1u) << "each client gets its own ID once";
  }
  EXPECT_EQ(rig.fake.QueryCount(), 1u);
  // Neither is left waiting: no time-out follows.
  ExpectNoMoreAnswers(rig, 1300ms);
}

// ---- Time-outs and the debug files ---------------------------------------------------------

TEST(RelayTimeOut, SilentUpstreamGivesAnEmptyAnswerAfterAboutOneSecond) {
  testsupport::TempDir dir;
  const std::string logFile = dir / "relay.log";
  RelayRig rig({.responder = FakeUpstream::Silent, .dumpLogFile = logFile});
  const Bytes query = BuildQuery(0x0A0B, "silent.example", kTypeA, kClassIn, 64);

  const auto sent = Clock::now();
  rig.Send(query);
  const auto answer = rig.answers.Receive(3000ms);
  const auto waited = Clock::now() - sent;
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty());
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3000ms);
  ASSERT_EQ(rig.fake.QueryCount(), 1u);
  const Bytes forwarded = rig.fake.Queries()[0].bytes;
  ASSERT_TRUE(rig.handler.FlushDumps(3000ms));
  EXPECT_EQ(testsupport::ReadFile(logFile + ".incoming.bin"),
            std::string(forwarded.begin(), forwarded.end()));
  EXPECT_TRUE(std::filesystem::exists(logFile + ".response.bin"));
  EXPECT_EQ(testsupport::ReadFile(logFile + ".response.bin"), "");

  // Nothing was cached: the same query is a miss again.
  rig.Send(WithId(query, 0x0C0D));
  ASSERT_TRUE(rig.fake.WaitForQueries(2));
  EXPECT_EQ(WithoutId(rig.fake.Queries()[1].bytes), WithoutId(query));
  ASSERT_TRUE(rig.log.WaitForLines(2));
  EXPECT_EQ(rig.log.Lines(), (std::vector<std::string>(2, "silent.example")));
  ASSERT_TRUE(rig.answers.Receive());
}

TEST(RelayDumps, KeepTheLastForwardedQueryAndTheLastAnswer) {
  testsupport::TempDir dir;
  const std::string logFile = dir / "relay.log";
  RelayRig rig({.dumpLogFile = logFile});
  const Bytes first = BuildQuery(1, "first.example");
  const Bytes second = BuildQuery(2, "second.example", kTypeA, kClassIn, 300);
  ASSERT_TRUE(rig.Ask(first));
  ASSERT_TRUE(rig.Ask(second));
  // Both as they went over the wire, under the relay's own transaction ID.
  ASSERT_EQ(rig.fake.QueryCount(), 2u);
  const Bytes forwarded = rig.fake.Queries()[1].bytes;
  ASSERT_TRUE(rig.handler.FlushDumps(3000ms));
  EXPECT_EQ(testsupport::ReadFile(logFile + ".incoming.bin"),
            std::string(forwarded.begin(), forwarded.end()));
  const Bytes answer = BuildAnswer(forwarded);
  EXPECT_EQ(testsupport::ReadFile(logFile + ".response.bin"),
            std::string(answer.begin(), answer.end()));

  // A hit is neither forwarded nor an upstream answer: both files stay as they are.
  ASSERT_TRUE(rig.Ask(BuildQuery(3, "first.example")));
  ASSERT_TRUE(rig.handler.FlushDumps(3000ms));
  EXPECT_EQ(testsupport::ReadFile(logFile + ".incoming.bin"),
            std::string(forwarded.begin(), forwarded.end()));
  EXPECT_EQ(testsupport::ReadFile(logFile + ".response.bin"),
            std::string(answer.begin(), answer.end()));
}

// The dumps are written beside the relay, not by it: dump files that cannot be opened at all
// (FIFOs nobody reads, where an open waits for a reader) hold up neither a query nor the end.
TEST(RelayDumps, FilesThatCannotBeOpenedHoldUpNothing) {
  testsupport::TempDir dir;
  const std::string logFile = dir / "relay.log";
  for (const char* suffix : {".incoming.bin", ".response.bin"})
    ASSERT_EQ(::mkfifo((logFile + suffix).c_str(), 0600), 0);
  {
    RelayRig rig({.dumpLogFile = logFile});
    for (std::uint16_t id = 1; id <= 3; ++id) {
      const Bytes query = BuildQuery(id, Numbered("stalled", id, ".example"));
      const auto answer = rig.Ask(query);
      ASSERT_TRUE(answer) << id;
      EXPECT_EQ(WithoutId(*answer), WithoutId(BuildAnswer(query))) << id;
    }
    EXPECT_FALSE(rig.handler.FlushDumps(200ms));
    const auto stopping = Clock::now();
    rig.loop.Stop();
    EXPECT_LT(Clock::now() - stopping, 1000ms);
  }  // the handler gives up on the files within its final wait
  // Readers at last: the writer left behind writes into the FIFOs and ends. They stay open until
  // its bytes are in, so that no write meets a FIFO without a reader.
  std::vector<int> readers;
  for (const char* suffix : {".incoming.bin", ".response.bin"})
    readers.push_back(::open((logFile + suffix).c_str(), O_RDONLY | O_NONBLOCK));
  for (const int reader : readers) {
    ASSERT_GE(reader, 0);
    char bytes[512];
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ::read(reader, bytes, sizeof bytes) > 0; }));
  }
  for (const int reader : readers) ::close(reader);
}

// ---- Never blocking -------------------------------------------------------------------------

TEST(RelayConcurrency, SlowUpstreamDoesNotHoldBackOtherQueries) {
  constexpr int kMisses = 200;
  RelayRig rig({.delay = 300ms});
  const Bytes cachedQuery = BuildQuery(0xCAFE, "cached.example");
  const auto cached = rig.Ask(cachedQuery);
  ASSERT_TRUE(cached);

  for (int i = 0; i < kMisses; ++i) {
    rig.Send(BuildQuery(static_cast<std::uint16_t>(i), Numbered("slow", i, ".example")));
  }
  rig.Send(BuildQuery(0xD00D, "cached.example"));

  // The hit comes first, long before the upstream's slow answers.
  const auto first = rig.answers.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, WithId(*cached, 0xD00D));

  std::set<std::uint16_t> answered;
  for (int i = 0; i < kMisses; ++i) {
    const auto answer = rig.answers.Receive();
    ASSERT_TRUE(answer) << "after " << answered.size() << " answers";
    ASSERT_FALSE(answer->empty()) << "a miss timed out";
    answered.insert(IdOf(*answer));
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kMisses));
  EXPECT_EQ(*answered.rbegin(), kMisses - 1);
  // All misses were upstream before the first of them was answered: none waited for another.
  EXPECT_EQ(rig.fake.QueryCount(), static_cast<std::size_t>(kMisses + 1));
  const auto seen = rig.fake.QueriesSeenAtAnswers();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kMisses + 1));
  EXPECT_EQ(seen[1], static_cast<std::size_t>(kMisses + 1));
  ExpectNoMoreAnswers(rig, 50ms);
}

// A resolver that hangs until the test lets it go; shared, since a hung lookup may outlive the
// relay that asked.
struct HangingResolver {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::atomic<int> calls{0};
  void Release() {
    std::lock_guard lock(mutex);
    open = true;
    released.notify_all();
  }
};

TEST(RelayConcurrency, UpstreamNameWhoseLookupHangsHoldsNothingElseUp) {
  auto resolver = std::make_shared<HangingResolver>();
  RelayRig rig({.upstreamHost = "upstream.invalid",
                .lookUp = [resolver](std::string_view) -> std::optional<platform::IpAddress> {
                  ++resolver->calls;
                  std::unique_lock lock(resolver->mutex);
                  resolver->released.wait_for(lock, 30s, [&] { return resolver->open; });
                  return std::nullopt;
                }});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return resolver->calls > 0; }));
  const Bytes query = BuildQuery(1, "cached.example");
  std::string key;
  ASSERT_TRUE(relay::BuildCacheKey(query, key));
  rig.cache.Lock().Add(key, BuildAnswer(query));

  // The answer endpoint is a dotted address: hits go on while the upstream's lookup hangs.
  for (std::uint16_t id = 100; id < 150; ++id) {
    const auto hit = rig.Ask(BuildQuery(id, "cached.example"));
    ASSERT_TRUE(hit) << id;
    EXPECT_EQ(*hit, WithId(BuildAnswer(query), id));
  }
  // A miss cannot go upstream before the name is resolved; it ends there, and the relay goes on.
  rig.Send(BuildQuery(2, "miss.example"));
  const auto after = rig.Ask(BuildQuery(3, "cached.example"));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, WithId(BuildAnswer(query), 3));
  EXPECT_EQ(rig.fake.QueryCount(), 0u);
  EXPECT_EQ(resolver->calls, 1) << "one lookup in flight at a time";
  resolver->Release();
}

}  // namespace
}  // namespace relaytest
