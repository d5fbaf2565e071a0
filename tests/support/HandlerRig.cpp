/*
 * Lets a test play the upstreams of one handler by hand: it takes a datagram the handler sent,
 * builds a reply to it and feeds that back at a time of its choosing. Fixed seeds make runs
 * repeat. On destruction the rig ends what is still under way, then holds the handler's counters
 * against each other and against the datagrams the output recorded, so a test that uses it also
 * checks that no query was lost or answered twice.
 */
#include "support/HandlerRig.h"

#include <string>
#include <utility>

#include "relay/forward/RelayCounters.h"

namespace testsupport {

namespace {

/// The handler's tables as `setup` asks, under a fixed key: a run repeats exactly.
relay::HandlerTables TablesOf(const HandlerSetup& setup) {
  return {.waitingPlaces = setup.waitingPlaces,
          .rateLimitedClients = setup.rateLimitedClients,
          .hashKey = {20, 26}};
}

// The handler's settings of `setup`, asking over TCP through `asker` where it says so.
relay::HandlerSettings SettingsOf(const HandlerSetup& setup, RecordingAsker& asker) {
  // A copy, since the setup is const. Without `tcpRetries`, the `tcpAsker` already in the settings
  // stays as it is.
  relay::HandlerSettings settings = setup.settings;
  if (setup.tcpRetries) settings.tcpAsker = &asker;
  return settings;
}

}  // namespace

HandlerRig::HandlerRig(const HandlerSetup& setup)
    : output(setup.upstreams, setup.answerEndpoint),
      // Seeded, so that the routes it draws, and so a failure, repeat.
      handler(cache, log, output, SettingsOf(setup, asker), relay::RandomNumbers({20, 26}),
              TablesOf(setup)) {}

HandlerRig::~HandlerRig() {
  const relay::RelayCounters& c = handler.Counters();
  const auto counters = [&] { return "\n  counters: " + relay::FormatCounters(c, 0, 0); };
  // Checked before anything is given up, while retries may still be open: 5 started can be 3
  // answered, 1 failed and 1 in flight.
  EXPECT_EQ(c.tcpRetries.Value(),
            c.tcpAnswered.Value() + c.tcpFailed.Value() + handler.TcpRetriesInFlight())
      << "tcp-retries = tcp-answered + tcp-failed + those in flight" << counters();
  // As at a stop: the clients left get their datagrams, and what was under way is given up.
  handler.CompleteAll();
  handler.AbandonTcpRetries();
  EXPECT_EQ(handler.PendingCount(), 0u) << "clients left waiting after the stop" << counters();
  // The same sum without the open ones: in that example the fifth must by now count as answered or
  // failed.
  EXPECT_EQ(c.tcpRetries.Value(), c.tcpAnswered.Value() + c.tcpFailed.Value())
      << "tcp-retries = tcp-answered + tcp-failed once none is in flight" << counters();
  // Summed only after CompleteAll, whose datagrams count too. With 4 hits, 5 answered and 1
  // refused send, `ended` is 9, the output holds 9, and 10 queries were taken.
  const std::uint64_t ended = c.hits.Value() + c.answered.Value() + c.timedOut.Value() +
                              c.tableFull.Value() + c.staleServed.Value() + c.clientFull.Value() +
                              c.evicted.Value();
  EXPECT_EQ(ended, output.AnswersRecorded())
      << "the datagrams at the answer endpoint are those the counters say went" << counters();
  EXPECT_EQ(c.queries.Value(), ended + c.sendFailed.Value())
      << "every query taken ends in exactly one datagram at the answer endpoint, or in one "
         "refused send"
      << counters();
  EXPECT_EQ(c.handlingFailed.Value(), 0u) << counters();
}

// When nothing was sent, `socket` is left untouched.
std::optional<Bytes> HandlerRig::Forwarded(std::size_t* socket) {
  auto sent = output.NextUpstream();
  if (!sent) return std::nullopt;
  if (socket) *socket = sent->socket;
  return std::move(sent->bytes);
}

// A wrong number fails the test without stopping it: the caller gets an empty Sent for none, the
// first for several.
HandlerRig::Sent HandlerRig::OneSent() {
  std::vector<Sent> sent = TakeSent();
  EXPECT_EQ(sent.size(), 1u) << "datagrams sent upstream";
  return sent.empty() ? Sent{} : sent[0];
}

void HandlerRig::Reply(const Sent& sent, const Bytes& answer, Time at) {
  handler.UpstreamRead(sent.socket, answer, output.UpstreamEndpoint(sent.upstream), at);
}

// Built from the bytes that went upstream, not from the client's query, whose ID may differ. An
// `rcode` of 0 gives a full answer, 2 a failure with that code.
void HandlerRig::Reply(const Sent& sent, Time at, std::uint8_t rcode) {
  Reply(sent, rcode == 0 ? BuildAnswer(sent.bytes) : BuildFailure(sent.bytes, rcode), at);
}

::testing::AssertionResult HandlerRig::WentTo(const Sent& sent, std::size_t upstream,
                                              const Bytes& query) const {
  // The range is half open: first 4 and count 4 take sockets 4 to 7, and 8 fails.
  const relay::SocketRange range = output.SocketsOf(upstream);
  if (sent.upstream != upstream || sent.socket < range.first ||
      sent.socket >= range.first + range.count)
    return ::testing::AssertionFailure() << "socket " << sent.socket << " is upstream "
                                         << sent.upstream << "'s, not " << upstream << "'s";
  // IDs are left out, so a query forwarded under another ID still matches.
  if (WithoutId(sent.bytes) != WithoutId(query))
    return ::testing::AssertionFailure() << "another datagram than the query went";
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
