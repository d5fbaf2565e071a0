#pragma once
// Where the datagram handler sends: the one way out of it, so that the network behind it can be
// the real sockets (UdpOutput) or a recorder in memory (tests).

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/IpAddress.h"

namespace relay {

/// Why a datagram given to send did not go.
enum class SendRefusal : std::uint8_t {
  kNone,        ///< not refused: sent, or queued to follow what waits before it
  kInactive,    ///< the sockets are not open
  kUnresolved,  ///< the endpoint's address is not known (yet, or at all)
  kSystem,      ///< the system refused it at once (too large, socket error)
};

/// What became of one datagram given to send. A datagram a full send queue drops is not refused
/// here: the queue counts it (send-dropped).
struct SendResult {
  /// Why it did not go; kNone when it went.
  SendRefusal refusal = SendRefusal::kNone;
  platform::Endpoint to;  ///< where it went; meaningful only when it was not refused

  /// Whether the datagram went (or waits to go).
  bool Sent() const { return refusal == SendRefusal::kNone; }
};

/// The sockets one upstream sends from: `count` of them, numbered from `first`.
struct SocketRange {
  std::size_t first = 0;
  std::size_t count = 0;
};

/// The handler's network: datagrams to the upstreams, each from one of its own sockets, and to
/// the answer endpoint. The upstreams are numbered from 0 in order of preference, and their
/// sockets follow one another from 0: upstream 0's first, then upstream 1's, and so on. Every send
/// is one virtual call that never waits, never throws and, once warm, never allocates; a failure is
/// a refusal the handler counts.
class DatagramOutput {
 public:
  virtual ~DatagramOutput() = default;

  /// How many sockets the upstreams are sent from, together; fixed for the output's life, at
  /// least 1 for each upstream.
  virtual std::size_t UpstreamSockets() const = 0;
  /// How many upstreams there are; fixed for the output's life, 1 to kMaxUpstreams.
  virtual std::size_t UpstreamCount() const { return 1; }
  /// The sockets of upstream number `upstream` (below UpstreamCount()).
  virtual SocketRange SocketsOf(std::size_t /*upstream*/) const { return {0, UpstreamSockets()}; }
  /// Sends `bytes` to the upstream whose socket number `socket` is (below UpstreamSockets())
  /// from that socket, and returns where it went: the answer must come from there.
  virtual SendResult SendUpstream(std::size_t socket, std::span<const std::uint8_t> bytes) = 0;
  /// Sends `bytes` (empty allowed) to the answer endpoint.
  virtual SendResult SendAnswer(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace relay
