#include "platform/Paths.h"

namespace platform {

// Both systems' executable folder: its path up to the last separator, which it ends with.
std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  const std::size_t separator = path.find_last_of(PathSeparators());
  if (separator == std::string::npos) return {};
  return path.substr(0, separator + 1);
}

}  // namespace platform
