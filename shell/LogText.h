#pragma once
// Messages as they are written into the activity log.

#include <string>
#include <string_view>

namespace shell {

/// Appends `message` to `out` so that it stays on one line: the bytes 0 to 31 and 127 become a
/// backslash and their value in three decimal digits ("\013", "\127"). Every other byte, the
/// backslash included, is written as itself. A query name comes in presentation form
/// (relay/wire/PresentationName.h), which holds none of these bytes and escapes its own
/// backslashes, so it passes unchanged and is never escaped twice; the banner's settings text
/// (UTF-8 host names included) is kept as the settings file holds it, on its own line.
void AppendLogText(std::string& out, std::string_view message);

}  // namespace shell
