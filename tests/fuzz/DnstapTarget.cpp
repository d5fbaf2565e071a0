// The portable dnstap encoder against protobuf-c's decoder of dnstap.proto. The input makes one
// message: its type and transport, both endpoints (each IPv4 or IPv6 with a zone), both times
// (each present or not), then the identity, version, extra and both DNS messages, each bytes of
// the input or a long run of bytes of the target's own (so that a small input reaches the frame
// limit). The
// frame must read back under protobuf-c as exactly that message, measure what protobuf-c packs
// the same fields to, and be refused, leaving nothing, exactly when that is over the limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "support/DnstapOracle.h"
#include "tap/portable/PortableTap.h"

namespace {

using fuzzsupport::InputReader;

platform::Endpoint ReadEndpoint(InputReader& in) {
  platform::Endpoint endpoint;
  if (in.Flag()) {
    platform::IpAddress::Bytes bytes{};  // zeros past the input's end
    const std::span<const std::uint8_t> given = in.Bytes(bytes.size());
    std::copy(given.begin(), given.end(), bytes.begin());
    endpoint.address = platform::IpAddress::Ipv6(bytes, in.Byte());
  } else {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | in.Byte();
    endpoint.address = platform::IpAddress::Ipv4(bits);
  }
  endpoint.port = in.Word();
  return endpoint;
}

std::optional<tap::Moment> ReadMoment(InputReader& in) {
  if (!in.Flag()) return std::nullopt;
  tap::Moment moment;
  for (int i = 0; i < 8; ++i) moment.seconds = moment.seconds << 8 | in.Byte();
  for (int i = 0; i < 4; ++i) moment.nanoseconds = moment.nanoseconds << 8 | in.Byte();
  return moment;
}

// The bytes of the long parts: the same for every run, so that a run spends no time on them.
constexpr std::size_t kLongestPart = std::size_t{65535} * 8;
const std::vector<std::uint8_t>& LongBytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kLongestPart);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    return out;
  }();
  return bytes;
}

// Up to 255 bytes of the input, or when the byte before them ends in three set bits, a long
// part of up to 65,535 times 8 bytes.
std::span<const std::uint8_t> ReadPart(InputReader& in) {
  if ((in.Byte() & 7) == 7) return std::span(LongBytes()).first(std::size_t{in.Word()} * 8);
  return in.SizedBytes(255);
}

constexpr tap::MessageType kTypes[] = {
    tap::MessageType::kClientQuery, tap::MessageType::kClientResponse,
    tap::MessageType::kForwarderQuery, tap::MessageType::kForwarderResponse};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  tap::DnstapMessage message;
  message.type = kTypes[in.Below(4)];
  message.transport = in.Flag() ? tap::Transport::kTcp : tap::Transport::kUdp;
  message.queryEndpoint = ReadEndpoint(in);
  message.responseEndpoint = ReadEndpoint(in);
  message.queryTime = ReadMoment(in);
  message.responseTime = ReadMoment(in);
  const std::span<const std::uint8_t> identity = ReadPart(in);
  const std::span<const std::uint8_t> version = ReadPart(in);
  message.extra = ReadPart(in);
  message.queryMessage = ReadPart(in);
  message.responseMessage = ReadPart(in);
  const tap::DnstapStream stream{std::string(identity.begin(), identity.end()),
                                 std::string(version.begin(), version.end())};

  std::vector<std::uint8_t> frame(in.Below(16), 0x5a);  // whatever it held is replaced
  const bool encoded = tap::portable::EncodeDnstap(stream, message, frame);
  const std::size_t reference = testsupport::ReferenceSize(stream, message);
  FUZZ_CHECK(encoded == (reference <= tap::kMaxFrameBytes));
  if (!encoded) {
    FUZZ_CHECK(frame.empty());
    return 0;
  }
  FUZZ_CHECK(frame.size() == reference);
  const std::string differences = testsupport::DnstapDifferences(stream, message, frame);
  if (!differences.empty()) std::fprintf(stderr, "%s\n", differences.c_str());
  FUZZ_CHECK(differences.empty());
  return 0;
}
