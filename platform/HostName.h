#pragma once
// The machine's own name, as the system gives it.

#include <string>

namespace platform {

/// The machine's host name; empty when the system gives none.
std::string MachineHostName();

}  // namespace platform
