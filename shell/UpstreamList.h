#pragma once
// The upstreams a miss may go to, as the settings name them: a list in order of preference.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/io/UdpSender.h"

namespace shell {

/// The upstreams `text` names, in its order, or none when it names none correctly.
///
/// Entries are separated by ',', with spaces and tabs around each ignored. Each is a host text
/// (a dotted IPv4 address; an IPv6 address, bare or in brackets, with or without a zone;
/// LOCALHOST; or a host name, see platform::IsHostName), optionally followed by ":PORT": PORT
/// is decimal, 1 to 65535, and overrides `defaultPort` for that entry. Only an IPv6 address in
/// brackets takes a port ("[2001:db8::53]:53"); a bare one is all address. An entry keeps its
/// host text as written, brackets included, without its port and the blanks around it; a blank
/// between host and port ("dns.example :53") makes the entry unreadable.
///
/// None for: no entry, an empty entry, more than relay::kMaxUpstreams entries, a port that is
/// not a number of that range, an entry that reads as no host text, an entry without a port
/// of its own while `defaultPort` is 0, and an entry that names the same upstream as an earlier
/// one: the same port (its low 16 bits) and the same address however written (LOCALHOST is
/// 127.0.0.1, an IPv4-mapped address its IPv4 address), or the same host name in any letter
/// case, with or without a final dot. `defaultPort` itself is taken as it is.
std::optional<std::vector<relay::HostEndpoint>> ReadUpstreamList(std::string_view text,
                                                                 std::int32_t defaultPort);

/// The list as the banner writes it: each entry as platform::HostAndPortText, joined by ", ".
std::string UpstreamListText(const std::vector<relay::HostEndpoint>& list);

}  // namespace shell
