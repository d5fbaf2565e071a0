// EncodeDnstap without a protobuf library: the fields of dnstap.proto that the relay fills, in
// its proto2 field numbers, laid out once for the size and once for the bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "tap/DnstapMessage.h"
#include "tap/portable/PortableTap.h"
#include "tap/portable/ProtobufFields.h"

namespace tap::portable {
namespace {

// dnstap.proto's field numbers and enum values.
namespace field {
constexpr std::uint32_t kIdentity = 1;
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kExtra = 3;
constexpr std::uint32_t kMessage = 14;
constexpr std::uint32_t kType = 15;

constexpr std::uint32_t kMessageType = 1;
constexpr std::uint32_t kSocketFamily = 2;
constexpr std::uint32_t kSocketProtocol = 3;
constexpr std::uint32_t kQueryAddress = 4;
constexpr std::uint32_t kResponseAddress = 5;
constexpr std::uint32_t kQueryPort = 6;
constexpr std::uint32_t kResponsePort = 7;
constexpr std::uint32_t kQueryTimeSec = 8;
constexpr std::uint32_t kQueryTimeNsec = 9;
constexpr std::uint32_t kQueryMessage = 10;
constexpr std::uint32_t kResponseTimeSec = 12;
constexpr std::uint32_t kResponseTimeNsec = 13;
constexpr std::uint32_t kResponseMessage = 14;
}  // namespace field

constexpr std::uint64_t kTypeMessage = 1;
constexpr std::uint64_t kFamilyInet = 1;
constexpr std::uint64_t kFamilyInet6 = 2;

// An address in the form the message's family gives it: 4 bytes for INET, 16 for INET6 (an
// IPv4 address as its IPv4-mapped form). Empty for an IPv6 address in an INET message, which
// has no way to say it: the field is then left out.
struct AddressBytes {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> View() const { return {bytes.data(), size}; }
};

AddressBytes InFamily(const platform::IpAddress& address, bool inet) {
  AddressBytes out;
  const platform::IpAddress::Bytes& v6 = address.Ipv6Bytes();
  if (!inet) {
    out.bytes = v6;
    out.size = 16;
  } else if (address.IsIpv4()) {
    for (std::size_t i = 0; i < 4; ++i) out.bytes[i] = v6[12 + i];
    out.size = 4;
  }
  return out;
}

std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The Message's fields in field order; `sink` is a FieldSizer or a FieldWriter.
template <typename Sink>
void LayOutMessage(Sink& sink, const DnstapMessage& message) {
  const bool inet = message.queryEndpoint.address.IsIpv4();
  const AddressBytes query = InFamily(message.queryEndpoint.address, inet);
  const AddressBytes response = InFamily(message.responseEndpoint.address, inet);
  sink.Varint(field::kMessageType, static_cast<std::uint64_t>(message.type));
  sink.Varint(field::kSocketFamily, inet ? kFamilyInet : kFamilyInet6);
  sink.Varint(field::kSocketProtocol, static_cast<std::uint64_t>(message.transport));
  sink.Bytes(field::kQueryAddress, query.View());
  if (response.size != 0) sink.Bytes(field::kResponseAddress, response.View());
  sink.Varint(field::kQueryPort, message.queryEndpoint.port);
  sink.Varint(field::kResponsePort, message.responseEndpoint.port);
  if (message.queryTime) {
    sink.Varint(field::kQueryTimeSec, message.queryTime->seconds);
    sink.Fixed32(field::kQueryTimeNsec, message.queryTime->nanoseconds);
  }
  if (!message.queryMessage.empty()) sink.Bytes(field::kQueryMessage, message.queryMessage);
  if (message.responseTime) {
    sink.Varint(field::kResponseTimeSec, message.responseTime->seconds);
    sink.Fixed32(field::kResponseTimeNsec, message.responseTime->nanoseconds);
  }
  if (!message.responseMessage.empty()) {
    sink.Bytes(field::kResponseMessage, message.responseMessage);
  }
}

// The envelope around a Message of `messageSize` bytes, whose bytes `layOutMessage` adds.
template <typename Sink, typename LayOut>
void LayOutDnstap(Sink& sink, const DnstapStream& stream, const DnstapMessage& message,
                  std::size_t messageSize, LayOut layOutMessage) {
  if (!stream.identity.empty()) sink.Bytes(field::kIdentity, AsBytes(stream.identity));
  if (!stream.version.empty()) sink.Bytes(field::kVersion, AsBytes(stream.version));
  if (!message.extra.empty()) sink.Bytes(field::kExtra, message.extra);
  sink.Nested(field::kMessage, messageSize);
  layOutMessage(sink);
  sink.Varint(field::kType, kTypeMessage);
}

// Whether every variable part is within the frame limit on its own: then no sum of sizes
// below can wrap, whatever lengths the caller's spans claim.
bool PartsWithinLimit(const DnstapStream& stream, const DnstapMessage& message) {
  for (const std::size_t size :
       {stream.identity.size(), stream.version.size(), message.extra.size(),
        message.queryMessage.size(), message.responseMessage.size()}) {
    if (size > kMaxFrameBytes) return false;
  }
  return true;
}

}  // namespace

bool EncodeDnstap(const DnstapStream& stream, const DnstapMessage& message,
                  std::vector<std::uint8_t>& out) {
  out.clear();
  if (!PartsWithinLimit(stream, message)) return false;

  FieldSizer messageSizer;
  LayOutMessage(messageSizer, message);
  const std::size_t messageSize = messageSizer.Size();
  FieldSizer frameSizer;
  LayOutDnstap(frameSizer, stream, message, messageSize,
               [&](FieldSizer& sink) { LayOutMessage(sink, message); });
  const std::size_t frameSize = frameSizer.Size();
  if (frameSize > kMaxFrameBytes) return false;

  try {
    out.reserve(frameSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  FieldWriter writer(out);
  LayOutDnstap(writer, stream, message, messageSize,
               [&](FieldWriter& sink) { LayOutMessage(sink, message); });
  return true;
}

}  // namespace tap::portable
