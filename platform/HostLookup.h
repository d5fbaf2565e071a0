#pragma once
// The one piece of host resolution that differs between the systems.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

/// Asks the system's resolver for `name` and gives its first IPv4 address, or none.
std::optional<std::uint32_t> LookUpHostIpv4(std::string_view name);

}  // namespace platform
