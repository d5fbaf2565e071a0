/*
 * Builds and parses the control frames of the Frame Streams handshake and shutdown as plain bytes,
 * with no socket involved. Encoding produces header and payload together, while decoding takes the
 * payload alone, so the caller has to read and check the header first. Both directions use the
 * same big-endian 32-bit numbers.
 */
#include "tap/portable/ControlFrame.h"

#include <algorithm>

namespace tap::portable {
namespace {

constexpr std::uint32_t kContentTypeField = 1;

void AppendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

// Each byte is widened to 32 unsigned bits before its shift; a plain promotion to int would put a
// first byte of 0x80 or more into the sign bit.
std::uint32_t ReadBigEndian32(std::span<const std::uint8_t> bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::vector<std::uint8_t> EncodeControlFrame(ControlType type, std::string_view contentType) {
  // The type takes 4 bytes and a content-type field 8 more plus its text: the 22 characters of
  // "protobuf:dnstap.Dnstap" give a payload of 34 and a frame of 42 bytes.
  const std::size_t payload = 4 + (contentType.empty() ? 0 : 8 + contentType.size());
  std::vector<std::uint8_t> out;
  out.reserve(kControlHeaderBytes + payload);
  AppendBigEndian32(out, 0);
  AppendBigEndian32(out, static_cast<std::uint32_t>(payload));
  AppendBigEndian32(out, static_cast<std::uint32_t>(type));
  if (!contentType.empty()) {
    AppendBigEndian32(out, kContentTypeField);
    AppendBigEndian32(out, static_cast<std::uint32_t>(contentType.size()));
    out.insert(out.end(), contentType.begin(), contentType.end());
  }
  return out;
}

std::optional<ControlFrame> DecodeControlPayload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4 || payload.size() > kMaxControlPayload) return std::nullopt;
  const std::uint32_t type = ReadBigEndian32(payload);
  // The known types run from 1 to 5 without a gap, so a range check is enough before the cast to
  // the enum.
  if (type < static_cast<std::uint32_t>(ControlType::kAccept) ||
      type > static_cast<std::uint32_t>(ControlType::kFinish)) {
    return std::nullopt;
  }
  ControlFrame frame;
  frame.type = static_cast<ControlType>(type);
  std::span<const std::uint8_t> rest = payload.subspan(4);
  while (!rest.empty()) {
    if (rest.size() < 8 || ReadBigEndian32(rest) != kContentTypeField) return std::nullopt;
    const std::uint32_t length = ReadBigEndian32(rest.subspan(4));
    rest = rest.subspan(8);
    // The length comes from the peer, so it is compared with what is left before the iterators
    // below are advanced by it.
    if (length > rest.size() || length > kMaxContentType) return std::nullopt;
    frame.contentTypes.emplace_back(rest.begin(), rest.begin() + length);
    rest = rest.subspan(length);
  }
  // ACCEPT and READY may list several content types, so no count is refused for them.
  const std::size_t count = frame.contentTypes.size();
  const bool tooMany =
      frame.type == ControlType::kStart
          ? count > 1
          : (frame.type == ControlType::kStop || frame.type == ControlType::kFinish) && count > 0;
  if (tooMany) return std::nullopt;
  return frame;
}

bool AcceptsContentType(const ControlFrame& accept, std::string_view contentType) {
  return accept.contentTypes.empty() ||
         std::find(accept.contentTypes.begin(), accept.contentTypes.end(), contentType) !=
             accept.contentTypes.end();
}

}  // namespace tap::portable
