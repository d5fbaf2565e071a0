#pragma once
// The machine-wide registry, HKEY_LOCAL_MACHINE only: what the shell needs to find its
// root folder and to keep its installation record.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// The stored type of a registry value.
enum class RegistryType { Sz, ExpandSz, MultiSz, Dword, Qword, Binary, Other };

/// A value as read: its type and its data. For Sz and ExpandSz the data is the text up to
/// its first zero byte; for every other type it is the stored bytes unchanged.
struct RegistryValue {
  RegistryType type = RegistryType::Other;
  std::string data;
};

/// An open key with full access (read, write, enter). Closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  /// The value of that name (case-insensitive), or none when it does not exist.
  virtual std::optional<RegistryValue> ReadValue(std::string_view name) = 0;
  /// Writes a plain registry string (Sz, stored with its terminating zero); false on failure.
  virtual bool WriteText(std::string_view name, std::string_view text) = 0;
  /// The names of the key's direct subkeys; empty when it has none or they cannot be listed.
  virtual std::vector<std::string> SubkeyNames() = 0;
};

/// Opens the key at `path` under HKEY_LOCAL_MACHINE ("\Software\Maker\Product", backslash
/// separated, leading backslash optional) for full access; with `create`, missing keys on the
/// way are created. Returns none when the key is missing (and not created) or access is refused.
std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path, bool create);

/// Deletes the key at `path` under HKEY_LOCAL_MACHINE with all its values and subkeys.
/// True when the key is gone afterwards, including when it never existed.
bool DeleteLocalMachineTree(std::string_view path);

}  // namespace platform
