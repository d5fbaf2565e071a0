#pragma once
// What differs between the platforms' file paths.

#include <string>
#include <string_view>

namespace platform {

/// Whether a settings path is used as it stands, not put behind the root folder.
bool IsAbsoluteSettingsPath(std::string_view path);

/// The characters that end a folder's name in a path: '/' on Linux, '\\' or '/' on Windows.
std::string_view PathSeparators();

/// The folder that holds the running executable, ending with the path separator.
std::string ExecutableFolder();

/// The full path of the running executable.
std::string ExecutablePath();

}  // namespace platform
