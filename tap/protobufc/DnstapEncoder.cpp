// EncodeDnstap over protobuf-c, with the code protoc-c generates from tap/dnstap.proto.

#include <cstring>

#include "dnstap.pb-c.h"
#include "tap/DnstapMessage.h"

namespace tap {
namespace {

// protobuf-c takes the bytes it packs through non-const pointers, but only reads them.
ProtobufCBinaryData BinaryOf(std::span<const std::uint8_t> bytes) {
  // The result borrows the caller's bytes, so they must stay in place until the message has been
  // packed.
  return {bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

// An address as dnstap carries it: 4 bytes for IPv4, 16 for IPv6.
std::span<const std::uint8_t> AddressBytes(const platform::IpAddress& address) {
  // The IPv4 address is the last four of the sixteen bytes, so skipping 12 leaves bytes 12 to 15.
  const std::span<const std::uint8_t> bytes(address.Ipv6Bytes());
  return address.IsIpv4() ? bytes.subspan(12) : bytes;
}

}  // namespace

// Fills protobuf-c structs on the stack that point into `stream` and `message`, then measures and
// packs them into `out`. Nothing here needs freeing. False means the frame would exceed
// kMaxFrameBytes, and `out` is then empty.
bool EncodeDnstap(const DnstapStream& stream, const DnstapMessage& message,
                  std::vector<std::uint8_t>& out) {
  out.clear();
  Dnstap__Message m = DNSTAP__MESSAGE__INIT;
  // A plain cast, here and for the transport below: the numbers of both enums must match those in
  // the schema.
  m.type = static_cast<Dnstap__Message__Type>(message.type);
  // protobuf-c packs an optional scalar or bytes field only when its has_ flag is set; a value
  // assigned without the flag is silently left out.
  m.has_socket_family = 1;
  m.socket_family = message.queryEndpoint.address.IsIpv4() ? DNSTAP__SOCKET_FAMILY__INET
                                                           : DNSTAP__SOCKET_FAMILY__INET6;
  m.has_socket_protocol = 1;
  m.socket_protocol = static_cast<Dnstap__SocketProtocol>(message.transport);
  m.has_query_address = 1;
  m.query_address = BinaryOf(AddressBytes(message.queryEndpoint.address));
  m.has_query_port = 1;
  m.query_port = message.queryEndpoint.port;
  // The two ends are of one family in dnstap; an answering end of the other is left out.
  if (message.responseEndpoint.address.IsIpv4() == message.queryEndpoint.address.IsIpv4()) {
    m.has_response_address = 1;
    m.response_address = BinaryOf(AddressBytes(message.responseEndpoint.address));
    m.has_response_port = 1;
    m.response_port = message.responseEndpoint.port;
  }
  if (message.queryTime) {
    m.has_query_time_sec = 1;
    m.query_time_sec = message.queryTime->seconds;
    m.has_query_time_nsec = 1;
    m.query_time_nsec = message.queryTime->nanoseconds;
  }
  if (message.responseTime) {
    m.has_response_time_sec = 1;
    m.response_time_sec = message.responseTime->seconds;
    m.has_response_time_nsec = 1;
    m.response_time_nsec = message.responseTime->nanoseconds;
  }
  if (!message.queryMessage.empty()) {
    m.has_query_message = 1;
    m.query_message = BinaryOf(message.queryMessage);
  }
  if (!message.responseMessage.empty()) {
    m.has_response_message = 1;
    m.response_message = BinaryOf(message.responseMessage);
  }

  Dnstap__Dnstap envelope = DNSTAP__DNSTAP__INIT;
  envelope.type = DNSTAP__DNSTAP__TYPE__MESSAGE;
  // A nested message has no has_ flag: a non-null pointer marks it present. `m` must therefore
  // outlive the pack call.
  envelope.message = &m;
  const auto text = [](const std::string& s) {
    return BinaryOf({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  if (!stream.identity.empty()) {
    envelope.has_identity = 1;
    envelope.identity = text(stream.identity);
  }
  if (!stream.version.empty()) {
    envelope.has_version = 1;
    envelope.version = text(stream.version);
  }
  if (!message.extra.empty()) {
    envelope.has_extra = 1;
    envelope.extra = BinaryOf(message.extra);
  }

  // Measured before `out` grows, so an oversized frame costs no allocation; one of exactly
  // kMaxFrameBytes still passes.
  const std::size_t size = dnstap__dnstap__get_packed_size(&envelope);
  if (size > kMaxFrameBytes) return false;
  // The pack call gets no buffer length and checks no bound, so `out` must already hold `size`
  // bytes.
  out.resize(size);
  const std::size_t packed = dnstap__dnstap__pack(&envelope, out.data());
  out.resize(packed);
  return true;
}

}  // namespace tap
