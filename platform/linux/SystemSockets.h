#pragma once
// The Linux side of the socket code platform/ shares between the backends: the system headers
// that declare sockets and getaddrinfo, and what differs in their use.

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "platform/Udp.h"

namespace platform {

/// The length type the socket calls take and give for an address.
using SocketAddressLength = socklen_t;

/// The descriptor a UdpSocket handle holds.
inline int NativeSocket(std::intptr_t handle) { return static_cast<int>(handle); }

/// The error code of the socket call that failed last on this thread.
inline int LastSocketError() { return errno; }

/// Whether a call on a non-blocking socket failed only because it would have had to wait. Linux
/// gives EAGAIN, which is also its EWOULDBLOCK.
static_assert(EAGAIN == EWOULDBLOCK);
inline bool WouldBlock(int code) { return code == EAGAIN; }

/// The code a socket call gives for an address of a family the socket cannot reach, and the
/// socket call for a family the system does not have.
constexpr int kFamilyNotSupportedError = EAFNOSUPPORT;

/// The code a bind gives when another socket holds the address.
constexpr int kAddressInUseError = EADDRINUSE;

/// Ends a UDP socket's connection before it is connected anew, or after a connect failed.
/// Linux keeps the local address of the first connection through later ones, which a peer
/// behind another route could not answer; dissolved, the socket takes the new route's address,
/// and a new port unless it was bound to one.
inline void DissolveConnection(int socket) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  // A failure leaves the old connection, which the connect that follows replaces anyway.
  (void)::connect(socket, &unspecified, sizeof unspecified);
}

/// Readies the system's resolver for getaddrinfo; Linux needs nothing, so always true.
inline bool ResolverReady() { return true; }

/// One socket of a wait over several (PollSockets), and the events it waits for: to read (or
/// take a connection) and to send.
using PollEntry = pollfd;
constexpr short kPollRead = POLLIN;
constexpr short kPollWrite = POLLOUT;

}  // namespace platform
