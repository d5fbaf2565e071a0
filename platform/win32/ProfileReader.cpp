#include "platform/ProfileReader.h"

#include <windows.h>

namespace platform {

std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view fallback) {
  const std::string sectionName(section);
  const std::string keyName(key);
  const std::string defaultText(fallback);
  char buffer[kProfileValueLimit + 1] = {};
  const DWORD length =
      ::GetPrivateProfileStringA(sectionName.c_str(), keyName.c_str(), defaultText.c_str(), buffer,
                                 static_cast<DWORD>(sizeof buffer), path.c_str());
  return std::string(buffer, length);
}

}  // namespace platform
