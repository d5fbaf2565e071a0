#include "platform/HostName.h"

#include <unistd.h>

#include <array>

namespace platform {

std::string MachineHostName() {
  std::array<char, 256> name{};
  // A name cut short may lack its terminating zero: the last byte is kept zero.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

}  // namespace platform
