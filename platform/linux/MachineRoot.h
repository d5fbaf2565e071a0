#pragma once
// The folder every machine-wide file of the POSIX backend lives under.

#include <string>

namespace platform::linuxos {

/// The machine prefix from VELLOMIR_ROOT, or the empty text so paths are the system's own.
std::string MachineRoot();

}  // namespace platform::linuxos
