// The Linux build's registry value files, as anyone with write access to the registry folder may
// leave them: one to three files for the value RootPath under the product's key (any type
// suffix, any spelling of the name, any bytes), read back by the registry and by the service's
// own reading of its root folder, then written over; and a key path from the input, opened,
// created and deleted, which must never reach outside the registry folder.

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/Registry.h"
#include "shell/RelaySettings.h"

namespace {

namespace fs = std::filesystem;
using platform::RegistryType;

struct Suffix {
  std::string_view text;
  RegistryType type;
};
constexpr std::array<Suffix, 9> kSuffixes{{
    {"REG_SZ", RegistryType::Sz},
    {"REG_EXPAND_SZ", RegistryType::ExpandSz},
    {"REG_MULTI_SZ", RegistryType::MultiSz},
    {"REG_DWORD", RegistryType::Dword},
    {"REG_QWORD", RegistryType::Qword},
    {"REG_BINARY", RegistryType::Binary},
    {"reg_sz", RegistryType::Other},
    {"REG_NONE", RegistryType::Other},
    {"", RegistryType::Other},
}};
// Spellings of the value's name; the last is another value whose name merely starts alike.
constexpr std::array<std::string_view, 4> kSpellings{"RootPath", "ROOTPATH", "rootpath",
                                                     "RootPath.old"};

bool IsText(RegistryType type) {
  return type == RegistryType::Sz || type == RegistryType::ExpandSz;
}

std::string UpToZero(std::string_view bytes) {
  return std::string(bytes.substr(0, std::min(bytes.find('\0'), bytes.size())));
}

std::string WithoutQuotes(std::string text) {
  std::erase(text, '"');
  return text;
}

// The names of the entries of `folder`.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Machine {
  Machine() {
    // The machine: a scratch root with a neighbour that nothing may touch.
    ::setenv("VELLOMIR_ROOT", root.c_str(), 1);
    fs::create_directories(neighbour);
  }
  fuzzsupport::ScratchFolder scratch;
  const std::string root = scratch / "root";
  const std::string neighbour = scratch / "neighbour";
  const fs::path localMachine = fs::path(root) / "etc/registry/HKEY_LOCAL_MACHINE";
  const fs::path product = localMachine / "Software/Kestrune/Vellomir";
};

void CheckNothingOutside(const Machine& m) {
  FUZZ_CHECK(Entries(m.scratch.Path()) == (std::vector<std::string>{"neighbour", "root"}));
  FUZZ_CHECK(Entries(m.neighbour).empty());
  FUZZ_CHECK(Entries(m.root) == std::vector<std::string>{"etc"});
  FUZZ_CHECK(Entries(fs::path(m.root) / "etc") == std::vector<std::string>{"registry"});
  FUZZ_CHECK(Entries(fs::path(m.root) / "etc/registry") ==
             std::vector<std::string>{"HKEY_LOCAL_MACHINE"});
}

// Writes one to three value files of the product's key, named and filled from the input; returns
// them by file name (a later one of the same name replaces an earlier one).
std::map<std::string, std::string> PlantValueFiles(fuzzsupport::InputReader& in, const Machine& m) {
  std::map<std::string, std::string> files;
  for (std::size_t count = in.Below(3) + 1; count > 0; --count) {
    const Suffix& suffix = kSuffixes[in.Below(kSuffixes.size())];
    std::string name(kSpellings[in.Below(kSpellings.size())]);
    name += '.';
    name += suffix.text;
    const auto bytes = in.SizedBytes(4096);
    const std::string content(bytes.begin(), bytes.end());
    std::ofstream(m.product / name, std::ios::binary | std::ios::trunc) << content;
    files[name] = content;
  }
  return files;
}

// What reads back as RootPath: the type and data of the first of the files named RootPath in
// any case, in byte order; no type when there is none.
struct ReadBack {
  std::optional<RegistryType> type;
  std::string data;
};
ReadBack ExpectedRootPath(const std::map<std::string, std::string>& files) {
  ReadBack expected;
  for (const auto& [name, content] : files) {
    if (name.starts_with("RootPath.old")) continue;
    const std::string_view suffix = std::string_view(name).substr(name.find('.') + 1);
    expected.type = RegistryType::Other;
    for (const Suffix& known : kSuffixes) {
      if (known.text == suffix) expected.type = known.type;
    }
    expected.data = IsText(*expected.type) ? UpToZero(content) : content;
    break;
  }
  return expected;
}

// The value reads back as expected in either spelling, and the service's root path from it.
void CheckReadBack(platform::RegistryKey& key, const ReadBack& expected) {
  for (std::string_view spelling : {"RootPath", "ROOTPATH"}) {
    const std::optional<platform::RegistryValue> value = key.ReadValue(spelling);
    FUZZ_CHECK(value.has_value() == expected.type.has_value());
    if (value) FUZZ_CHECK(value->type == *expected.type && value->data == expected.data);
  }
  shell::RelaySettings settings;
  settings.RootPath = "stale";
  shell::ReadRootPath(settings);
  FUZZ_CHECK(settings.RootPath ==
             (expected.type && IsText(*expected.type) ? WithoutQuotes(expected.data) : ""));
}

// Written over with text from the input: one text value of that name is left, whatever was
// there.
void CheckWrittenOver(fuzzsupport::InputReader& in, platform::RegistryKey& key, const Machine& m) {
  const auto text = in.SizedBytes(4096);
  const std::string_view written(reinterpret_cast<const char*>(text.data()), text.size());
  FUZZ_CHECK(key.WriteText("RootPath", written));
  const std::optional<platform::RegistryValue> value = key.ReadValue("rootpath");
  FUZZ_CHECK(value && value->type == RegistryType::Sz && value->data == UpToZero(written));
  std::size_t left = 0;
  for (const std::string& entry : Entries(m.product)) {
    FUZZ_CHECK(!entry.starts_with("~pending"));
    if (!entry.starts_with("RootPath.old") && entry.find('.') != std::string::npos) ++left;
  }
  FUZZ_CHECK(left == 1);
}

// A key path from the input: whatever it is opened, created or deleted as, the registry folder
// keeps it.
void CheckKeyPathStaysInside(fuzzsupport::InputReader& in, const Machine& m) {
  const auto pathBytes = in.SizedBytes(64);
  const std::string_view path(reinterpret_cast<const char*>(pathBytes.data()), pathBytes.size());
  const bool create = in.Flag();
  const auto opened = platform::OpenLocalMachineKey(path, create);
  if (opened) opened->SubkeyNames();
  CheckNothingOutside(m);
  if (in.Flag()) {
    platform::DeleteLocalMachineTree(path);
    CheckNothingOutside(m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Machine m;
  fuzzsupport::InputReader in(data, size);
  std::error_code ignored;
  fs::remove_all(m.localMachine, ignored);
  FUZZ_CHECK(platform::OpenLocalMachineKey(shell::kProductKey, true) != nullptr);

  const ReadBack expected = ExpectedRootPath(PlantValueFiles(in, m));
  const auto key = platform::OpenLocalMachineKey(shell::kProductKey, false);
  FUZZ_CHECK(key != nullptr);
  CheckReadBack(*key, expected);
  CheckWrittenOver(in, *key, m);
  CheckKeyPathStaysInside(in, m);
  return 0;
}
