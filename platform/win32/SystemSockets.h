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

/// Ends a UDP socket's connection before it is connected anew, or after a connect failed.
/// Connecting a datagram socket again replaces its peer, but not across families: a dual-stack
/// socket connected to an IPv4 peer refuses an IPv6 one (WSAEOPNOTSUPP under wine), and kept
/// its old peer. Windows documents a connect to the all-zero address as ending the connection;
/// wine, which passes the socket calls on to Linux, needs the unspecified family as Linux does,
/// which Windows does not document. Every call's failure is left alone: the connect that follows
/// tells. (An IPv4 socket, made only where the system has no IPv6, refuses both and needs
/// neither: its peer is replaced within the family.)
inline void DissolveConnection(SOCKET socket) {
  sockaddr_in6 noIpv6Peer{};
  noIpv6Peer.sin6_family = AF_INET6;
  (void)::connect(socket, reinterpret_cast<const sockaddr*>(&noIpv6Peer), sizeof noIpv6Peer);
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  (void)::connect(socket, &unspecified, sizeof unspecified);
}

/// Starts Windows Sockets, which getaddrinfo needs first; false when the system cannot.
inline bool ResolverReady() {
  try {
    win32::EnsureWinsock();
  } catch (const UdpError&) {
    return false;
  }
  return true;
}

/// One socket of a wait over several (PollSockets), and the events it waits for: to read (or
/// take a connection) and to send.
using PollEntry = WSAPOLLFD;
constexpr short kPollRead = POLLRDNORM;
constexpr short kPollWrite = POLLWRNORM;

}  // namespace platform
