// Runs a fuzz target over stored inputs, without libFuzzer: every file of each folder given
// (in name order) and every file given by itself; a folder after "--optional" may be missing
// (a target's regressions, before its first crash). A failed check aborts, and the name of the
// input that caused it is on stderr.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

namespace fs = std::filesystem;

// Kept for the abort handler, which may only write what is already there.
char currentInput[4096];

void TellInputAndDie(int signal) {
  const char prefix[] = "replay: the input that failed: ";
  [[maybe_unused]] ssize_t ignored = ::write(2, prefix, sizeof prefix - 1);
  ignored = ::write(2, currentInput, std::strlen(currentInput));
  ignored = ::write(2, "\n", 1);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

bool Run(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::snprintf(currentInput, sizeof currentInput, "%s", file.c_str());
  // A buffer of exactly the input's size, so that the sanitizers see a read past its end.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, TellInputAndDie);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--optional] FOLDER-OR-FILE...\n", argv[0]);
    return 2;
  }
  std::size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    const bool optional = std::strcmp(argv[i], "--optional") == 0 && i + 1 < argc;
    if (optional) ++i;
    const fs::path given = argv[i];
    std::error_code ec;
    if (optional && !fs::exists(given, ec)) continue;
    if (fs::is_directory(given, ec)) {
      std::vector<fs::path> files;
      for (const fs::directory_entry& entry : fs::directory_iterator(given, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "replay: cannot list %s\n", given.c_str());
        return 2;
      }
      std::sort(files.begin(), files.end());
      for (const fs::path& file : files) {
        if (!Run(file)) return 2;
        ++ran;
      }
    } else if (fs::is_regular_file(given, ec)) {
      if (!Run(given)) return 2;
      ++ran;
    } else {
      std::fprintf(stderr, "replay: no such folder or file: %s\n", given.c_str());
      return 2;
    }
  }
  std::printf("replay: ran %zu inputs\n", ran);
  return 0;
}
