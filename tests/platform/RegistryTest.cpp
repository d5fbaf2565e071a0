#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/Registry.h"

namespace {

namespace fs = std::filesystem;
using platform::DeleteLocalMachineTree;
using platform::OpenLocalMachineKey;
using platform::RegistryType;

// Each test gets its own machine root, so the registry starts empty.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vellomir-registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(::setenv("VELLOMIR_ROOT", root_.c_str(), 1), 0);
    hklm_ = root_ / "etc/registry/HKEY_LOCAL_MACHINE";
  }

  void TearDown() override {
    ::unsetenv("VELLOMIR_ROOT");
    std::error_code ec;
    // Folders a test made read-only must be writable again to be removed.
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(root_, ec);
  }

  void MakeKey(const std::string& relative) { fs::create_directories(hklm_ / relative); }

  void PutFile(const std::string& relative, const std::string& bytes) {
    fs::create_directories((hklm_ / relative).parent_path());
    std::ofstream(hklm_ / relative, std::ios::binary) << bytes;
  }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static std::set<std::string> EntriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path root_;
  fs::path hklm_;
};

TEST_F(RegistryTest, MissingKeyIsNoneAndNotCreated) {
  EXPECT_EQ(OpenLocalMachineKey("\\Software\\Kestrune\\Vellomir", false), nullptr);
  MakeKey("Software");
  EXPECT_EQ(OpenLocalMachineKey("\\Software\\Kestrune", false), nullptr);
  EXPECT_FALSE(fs::exists(hklm_ / "Software/Kestrune"));
}

TEST_F(RegistryTest, CreateMakesEveryMissingKeyOnTheWay) {
  ASSERT_NE(OpenLocalMachineKey("\\Software\\Kestrune\\Vellomir", true), nullptr);
  EXPECT_TRUE(fs::is_directory(hklm_ / "Software/Kestrune/Vellomir"));
  // The leading backslash is optional.
  EXPECT_NE(OpenLocalMachineKey("Software\\Kestrune\\Vellomir", false), nullptr);
}

TEST_F(RegistryTest, ReadsEachStoredTypeAsWindowsKeepsIt) {
  using namespace std::string_literals;
  struct Case {
    const char* file;
    std::string bytes;
    RegistryType type;
    std::string data;
  };
  const Case cases[] = {
      {"Root.REG_SZ", "C:\\Vellomir\0"s, RegistryType::Sz, "C:\\Vellomir"},
      {"Cut.REG_SZ", "abc\0stale\0"s, RegistryType::Sz, "abc"},
      {"Unended.REG_SZ", "no zero", RegistryType::Sz, "no zero"},
      {"Expand.REG_EXPAND_SZ", "%PATH%\\bin\0"s, RegistryType::ExpandSz, "%PATH%\\bin"},
      {"List.REG_MULTI_SZ", "a\0b\0\0"s, RegistryType::MultiSz, "a\0b\0\0"s},
      {"Count.REG_DWORD", "\x2a\0\0\0"s, RegistryType::Dword, "\x2a\0\0\0"s},
      {"Big.REG_QWORD", "\1\0\0\0\0\0\0\x80"s, RegistryType::Qword, "\1\0\0\0\0\0\0\x80"s},
      {"Blob.REG_BINARY", "\0\xff\0"s, RegistryType::Binary, "\0\xff\0"s},
      {"Link.REG_LINK", "x\0"s, RegistryType::Other, "x\0"s},
      {"Dotted.name.REG_SZ", "d\0"s, RegistryType::Sz, "d"},
  };
  for (const Case& c : cases) PutFile(std::string("Software/") + c.file, c.bytes);
  auto key = OpenLocalMachineKey("\\Software", false);
  ASSERT_NE(key, nullptr);
  for (const Case& c : cases) {
    std::string name = c.file;
    name.resize(name.rfind('.'));
    SCOPED_TRACE(name);
    const auto value = key->ReadValue(name);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
  }
  EXPECT_FALSE(key->ReadValue("Absent").has_value());
  EXPECT_FALSE(key->ReadValue("Dotted").has_value());
}

TEST_F(RegistryTest, NamesMatchWhateverTheCaseAndKeepTheirSpelling) {
  PutFile("Software/Kestrune/RootPath.REG_SZ", std::string("old\0", 4));
  auto key = OpenLocalMachineKey("\\software\\KESTRUNE", true);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EntriesOf(hklm_), std::set<std::string>{"Software"});
  EXPECT_EQ(EntriesOf(hklm_ / "Software"), std::set<std::string>{"Kestrune"});

  const auto before = key->ReadValue("rootpath");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->data, "old");

  ASSERT_TRUE(key->WriteText("ROOTPATH", "new"));
  EXPECT_EQ(EntriesOf(hklm_ / "Software/Kestrune"), std::set<std::string>{"RootPath.REG_SZ"});
  EXPECT_EQ(key->ReadValue("RootPath")->data, "new");
}

TEST_F(RegistryTest, WriteLeavesOnlyTheValueFileWithItsZeroByte) {
  auto key = OpenLocalMachineKey("\\Software\\Kestrune\\Vellomir", true);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->WriteText("RootPath", "/srv/vellomir"));
  ASSERT_TRUE(key->WriteText("RootPath", "/opt/v"));
  const fs::path folder = hklm_ / "Software/Kestrune/Vellomir";
  EXPECT_EQ(EntriesOf(folder), std::set<std::string>{"RootPath.REG_SZ"});
  EXPECT_EQ(ReadFile(folder / "RootPath.REG_SZ"), std::string("/opt/v\0", 7));
  const auto value = key->ReadValue("RootPath");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, RegistryType::Sz);
  EXPECT_EQ(value->data, "/opt/v");
}

