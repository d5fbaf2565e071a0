#include "shell/LogText.h"

namespace shell {

void AppendLogText(std::string& out, std::string_view message) {
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + byte / 100));
      out.push_back(static_cast<char>('0' + byte / 10 % 10));
      out.push_back(static_cast<char>('0' + byte % 10));
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace shell
