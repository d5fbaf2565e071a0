#pragma once
// The system's own texts for Windows error numbers.

#include <string>

namespace platform::win32 {

/// The system's message for error `code` (GetLastError or WSAGetLastError), without the line
/// break it ends with; "Fehler <code>" when the system has no text for it.
std::string SystemErrorText(unsigned long code);

}  // namespace platform::win32
