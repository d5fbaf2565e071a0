/*
 * Reads the setting by its prefix, which picks one of two branches, and fills a target that starts
 * out empty. Each refusal puts its reason in `why` before it returns nothing; a success leaves
 * `why` as it was. The TCP branch leaves the parsing to ReadListenEndpoint.
 */
#include "shell/DnstapSocketText.h"

#include "platform/AsciiText.h"
#include "platform/UnixSockets.h"
#include "shell/ListenEndpointText.h"

namespace shell {
namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<DnstapTarget> ReadDnstapSocket(std::string_view text, std::string& why) {
  DnstapTarget target;
  if (StartsWithIgnoringCase(text, "unix:")) {
    if (!platform::UnixSocketsAvailable()) {
      why = "unix sockets are not available on this system; use tcp:ADDRESS:PORT";
      return std::nullopt;
    }
    target.unixSocket = true;
    target.path = text.substr(5);
    if (target.path.empty() || target.path.front() != '/') {
      why = "a unix socket is named by its absolute path";
      return std::nullopt;
    }
    // A path of 107 bytes passes and one of 108 does not. A zero byte is refused too, since a C
    // string would end there and name another path.
    if (target.path.size() > kLongestUnixSocketPath ||
        target.path.find('\0') != std::string::npos) {
      why = "the path is longer than a unix socket's may be";
      return std::nullopt;
    }
    return target;
  }
  if (StartsWithIgnoringCase(text, "tcp:")) {
    const std::optional<platform::Endpoint> endpoint = ReadListenEndpoint(text.substr(4));
    if (!endpoint || endpoint->address.IsUnspecified()) {
      why = "tcp: takes ADDRESS:PORT, a dotted or bracketed IPv6 address and a port";
      return std::nullopt;
    }
    target.endpoint = *endpoint;
    return target;
  }
  why = "it names unix:PATH or tcp:ADDRESS:PORT";
  return std::nullopt;
}

}  // namespace shell
