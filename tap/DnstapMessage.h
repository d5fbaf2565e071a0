#pragma once
// One dnstap message: a query or an answer the relay took or sent, in the fields of
// dnstap.proto's Message, and the envelope fields that every message of one stream shares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/IpAddress.h"

namespace tap {

/// dnstap.proto's Message.Type, by its numbers on the wire.
enum class MessageType : std::uint8_t {
  kClientQuery = 5,
  kClientResponse = 6,
  kForwarderQuery = 7,
  kForwarderResponse = 8,
};

/// dnstap.proto's SocketProtocol, by its numbers on the wire.
enum class Transport : std::uint8_t {
  kUdp = 1,
  kTcp = 2,
};

/// A wall-clock time, as dnstap.proto carries it: seconds since 1970 and nanoseconds.
struct Moment {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

/// One message. The spans point into memory the caller keeps alive until it is encoded.
struct DnstapMessage {
  MessageType type = MessageType::kClientQuery;
  Transport transport = Transport::kUdp;
  /// query_address and query_port: the side that asked (the client, or for a forwarder
  /// message the relay's own socket). The family (socket_family) follows this address.
  platform::Endpoint queryEndpoint;
  /// response_address and response_port: the side that answered (the relay's listener, or for
  /// a forwarder message the upstream).
  platform::Endpoint responseEndpoint;
  std::optional<Moment> queryTime;
  std::optional<Moment> responseTime;
  std::span<const std::uint8_t> queryMessage;     ///< empty: the field is left out
  std::span<const std::uint8_t> responseMessage;  ///< empty: the field is left out
  /// The envelope's `extra` field for this message (empty: left out).
  std::span<const std::uint8_t> extra;
};

/// The envelope's fields that are the same for every message of a stream.
struct DnstapStream {
  std::string identity;
  std::string version;
};

/// The largest encoded frame a stream takes; a message that would be larger is refused.
inline constexpr std::size_t kMaxFrameBytes = 256 * 1024;

/// Encodes `message` as one protobuf `Dnstap` of type MESSAGE, with the stream's identity and
/// version, into `out` (replacing what it held). Returns false, leaving `out` empty, when the
/// frame would be larger than kMaxFrameBytes. Never throws on any input.
bool EncodeDnstap(const DnstapStream& stream, const DnstapMessage& message,
                  std::vector<std::uint8_t>& out);

}  // namespace tap
