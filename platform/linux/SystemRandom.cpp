#include "platform/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/SystemTexts.h"

namespace platform {

void FillFromSystemRandom(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  // getrandom returns at most 32 MiB per call and may be interrupted before the pool is ready.
  for (int attempt = 0; filled < bytes.size() && attempt < 64; ++attempt) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(texts::RandomUnavailable(std::strerror(errno)));
    filled += static_cast<std::size_t>(got);
  }
  if (filled < bytes.size()) throw std::runtime_error(std::string(texts::kRandomUnavailable));
}

}  // namespace platform
