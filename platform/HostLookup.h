#pragma once
// The system resolver's part of host resolution: a name looked up with getaddrinfo.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

/// Asks the system's resolver for `name` and gives its first IPv4 address, or none.
std::optional<std::uint32_t> LookUpHostIpv4(std::string_view name);

}  // namespace platform
