#pragma once
// An address and port to listen on, as a setting writes them.

#include <optional>
#include <string_view>

#include "platform/IpAddress.h"

namespace shell {

/// The endpoint `text` writes as ADDRESS:PORT: a dotted IPv4 address, LOCALHOST or an IPv6
/// address in brackets (with a zone where the system has one), then ':' and a port of 1 to
/// 65535, blanks around it ignored; none for anything else, host names included, since a
/// listening address is the machine's own.
std::optional<platform::Endpoint> ReadListenEndpoint(std::string_view text);

}  // namespace shell
