#pragma once
// The Windows side of the socket code platform/ shares between the backends: the Windows
// Sockets headers that declare sockets and getaddrinfo, and what differs in their use.

// winsock2.h first: ws2tcpip.h builds on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstdint>

#include "platform/Udp.h"
#include "platform/win32/Winsock.h"

namespace platform {

/// The length type the socket calls take and give for an address.
using SocketAddressLength = int;

/// The socket a UdpSocket handle holds.
inline SOCKET NativeSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

/// Starts Windows Sockets, which getaddrinfo needs first; false when the system cannot.
inline bool ResolverReady() {
  try {
    win32::EnsureWinsock();
  } catch (const UdpError&) {
    return false;
  }
  return true;
}

}  // namespace platform
