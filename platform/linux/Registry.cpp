#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/AsciiText.h"
#include "platform/linux/MachineRoot.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A key is a folder; a value is the file NAME.TYPE inside its key's folder.
struct TypeSuffix {
  std::string_view suffix;
  RegistryType type;
};

constexpr std::array<TypeSuffix, 6> kTypeSuffixes{{
    {"REG_SZ", RegistryType::Sz},
    {"REG_EXPAND_SZ", RegistryType::ExpandSz},
    {"REG_MULTI_SZ", RegistryType::MultiSz},
    {"REG_DWORD", RegistryType::Dword},
    {"REG_QWORD", RegistryType::Qword},
    {"REG_BINARY", RegistryType::Binary},
}};

bool SameName(std::string_view a, std::string_view b) { return EqualsIgnoringAsciiCase(a, b); }

bool LessName(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

// Anything that could step out of the registry folder or name a different file is refused.
bool IsSafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

RegistryType TypeOfSuffix(std::string_view suffix) {
  for (const TypeSuffix& known : kTypeSuffixes) {
    if (known.suffix == suffix) return known.type;
  }
  return RegistryType::Other;
}

fs::path LocalMachineFolder() {
  return fs::path(linuxos::MachineRoot() + "/etc/registry/HKEY_LOCAL_MACHINE");
}

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The backslash-separated components of a key path; none when one of them is unsafe.
std::optional<std::vector<std::string>> SplitKeyPath(std::string_view path) {
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  while (true) {
    const std::size_t cut = path.find('\\');
    const std::string_view part = path.substr(0, cut);
    if (!IsSafeName(part)) return std::nullopt;
    parts.emplace_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

enum class Lookup { Found, Missing, Failed };

// The entry of `folder` whose name matches `name` case-insensitively and that passes `wanted`;
// an entry spelt exactly like `name` is preferred so lookups stay stable.
template <typename Wanted>
Lookup FindEntry(const fs::path& folder, std::string_view name, Wanted wanted, fs::path& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Lookup::Missing : Lookup::Failed;
  std::optional<std::string> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!wanted(*it, entry)) continue;
    if (entry == name) {
      best = entry;
      break;
    }
    if (!best || entry < *best) best = entry;
  }
  if (ec) return Lookup::Failed;
  if (!best) return Lookup::Missing;
  found = folder / *best;
  return Lookup::Found;
}

Lookup FindSubkey(const fs::path& folder, std::string_view name, fs::path& found) {
  return FindEntry(
      folder, name,
      [name](const fs::directory_entry& entry, const std::string& entryName) {
        std::error_code ec;
        return SameName(entryName, name) && entry.is_directory(ec);
      },
      found);
}

// The folder of the key at `parts`, creating missing steps when asked.
Lookup ResolveKey(const std::vector<std::string>& parts, bool create, fs::path& folder) {
  folder = LocalMachineFolder();
  if (create) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Lookup::Failed;
  }
  if (!IsDirectory(folder)) return Lookup::Missing;
  for (const std::string& part : parts) {
    fs::path next;
    Lookup step = FindSubkey(folder, part, next);
    if (step == Lookup::Missing && create) {
      next = folder / part;
      if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return Lookup::Failed;
      // Another writer may have created the key under another spelling meanwhile.
      step = FindSubkey(folder, part, next);
    }
    if (step != Lookup::Found) return step;
    folder = std::move(next);
  }
  return Lookup::Found;
}

// A value file splits at its last dot; files without one (such as pending writes) are no value.
struct ValueFile {
  std::string name;
  std::string suffix;
};

std::optional<ValueFile> SplitValueFile(const std::string& fileName) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ValueFile{fileName.substr(0, dot), fileName.substr(dot + 1)};
}

// The files of `folder` holding a value called `name`, whatever their type.
std::vector<std::string> ValueFilesOf(const fs::path& folder, std::string_view name) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const std::optional<ValueFile> value = SplitValueFile(entry);
    std::error_code typeError;
    if (value && SameName(value->name, name) && it->is_regular_file(typeError)) {
      files.push_back(entry);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

class PosixRegistryKey final : public RegistryKey {
 public:
  explicit PosixRegistryKey(fs::path folder) : folder_(std::move(folder)) {}

  std::optional<RegistryValue> ReadValue(std::string_view name) override {
    if (!IsSafeName(name)) return std::nullopt;
    const std::vector<std::string> files = ValueFilesOf(folder_, name);
    if (files.empty()) return std::nullopt;
    std::ifstream in(folder_ / files.front(), std::ios::binary);
    if (!in) return std::nullopt;
    RegistryValue value;
    value.type = TypeOfSuffix(SplitValueFile(files.front())->suffix);
    // In chunks: GCC 12 takes the stream-buffer iterators' inlined reads for null dereferences.
    std::array<char, 4096> chunk{};
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0)
      value.data.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (value.type == RegistryType::Sz || value.type == RegistryType::ExpandSz) {
      const std::size_t zero = value.data.find('\0');
      if (zero != std::string::npos) value.data.resize(zero);
    }
    return value;
  }

  bool WriteText(std::string_view name, std::string_view text) override {
    if (!IsSafeName(name)) return false;
    const std::vector<std::string> existing = ValueFilesOf(folder_, name);
    const std::string spelling =
        existing.empty() ? std::string(name) : SplitValueFile(existing.front())->name;
    const std::string target = spelling + ".REG_SZ";

    // Readers must see the old value or the new one, never a half-written file.
    std::string pending = (folder_ / "~pending-XXXXXX").string();
    const int fd = ::mkostemp(pending.data(), O_CLOEXEC);
    if (fd < 0) return false;
    std::string bytes(text);
    bytes.push_back('\0');
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, bytes);
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(pending.c_str(), (folder_ / target).c_str()) == 0;
    if (!ok) {
      ::unlink(pending.c_str());
      return false;
    }
    // One file per value name: a value of the same name with another type is replaced.
    for (const std::string& file : existing) {
      if (file != target) ::unlink((folder_ / file).c_str());
    }
    return true;
  }

  std::vector<std::string> SubkeyNames() override {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder_, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code typeError;
      if (it->is_directory(typeError)) names.push_back(it->path().filename().string());
    }
    if (ec) return {};
    std::sort(names.begin(), names.end(), LessName);
    return names;
  }

 private:
  fs::path folder_;
};

}  // namespace

std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path, bool create) {
  const std::optional<std::vector<std::string>> parts = SplitKeyPath(path);
  if (!parts) return nullptr;
  fs::path folder;
  if (ResolveKey(*parts, create, folder) != Lookup::Found) return nullptr;
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) return nullptr;
  return std::make_unique<PosixRegistryKey>(std::move(folder));
}

bool DeleteLocalMachineTree(std::string_view path) {
  const std::optional<std::vector<std::string>> parts = SplitKeyPath(path);
  // The whole of HKEY_LOCAL_MACHINE is never a key to delete.
  if (!parts || parts->empty()) return false;
  fs::path folder;
  switch (ResolveKey(*parts, false, folder)) {
    case Lookup::Missing:
      return true;
    case Lookup::Failed:
      return false;
    case Lookup::Found:
      break;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::error_code existsError;
  const bool stays = fs::exists(fs::symlink_status(folder, existsError));
  return !stays && (!existsError || existsError == std::errc::no_such_file_or_directory);
}

}  // namespace platform
