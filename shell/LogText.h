#pragma once
// Messages as they are written into the activity log.

#include <string>
#include <string_view>

namespace shell {

/// Appends `message` to `out` so that it stays on one line: the bytes 0 to 31, 127 and the
/// backslash become a backslash and their value in three decimal digits ("\013", "\092").
void AppendLogText(std::string& out, std::string_view message);

}  // namespace shell
