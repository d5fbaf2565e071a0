#pragma once
// The Windows side of the socket code platform/ shares between the backends: the Windows
// Sockets headers that declare sockets and getaddrinfo, and what differs in their use.

// winsock2.h first: ws2tcpip.h builds on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>  // if_nametoindex
// clang-format on

#include <cstdint>

#include "platform/Udp.h"
#include "platform/win32/Winsock.h"

namespace platform {

/// The length type the socket calls take and give for an address.
using SocketAddressLength = int;

/// The socket a UdpSocket handle holds.
inline SOCKET NativeSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

/// The error code of the socket call that failed last on this thread.
inline int LastSocketError() { return ::WSAGetLastError(); }

/// The code a socket call gives for an address of a family the socket cannot reach, and the
/// socket call for a family the system does not have.
constexpr int kFamilyNotSupportedError = WSAEAFNOSUPPORT;

/// The code a bind gives when another socket holds the address.
constexpr int kAddressInUseError = WSAEADDRINUSE;

/// Ends a UDP socket's connection before it is connected anew, or after a connect failed:
/// nothing to do on Windows, where connecting a datagram socket again simply replaces its peer.
inline void DissolveConnection(SOCKET) {}

/// The error a failed socket call throws: its code and the system's text for it.
UdpError SocketError(int code);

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
