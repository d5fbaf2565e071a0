#include "platform/Paths.h"

#include <windows.h>

#include "platform/win32/ModuleFileName.h"

namespace platform {

bool IsAbsoluteSettingsPath(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

std::string ExecutablePath() { return win32::ModuleFileName<char>(::GetModuleFileNameA); }

std::string_view PathSeparators() { return "\\/"; }

}  // namespace platform
