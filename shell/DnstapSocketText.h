#pragma once
// Where the dnstap stream goes, as the DnstapSocket setting writes it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/IpAddress.h"

namespace shell {

/// A collector's address: a unix socket's path, or a TCP endpoint.
struct DnstapTarget {
  bool unixSocket = false;
  std::string path;             ///< for a unix socket
  platform::Endpoint endpoint;  ///< for TCP
};

/// The longest unix socket path the systems take (sun_path less its terminating zero).
inline constexpr std::size_t kLongestUnixSocketPath = 107;

/// The target `text` names: "unix:PATH" (an absolute path, where the system has unix sockets)
/// or "tcp:ADDRESS:PORT" (a dotted IPv4 address, LOCALHOST or an IPv6 address in brackets, and
/// a port of 1 to 65535), the prefix in any letter case; none, with the reason in `why`, for
/// anything else.
std::optional<DnstapTarget> ReadDnstapSocket(std::string_view text, std::string& why);

}  // namespace shell
