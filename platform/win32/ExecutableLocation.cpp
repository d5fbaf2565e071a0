#include <windows.h>

#include <string>

#include "platform/ServiceBackend.h"
#include "platform/SystemTexts.h"
#include "platform/win32/ModuleFileName.h"

namespace platform {

// The service's command line and its registry record are ANSI text. A character the code page
// lacks would come out as "?" (or a look-alike by best fit), naming a file that is not there.
bool ExecutableLocationUsable(std::string& error) {
  const UINT codePage = ::GetACP();
  // Under a UTF-8 code page every path has its ANSI spelling; the call takes no flags there.
  if (codePage == CP_UTF8) return true;
  // As the file system spells it, in UTF-16.
  const std::wstring path = win32::ModuleFileName<wchar_t>(::GetModuleFileNameW);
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
