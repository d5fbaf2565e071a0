// The build's dnstap encoder and collector connection are the portable ones
// (VELLOMIR_TAP_IMPLEMENTATION=portable).

#include "tap/portable/PortableTap.h"

namespace tap {

bool EncodeDnstap(const DnstapStream& stream, const DnstapMessage& message,
                  std::vector<std::uint8_t>& out) {
  return portable::EncodeDnstap(stream, message, out);
}

std::unique_ptr<FrameConnection> OpenFrameConnection(const CollectorAddress& where,
                                                     int timeoutMilliseconds, std::string& error) {
  return portable::OpenFrameConnection(where, timeoutMilliseconds, error);
}

}  // namespace tap
