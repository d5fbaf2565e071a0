#include "platform/linux/MachineRoot.h"

#include <cstdlib>

namespace platform::linuxos {

std::string MachineRoot() {
  // Read on every call so a test or a tool can move the machine under a scratch folder.
  const char* root = std::getenv("VELLOMIR_ROOT");
  return root != nullptr ? std::string(root) : std::string();
}

}  // namespace platform::linuxos
