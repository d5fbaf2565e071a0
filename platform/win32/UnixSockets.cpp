#include "platform/UnixSockets.h"

namespace platform {

// The Windows build has no collector connection over a unix socket.
bool UnixSocketsAvailable() { return false; }

}  // namespace platform
