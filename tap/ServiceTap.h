#pragma once
// The service's dnstap stream, made from its settings.

#include <memory>

#include "relay/base/LogSink.h"
#include "relay/forward/MessageTap.h"
#include "shell/RelaySettings.h"

namespace tap {

/// The writer that `settings` ask for (DnstapSocket, which must read, and the other Dnstap
/// keys), logging to `log`; nullptr when DnstapSocket is empty.
std::unique_ptr<relay::MessageTap> MakeServiceTap(const shell::RelaySettings& settings,
                                                  relay::LogSink& log);

}  // namespace tap
