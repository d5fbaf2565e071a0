#pragma once
// The one clock every deadline and lifetime of the relay is measured on.

#include <chrono>

namespace relay {

/// The relay's monotonic clock.
using RelayClock = std::chrono::steady_clock;

}  // namespace relay
