#pragma once
// The Linux side of the socket code platform/ shares between the backends: the system headers
// that declare sockets and getaddrinfo, and what differs in their use.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace platform {

/// The length type the socket calls take and give for an address.
using SocketAddressLength = socklen_t;

/// The descriptor a UdpSocket handle holds.
inline int NativeSocket(std::intptr_t handle) { return static_cast<int>(handle); }

/// Readies the system's resolver for getaddrinfo; Linux needs nothing, so always true.
inline bool ResolverReady() { return true; }

}  // namespace platform
