#pragma once
// The system's name services: a host name looked up with getaddrinfo, an interface's name
// turned into the index an IPv6 zone is.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/IpAddress.h"

namespace platform {

/// Asks the system's resolver for `name` and returns its first IPv4 address; for a name with no
/// IPv4 address, its first IPv6 address where the system has IPv6 configured (AI_ADDRCONFIG);
/// else none.
std::optional<IpAddress> LookUpHost(std::string_view name);

/// The index of the network interface called `name`, or none where there is no such
/// interface (or the system cannot tell).
std::optional<std::uint32_t> InterfaceIndex(std::string_view name);

}  // namespace platform
