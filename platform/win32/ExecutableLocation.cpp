#include <windows.h>

#include <string>
#include <vector>

#include "platform/ServiceBackend.h"
#include "platform/SystemTexts.h"

namespace platform {
namespace {

// The longest path GetModuleFileNameW can give back.
constexpr std::size_t kLongestExecutablePath = 32768;

// The executable's full path as the file system spells it, in UTF-16; empty when unknown.
std::wstring WideExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  while (buffer.size() <= kLongestExecutablePath) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A full buffer means the path was cut short.
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace

// The service's command line and its registry record are ANSI text. A character the code page
// lacks would come out as "?" (or a look-alike by best fit), naming a file that is not there.
bool ExecutableLocationUsable(std::string& error) {
  const UINT codePage = ::GetACP();
  // Under a UTF-8 code page every path has its ANSI spelling; the call takes no flags there.
  if (codePage == CP_UTF8) return true;
  const std::wstring path = WideExecutablePath();
  if (path.empty()) return true;
  const int wideLength = static_cast<int>(path.size());
  const int length = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, path.data(), wideLength,
                                           nullptr, 0, nullptr, nullptr);
  BOOL usedDefault = FALSE;
  if (length > 0) {
    std::string ansi(static_cast<std::size_t>(length), '\0');
    if (::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, path.data(), wideLength, ansi.data(),
                              length, nullptr, &usedDefault) == length &&
        !usedDefault) {
      return true;
    }
  }
  error = texts::PathOutsideCodePage(codePage);
  return false;
}

}  // namespace platform
