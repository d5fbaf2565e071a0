// The dnstap stream where this build has no implementation of it: nothing is encoded and no
// collector is reached, so that the writer counts every message as dropped and says why.

#include "tap/DnstapMessage.h"
#include "tap/FrameConnection.h"

namespace tap {

bool EncodeDnstap(const DnstapStream& /*stream*/, const DnstapMessage& /*message*/,
                  std::vector<std::uint8_t>& out) {
  out.clear();
  return false;
}

std::unique_ptr<FrameConnection> OpenFrameConnection(const CollectorAddress& /*where*/,
                                                     int /*timeoutMilliseconds*/,
                                                     std::string& error) {
  error = "this build has no dnstap";
  return nullptr;
}

}  // namespace tap
