#pragma once
// The calls each backend gives the socket code that platform/ shares, beside the system headers
// and the names its SystemSockets.h brings in. Only platform/ includes this.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "SystemSockets.h"
#include "platform/Udp.h"

namespace platform {

/// The handle of a socket object that holds no system socket: never opened, or moved from.
inline constexpr std::intptr_t kNoSocket = -1;

/// Closes the system's socket that `handle` holds; nothing for kNoSocket.
void CloseSocket(std::intptr_t handle);

/// The error a failed socket call throws: its code and the system's text for it.
UdpError SocketError(int code);

/// Waits up to `timeout` (negative: without end) until one of `polls` (entries of the system's
/// poll call, PollEntry, waiting for kPollRead and kPollWrite) is ready, and returns how many
/// are; 0 after the time-out or when a signal interrupted the wait. An empty set just lets the
/// time pass. Throws UdpError when the wait fails.
std::size_t PollSockets(std::span<PollEntry> polls, std::chrono::milliseconds timeout);

}  // namespace platform
