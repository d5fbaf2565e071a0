#pragma once
// The calls each backend gives the socket code that platform/ shares, beside the system headers
// and the names its SystemSockets.h brings in. Only platform/ includes this.

#include "SystemSockets.h"
#include "platform/Udp.h"

namespace platform {

/// The error a failed socket call throws: its code and the system's text for it.
UdpError SocketError(int code);

}  // namespace platform