TEST_F(RegistryTest, WriteReplacesAValueOfAnotherType) {
  PutFile("Software/Level.REG_DWORD", std::string("\3\0\0\0", 4));
  auto key = OpenLocalMachineKey("Software", false);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->WriteText("level", "high"));
  EXPECT_EQ(EntriesOf(hklm_ / "Software"), std::set<std::string>{"Level.REG_SZ"});
  const auto value = key->ReadValue("LEVEL");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, RegistryType::Sz);
  EXPECT_EQ(value->data, "high");
}

TEST_F(RegistryTest, SubkeyNamesListOnlyTheSubfolders) {
  MakeKey("Software/Alpha/Deep");
  MakeKey("Software/beta");
  PutFile("Software/Value.REG_SZ", std::string("x\0", 2));
  auto key = OpenLocalMachineKey("\\Software", false);
  ASSERT_NE(key, nullptr);
  std::vector<std::string> names = key->SubkeyNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta"}));

  auto leaf = OpenLocalMachineKey("\\Software\\beta", false);
  ASSERT_NE(leaf, nullptr);
  EXPECT_TRUE(leaf->SubkeyNames().empty());
}

TEST_F(RegistryTest, DeleteTreeRemovesTheKeyWithEverythingBelow) {
  PutFile("Software/Kestrune/Vellomir/RootPath.REG_SZ", std::string("x\0", 2));
  MakeKey("Software/Kestrune/Vellomir/Sub/Deeper");
  MakeKey("Software/Kestrune/Other");
  EXPECT_TRUE(DeleteLocalMachineTree("\\software\\kestrune\\VELLOMIR"));
  EXPECT_FALSE(fs::exists(hklm_ / "Software/Kestrune/Vellomir"));
  EXPECT_TRUE(fs::is_directory(hklm_ / "Software/Kestrune/Other"));
  EXPECT_EQ(OpenLocalMachineKey("\\Software\\Kestrune\\Vellomir", false), nullptr);
}

TEST_F(RegistryTest, DeleteTreeOfAMissingKeyIsDone) {
  EXPECT_TRUE(DeleteLocalMachineTree("\\Software\\Kestrune\\Vellomir"));
  MakeKey("Software");
  EXPECT_TRUE(DeleteLocalMachineTree("\\Software\\Kestrune\\Vellomir"));
  EXPECT_TRUE(fs::is_directory(hklm_ / "Software"));
}

TEST_F(RegistryTest, KeyWithoutWriteAccessIsNotOpened) {
  MakeKey("Software/Locked");
  const fs::path locked = hklm_ / "Software/Locked";
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  if (::access(locked.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user (root?) may write a 0500 folder, so denial cannot be observed";
  }
  EXPECT_EQ(OpenLocalMachineKey("\\Software\\Locked", false), nullptr);
  EXPECT_EQ(OpenLocalMachineKey("\\Software\\Locked", true), nullptr);
  EXPECT_EQ(OpenLocalMachineKey("\\Software\\Locked\\Below", true), nullptr);
}

TEST_F(RegistryTest, WriteIntoAKeyThatTurnedReadOnlyFails) {
  MakeKey("Software");
  auto key = OpenLocalMachineKey("\\Software", false);
  ASSERT_NE(key, nullptr);
  const fs::path folder = hklm_ / "Software";
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  if (::access(folder.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user (root?) may write a 0500 folder, so denial cannot be observed";
  }
  EXPECT_FALSE(key->WriteText("RootPath", "x"));
  EXPECT_TRUE(EntriesOf(folder).empty());
}

TEST_F(RegistryTest, NamesThatWouldLeaveTheirKeyAreRefused) {
  MakeKey("Software/Kestrune");
  PutFile("Outside.REG_SZ", std::string("secret\0", 7));
  const fs::path outsider = root_ / "etc/registry/Neighbour";
  fs::create_directories(outsider);

  for (const char* path : {"..\\Neighbour", "Software\\..\\..\\Neighbour", "Software\\.",
                           "Software/Kestrune", "Software\\\\Kestrune", "Software\\Kestrune\\"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OpenLocalMachineKey(path, true), nullptr);
    EXPECT_FALSE(DeleteLocalMachineTree(path));
  }
  EXPECT_TRUE(fs::is_directory(outsider));
  EXPECT_EQ(EntriesOf(root_ / "etc/registry"),
            (std::set<std::string>{"HKEY_LOCAL_MACHINE", "Neighbour"}));
  EXPECT_EQ(EntriesOf(hklm_ / "Software"), std::set<std::string>{"Kestrune"});

  auto key = OpenLocalMachineKey("\\Software\\Kestrune", false);
  ASSERT_NE(key, nullptr);
  for (const char* name : {"", ".", "..", "../Outside", "../../Outside"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(key->ReadValue(name).has_value());
    EXPECT_FALSE(key->WriteText(name, "x"));
  }
  EXPECT_TRUE(EntriesOf(hklm_ / "Software/Kestrune").empty());
  EXPECT_EQ(ReadFile(hklm_ / "Outside.REG_SZ"), std::string("secret\0", 7));
}

}  // namespace
