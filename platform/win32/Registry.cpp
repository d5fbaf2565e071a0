#include "platform/Registry.h"

#include <windows.h>

#include <utility>

namespace platform {
namespace {

// The registry refuses subkey paths that start with a separator; the interface allows one.
std::string SubkeyPath(std::string_view path) {
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  return std::string(path);
}

RegistryType TypeOf(DWORD type) {
  switch (type) {
    case REG_SZ:
      return RegistryType::Sz;
    case REG_EXPAND_SZ:
      return RegistryType::ExpandSz;
    case REG_MULTI_SZ:
      return RegistryType::MultiSz;
    case REG_DWORD:
      return RegistryType::Dword;
    case REG_QWORD:
      return RegistryType::Qword;
    case REG_BINARY:
      return RegistryType::Binary;
    default:
      return RegistryType::Other;
  }
}

// A value may change size between the size query and the read; a few rounds settle it.
constexpr int kReadAttempts = 4;

class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(HKEY key) : key_(key) {}
  ~Win32RegistryKey() override { ::RegCloseKey(key_); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  std::optional<RegistryValue> ReadValue(std::string_view name) override {
    const std::string valueName(name);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      DWORD type = 0;
      DWORD size = 0;
      if (::RegQueryValueExA(key_, valueName.c_str(), nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS) {
        return std::nullopt;
      }
      std::string data(size, '\0');
      LONG result = ::RegQueryValueExA(key_, valueName.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(data.data()), &size);
      if (result == ERROR_MORE_DATA) continue;
      if (result != ERROR_SUCCESS) return std::nullopt;
      data.resize(size);
      RegistryValue value;
      value.type = TypeOf(type);
      // Text is taken literally up to its first zero: no %VARIABLE% expansion.
      if (value.type == RegistryType::Sz || value.type == RegistryType::ExpandSz) {
        const std::size_t zero = data.find('\0');
        if (zero != std::string::npos) data.resize(zero);
      }
      value.data = std::move(data);
      return value;
    }
    return std::nullopt;
  }

  bool WriteText(std::string_view name, std::string_view text) override {
    const std::string valueName(name);
    const std::string bytes(text);
    return ::RegSetValueExA(key_, valueName.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(bytes.c_str()),
                            static_cast<DWORD>(bytes.size() + 1)) == ERROR_SUCCESS;
  }

  std::vector<std::string> SubkeyNames() override {
    DWORD count = 0;
    DWORD longest = 0;
    if (::RegQueryInfoKeyA(key_, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return {};
    }
    std::vector<std::string> names;
    std::string buffer(longest + 1, '\0');
    for (DWORD index = 0; index < count; ++index) {
      DWORD length = static_cast<DWORD>(buffer.size());
      const LONG result =
          ::RegEnumKeyExA(key_, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (result == ERROR_NO_MORE_ITEMS) break;
      if (result != ERROR_SUCCESS) return {};
      names.emplace_back(buffer.data(), length);
    }
    return names;
  }

 private:
  HKEY key_;
};

}  // namespace

std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path, bool create) {
  const std::string subkey = SubkeyPath(path);
  HKEY key = nullptr;
  LONG result;
  if (create) {
    result = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  } else {
    result = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_ALL_ACCESS, &key);
  }
  if (result != ERROR_SUCCESS) return nullptr;
  return std::make_unique<Win32RegistryKey>(key);
}

bool DeleteLocalMachineTree(std::string_view path) {
  const std::string subkey = SubkeyPath(path);
  // The whole of HKEY_LOCAL_MACHINE is never a key to delete.
  if (subkey.empty()) return false;
  const LONG tree = ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, subkey.c_str());
  if (tree == ERROR_FILE_NOT_FOUND) return true;
  if (tree != ERROR_SUCCESS) return false;
  // RegDeleteTree empties the key; the key itself may stay behind on older systems.
  const LONG key = ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, subkey.c_str());
  return key == ERROR_SUCCESS || key == ERROR_FILE_NOT_FOUND;
}

}  // namespace platform
