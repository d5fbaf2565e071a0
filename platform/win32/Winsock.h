#pragma once
// Windows Sockets start-up, done once per process.

namespace platform::win32 {

/// Starts Windows Sockets 2.2 on the first call; later calls do nothing. Throws UdpError when
/// the system cannot start it.
void EnsureWinsock();

}  // namespace platform::win32
