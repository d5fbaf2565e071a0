#include "shell/ListenEndpointText.h"

#include "platform/Udp.h"
#include "shell/UpstreamList.h"

namespace shell {

std::optional<platform::Endpoint> ReadListenEndpoint(std::string_view text) {
  // One entry of an upstream list with its own port reads exactly as this does, but for names.
  const std::optional<std::vector<relay::HostEndpoint>> list = ReadUpstreamList(text, 0);
  if (!list || list->size() != 1) return std::nullopt;
  const std::optional<platform::IpAddress> address = platform::ParseLiteralHost(list->front().host);
  if (!address) return std::nullopt;
  return platform::Endpoint{*address, static_cast<std::uint16_t>(list->front().port)};
}

}  // namespace shell
