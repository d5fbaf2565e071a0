/*
 * Turns the service's settings into a dnstap writer handed back as a message tap. The socket
 * setting decides the outcome: empty gives no tap, unreadable text throws, and anything else is
 * parsed into the collector's address. The remaining settings are then copied into one settings
 * object, which is moved into the writer.
 */
#include "tap/ServiceTap.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Udp.h"
#include "shell/DnstapSocketText.h"
#include "shell/RelayService.h"
#include "tap/DnstapWriter.h"

namespace tap {

std::unique_ptr<relay::MessageTap> MakeServiceTap(const shell::RelaySettings& settings,
                                                  relay::LogSink& log) {
  if (settings.DnstapSocket.empty()) return nullptr;
  std::string why;
  const std::optional<shell::DnstapTarget> target =
      shell::ReadDnstapSocket(settings.DnstapSocket, why);
  // Text that is present but unreadable stops the caller with the parser's reason, so a typing
  // mistake is not taken for dnstap being off.
  if (!target) throw std::invalid_argument("DnstapSocket does not read: " + why);
  DnstapWriterSettings writer;
  writer.collector.kind =
      target->unixSocket ? CollectorAddress::Kind::kUnix : CollectorAddress::Kind::kTcp;
  writer.collector.path = target->path;
  writer.collector.endpoint = target->endpoint;
  writer.collectorText = settings.DnstapSocket;
  writer.stream = {settings.DnstapIdentity, settings.DnstapVersion};
  writer.queueBytes = static_cast<std::size_t>(settings.DnstapQueueBytes);
  // The listener's own address where ListenIP writes one; every local address otherwise.
  const std::optional<platform::IpAddress> listenAddress =
      platform::ParseLiteralHost(settings.ListenIP);
  writer.listener.address = listenAddress.value_or(platform::IpAddress{});
  // A ListenPort of 0 counts as unset and gives way to the designed port.
  writer.listener.port = static_cast<std::uint16_t>(
      settings.ListenPort != 0 ? settings.ListenPort : shell::kDesignedListenPort);
  return std::make_unique<DnstapWriter>(std::move(writer), log);
}

}  // namespace tap
