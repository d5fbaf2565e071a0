#include "platform/win32/SystemError.h"

#include <windows.h>

#include "platform/SystemTexts.h"

namespace platform::win32 {

std::string SystemErrorText(unsigned long code) {
  char buffer[1024] = {};
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, length);
  // The system texts end with CR LF (and sometimes a space); callers place them in a line.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = texts::ErrorNumber(code);
  return text;
}

}  // namespace platform::win32
