#include "platform/ProfileReader.h"

#include <windows.h>

#include <utility>

namespace platform {

ProfileValue ReadProfileString(const std::string& path, std::string_view section,
                               std::string_view key, std::string_view fallback) {
  const std::string sectionName(section);
  const std::string keyName(key);
  const std::string defaultText(fallback);
  // Two bytes past the limit: a value of the limit's length fits with the closing quote the
  // reader copies before it drops the pair, and a longer one shows as one byte past the limit
  // (the reader cuts what does not fit, and says so only by filling the buffer).
  std::string buffer(kProfileValueLimit + 2, '\0');
  const DWORD length =
      ::GetPrivateProfileStringA(sectionName.c_str(), keyName.c_str(), defaultText.c_str(),
                                 buffer.data(), static_cast<DWORD>(buffer.size()), path.c_str());
  buffer.resize(length);
  if (buffer.size() <= kProfileValueLimit) return {std::move(buffer), false};
  buffer.resize(kProfileValueLimit);
  return {std::move(buffer), true};
}

}  // namespace platform
