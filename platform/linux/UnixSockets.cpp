#include "platform/UnixSockets.h"

namespace platform {

bool UnixSocketsAvailable() { return true; }

}  // namespace platform
