#pragma once
// Whether the system's programs meet over unix sockets, as collectors of a stream listen.

namespace platform {

/// Whether this build connects to a unix socket by its path.
bool UnixSocketsAvailable();

}  // namespace platform
