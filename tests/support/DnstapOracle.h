#pragma once
// The reference reading of an encoded dnstap frame: protobuf-c's decoder, generated from
// tap/dnstap.proto (tests/support/DnstapDecoder.cmake), and what each of its fields must hold
// for the message that was encoded, written out from dnstap.proto's meaning rather than from
// the encoder's code. For the encoder's tests and its fuzz target; only the targets that link
// the decoder include it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "dnstap.pb-c.h"
#include "tap/DnstapMessage.h"

namespace testsupport {

struct DnstapFree {
  void operator()(Dnstap__Dnstap* decoded) const {
    dnstap__dnstap__free_unpacked(decoded, nullptr);
  }
};
using DecodedDnstap = std::unique_ptr<Dnstap__Dnstap, DnstapFree>;

/// `frame` as protobuf-c reads it; null when it does not read.
inline DecodedDnstap DecodeDnstap(std::span<const std::uint8_t> frame) {
  return DecodedDnstap(dnstap__dnstap__unpack(nullptr, frame.size(), frame.data()));
}

namespace oracle {

inline std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 48; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  if (bytes.size() > 48) out += "...";
  return out;
}

// "" when an optional bytes field is as expected: absent for empty, else these bytes.
inline std::string BytesField(const char* name, protobuf_c_boolean has,
                              const ProtobufCBinaryData& got,
                              std::span<const std::uint8_t> expected) {
  const std::span<const std::uint8_t> value(got.data, got.len);
  if (expected.empty()) {
    return has ? std::string(name) + " is set (" + Hex(value) + "), expected absent; " : "";
  }
  if (!has) return std::string(name) + " is absent, expected " + Hex(expected) + "; ";
  if (!std::equal(value.begin(), value.end(), expected.begin(), expected.end())) {
    return std::string(name) + " is " + Hex(value) + ", expected " + Hex(expected) + "; ";
  }
  return "";
}

template <typename T, typename U>
std::string NumberField(const char* name, protobuf_c_boolean has, T got, bool expectedHas,
                        U expected) {
  if (!expectedHas) return has ? std::string(name) + " is set, expected absent; " : "";
  if (!has) return std::string(name) + " is absent, expected " + std::to_string(expected) + "; ";
  if (static_cast<std::uint64_t>(got) != static_cast<std::uint64_t>(expected)) {
    return std::string(name) + " is " + std::to_string(got) + ", expected " +
           std::to_string(expected) + "; ";
  }
  return "";
}

inline std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace oracle

/// "" when `frame` reads, under protobuf-c, as exactly `message` of `stream` in dnstap's
/// terms; else every field that differs. The family is the query address's (INET for an IPv4
/// address, 4-byte addresses; else INET6, 16 bytes, an IPv4 address in its mapped form); an
/// IPv6 response address has no INET form and is then absent.
inline std::string DnstapDifferences(const tap::DnstapStream& stream,
                                     const tap::DnstapMessage& message,
                                     std::span<const std::uint8_t> frame) {
  using oracle::BytesField;
  using oracle::NumberField;
  if (frame.size() > tap::kMaxFrameBytes) {
    return "the frame has " + std::to_string(frame.size()) + " bytes, more than the limit";
  }
  const DecodedDnstap decoded = DecodeDnstap(frame);
  if (!decoded) return "protobuf-c does not read the frame: " + oracle::Hex(frame);
  std::string out;
  out += BytesField("identity", decoded->has_identity, decoded->identity,
                    oracle::AsBytes(stream.identity));
  out += BytesField("version", decoded->has_version, decoded->version,
                    oracle::AsBytes(stream.version));
  out += BytesField("extra", decoded->has_extra, decoded->extra, message.extra);
  if (decoded->type != DNSTAP__DNSTAP__TYPE__MESSAGE) out += "the type is not MESSAGE; ";
  const Dnstap__Message* m = decoded->message;
  if (m == nullptr) return out + "no message";

  if (static_cast<int>(m->type) != static_cast<int>(message.type)) {
    out += "message type " + std::to_string(m->type) + ", expected " +
           std::to_string(static_cast<int>(message.type)) + "; ";
  }
  const bool inet = message.queryEndpoint.address.IsIpv4();
  out += NumberField("socket_family", m->has_socket_family, m->socket_family, true,
                     inet ? DNSTAP__SOCKET_FAMILY__INET : DNSTAP__SOCKET_FAMILY__INET6);
  out += NumberField("socket_protocol", m->has_socket_protocol, m->socket_protocol, true,
                     static_cast<int>(message.transport));
  const auto inFamily = [inet](const platform::IpAddress& address) {
    const platform::IpAddress::Bytes& bytes = address.Ipv6Bytes();
    if (!inet) return std::span<const std::uint8_t>(bytes);
    if (!address.IsIpv4()) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(bytes).subspan(12);
  };
  out += BytesField("query_address", m->has_query_address, m->query_address,
                    inFamily(message.queryEndpoint.address));
  out += BytesField("response_address", m->has_response_address, m->response_address,
                    inFamily(message.responseEndpoint.address));
  out +=
      NumberField("query_port", m->has_query_port, m->query_port, true, message.queryEndpoint.port);
  out += NumberField("response_port", m->has_response_port, m->response_port, true,
                     message.responseEndpoint.port);
  const bool hasQueryTime = message.queryTime.has_value();
  const tap::Moment queryTime = message.queryTime.value_or(tap::Moment{});
  out += NumberField("query_time_sec", m->has_query_time_sec, m->query_time_sec, hasQueryTime,
                     queryTime.seconds);
  out += NumberField("query_time_nsec", m->has_query_time_nsec, m->query_time_nsec, hasQueryTime,
                     queryTime.nanoseconds);
  const bool hasResponseTime = message.responseTime.has_value();
  const tap::Moment responseTime = message.responseTime.value_or(tap::Moment{});
  out += NumberField("response_time_sec", m->has_response_time_sec, m->response_time_sec,
                     hasResponseTime, responseTime.seconds);
  out += NumberField("response_time_nsec", m->has_response_time_nsec, m->response_time_nsec,
                     hasResponseTime, responseTime.nanoseconds);
  out += BytesField("query_message", m->has_query_message, m->query_message, message.queryMessage);
  out += BytesField("response_message", m->has_response_message, m->response_message,
                    message.responseMessage);
  if (m->has_query_zone) out += "query_zone is set; ";
  if (m->policy != nullptr) out += "policy is set; ";
  if (m->has_http_protocol) out += "http_protocol is set; ";
  // Nothing the schema does not know: protobuf-c keeps such fields aside.
  if (decoded->base.n_unknown_fields != 0 || m->base.n_unknown_fields != 0) {
    out += "fields dnstap.proto does not define; ";
  }
  return out;
}

/// The size protobuf-c packs `message` of `stream` to, with the fields dnstap's terms give it
/// (as DnstapDifferences reads them): what a frame must measure, whatever the order of its
/// fields, and whether it is within the limit.
inline std::size_t ReferenceSize(const tap::DnstapStream& stream,
                                 const tap::DnstapMessage& message) {
  const auto binary = [](std::span<const std::uint8_t> bytes) {
    return ProtobufCBinaryData{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
  };
  Dnstap__Message m = DNSTAP__MESSAGE__INIT;
  m.type = static_cast<Dnstap__Message__Type>(message.type);
  const bool inet = message.queryEndpoint.address.IsIpv4();
  m.has_socket_family = 1;
  m.socket_family = inet ? DNSTAP__SOCKET_FAMILY__INET : DNSTAP__SOCKET_FAMILY__INET6;
  m.has_socket_protocol = 1;
  m.socket_protocol = static_cast<Dnstap__SocketProtocol>(message.transport);
  const auto inFamily = [inet](const platform::IpAddress& address) {
    const platform::IpAddress::Bytes& bytes = address.Ipv6Bytes();
    if (!inet) return std::span<const std::uint8_t>(bytes);
    if (!address.IsIpv4()) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(bytes).subspan(12);
  };
  const std::span<const std::uint8_t> query = inFamily(message.queryEndpoint.address);
  const std::span<const std::uint8_t> response = inFamily(message.responseEndpoint.address);
  m.has_query_address = !query.empty();
  m.query_address = binary(query);
  m.has_response_address = !response.empty();
  m.response_address = binary(response);
  m.has_query_port = 1;
  m.query_port = message.queryEndpoint.port;
  m.has_response_port = 1;
  m.response_port = message.responseEndpoint.port;
  if (message.queryTime) {
    m.has_query_time_sec = m.has_query_time_nsec = 1;
    m.query_time_sec = message.queryTime->seconds;
    m.query_time_nsec = message.queryTime->nanoseconds;
  }
  if (message.responseTime) {
    m.has_response_time_sec = m.has_response_time_nsec = 1;
    m.response_time_sec = message.responseTime->seconds;
    m.response_time_nsec = message.responseTime->nanoseconds;
  }
  m.has_query_message = !message.queryMessage.empty();
  m.query_message = binary(message.queryMessage);
  m.has_response_message = !message.responseMessage.empty();
  m.response_message = binary(message.responseMessage);

  Dnstap__Dnstap d = DNSTAP__DNSTAP__INIT;
  d.has_identity = !stream.identity.empty();
  d.identity = binary(oracle::AsBytes(stream.identity));
  d.has_version = !stream.version.empty();
  d.version = binary(oracle::AsBytes(stream.version));
  d.has_extra = !message.extra.empty();
  d.extra = binary(message.extra);
  d.type = DNSTAP__DNSTAP__TYPE__MESSAGE;
  d.message = &m;
  return dnstap__dnstap__get_packed_size(&d);
}

}  // namespace testsupport
