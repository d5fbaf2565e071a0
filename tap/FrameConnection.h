#pragma once
// A Frame Streams connection to a dnstap collector, after the bidirectional handshake (READY,
// ACCEPT, START with the content type "protobuf:dnstap.Dnstap").

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/IpAddress.h"

namespace tap {

/// The content type of every stream the relay writes.
inline constexpr char kDnstapContentType[] = "protobuf:dnstap.Dnstap";

/// Where the collector listens: a unix socket's path, or a TCP endpoint.
struct CollectorAddress {
  enum class Kind : std::uint8_t { kUnix, kTcp };
  Kind kind = Kind::kTcp;
  std::string path;             ///< for kUnix
  platform::Endpoint endpoint;  ///< for kTcp
};

/// One open stream to a collector. Used by one thread, the dnstap writer.
class FrameConnection {
 public:
  virtual ~FrameConnection() = default;
  /// Writes one data frame (an encoded Dnstap). Returns false when the collector is lost; the
  /// connection is then of no further use.
  virtual bool Write(std::span<const std::uint8_t> frame) = 0;
  /// Writes several data frames, in order, where the implementation can in one go; false as
  /// for Write. One by one unless an implementation does better.
  virtual bool WriteAll(std::span<const std::span<const std::uint8_t>> frames) {
    for (const std::span<const std::uint8_t> frame : frames) {
      if (!Write(frame)) return false;
    }
    return true;
  }
  /// Ends the stream as the protocol says (STOP, then waits a bounded time for FINISH) and
  /// closes it.
  virtual void Finish() = 0;
};

/// Connects to `where` and performs the handshake, waiting at most `timeoutMilliseconds` in all.
/// Returns nullptr, with the reason in `error`, when the collector cannot be reached or refuses.
std::unique_ptr<FrameConnection> OpenFrameConnection(const CollectorAddress& where,
                                                     int timeoutMilliseconds, std::string& error);

}  // namespace tap
