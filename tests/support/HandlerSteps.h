#pragma once
// A case of the datagram handler in memory written as a table of steps, as unbound's replay
// files are: what a client asks, what must go upstream, what the upstream answers, how much
// time passes, and what must (or must not) reach the answer endpoint. HandlerRig::Run plays
// them in order, each step's failure naming its number.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/IpAddress.h"
#include "support/DnsMessages.h"

namespace testsupport {

/// A query from a client: `id`, one question for `name` and `type`, RD set unless `flags` gives
/// the header's flag bytes 2 and 3; from `from` (0.0.0.0, port 0, unless given), at the rig's
/// time. The client's ID names the query in the steps after it.
struct ClientQuery {
  std::uint16_t id = 0;
  std::string name;
  std::uint16_t type = kTypeA;
  std::optional<std::uint16_t> flags = std::nullopt;  ///< byte 2 high, byte 3 low
  platform::Endpoint from = {};
};

/// Exactly one datagram was sent upstream since the last look (or the next of several, oldest
/// first): from a socket of upstream number `upstream`, asking `name` and `type` as a client
/// spelled them, under an ID of the relay's own. It is the datagram a UpstreamReply answers.
struct ExpectUpstream {
  std::size_t upstream = 0;
  std::string name;
  std::uint16_t type = kTypeA;
};

/// The upstream answers a datagram it was sent (the last ExpectUpstream took, unless `to`
/// numbers another, from 0 in the order they were taken), at the rig's time, on the socket it
/// left from and from where it went: BuildAnswer's answer with `ttl`; with `rcode` set, the
/// failure BuildFailure makes; with `truncated`, the cut answer of BuildTruncatedAnswer.
struct UpstreamReply {
  std::uint8_t rcode = 0;
  std::uint32_t ttl = 60;
  bool truncated = false;
  std::optional<std::size_t> to = std::nullopt;
};

/// The rig's clock moves on by `by`, and the handler completes what is due then.
struct TimePasses {
  std::chrono::milliseconds by{0};
};

/// The next datagram at the answer endpoint: by default the upstream's answer (BuildAnswer,
/// TTL `ttl`) to the client query of `id`, in its ID and spelling; with `rcode` set, the failure
/// to it (BuildFailure); with `empty`, an empty datagram; with `bytes`, exactly those.
struct ExpectAnswer {
  std::uint16_t id = 0;
  std::uint32_t ttl = 60;
  std::uint8_t rcode = 0;
  bool empty = false;
  std::optional<Bytes> bytes = std::nullopt;
};

/// Nothing more was sent upstream or to the answer endpoint since the last look.
struct ExpectNothing {};

using HandlerStep = std::variant<ClientQuery, ExpectUpstream, UpstreamReply, TimePasses,
                                 ExpectAnswer, ExpectNothing>;

}  // namespace testsupport
