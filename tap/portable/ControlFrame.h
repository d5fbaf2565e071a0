#pragma once
// Frame Streams control frames: what the writer sends (READY, START, STOP) and reads back
// (ACCEPT, FINISH). A control frame is the escape (a frame length of 0), the 32-bit big-endian
// length of its payload, then the payload: its 32-bit type and its fields, each a 32-bit field
// type, a 32-bit length and that many bytes. Only the content-type field is defined.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tap::portable {

/// The control frame types, by their numbers on the wire.
enum class ControlType : std::uint32_t {
  kAccept = 1,
  kStart = 2,
  kStop = 3,
  kReady = 4,
  kFinish = 5,
};

/// The largest control frame payload read, as libfstrm bounds it: a collector that announces
/// more is refused before a byte of it is taken.
inline constexpr std::size_t kMaxControlPayload = 512;
/// The largest content type a field may hold, as libfstrm bounds it.
inline constexpr std::size_t kMaxContentType = 256;
/// The escape and the payload's length, before every control frame's payload.
inline constexpr std::size_t kControlHeaderBytes = 8;

/// A control frame read back from the collector.
struct ControlFrame {
  ControlType type = ControlType::kAccept;
  std::vector<std::string> contentTypes;
};

/// The whole control frame of `type`, header included, with one content-type field holding
/// `contentType` unless it is empty.
std::vector<std::uint8_t> EncodeControlFrame(ControlType type, std::string_view contentType);

/// The 32-bit big-endian number at the front of `bytes` (which holds at least four).
std::uint32_t ReadBigEndian32(std::span<const std::uint8_t> bytes);

/// The control frame whose payload is `payload` (what follows the header). None when it is not
/// one: shorter than its type, longer than kMaxControlPayload, of an unknown type, with a field
/// that is not a content type or runs past the end, a content type longer than kMaxContentType,
/// or content types where its type allows none (STOP, FINISH) or more than one (START).
std::optional<ControlFrame> DecodeControlPayload(std::span<const std::uint8_t> payload);

/// Whether an ACCEPT takes `contentType`: it names it, or names no content type at all.
bool AcceptsContentType(const ControlFrame& accept, std::string_view contentType);

}  // namespace tap::portable
