/*
 * Checks against the real file system that AppendSilently and WriteWholeSilently put exact bytes
 * on disk, and that neither throws when a path cannot be written. The fixture gives each test its
 * own temporary folder and deletes it afterwards. Since the tests take no result from either
 * function, they judge success by reading the file back or asking the file system what exists.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/SilentFile.h"

namespace {

namespace fs = std::filesystem;
using platform::AppendSilently;
using platform::WriteWholeSilently;

// The longest path either build opens.
constexpr std::size_t kLongestPath = 259;

class SilentFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vellomir-silent-XXXXXX").string();
    // mkdtemp replaces the X's in place, so folder_ can take the name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // `length` must exceed the prefix, or the unsigned subtraction wraps. With a 28-character
  // prefix, 259 gives a file name of 231 n's, under the usual 255-byte limit for one name, so it
  // is the whole path's length that is tested.
  std::string PathOfLength(std::size_t length) const {
    const std::string prefix = folder_.string() + "/";
    return prefix + std::string(length - prefix.size(), 'n');
  }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path folder_;
};

TEST_F(SilentFileTest, AppendCreatesThenAppendsTheExactBytes) {
  const std::string path = (folder_ / "vellomir.log").string();
  AppendSilently(path, std::string_view("line\x0e", 5));
  // The explicit length keeps the bytes after the embedded zero; a plain literal would end there.
  AppendSilently(path, std::string_view("\x1a\0end\r\n", 7));
  EXPECT_EQ(Read(path), std::string("line\x0e\x1a\0end\r\n", 12));
}

TEST_F(SilentFileTest, AppendRecreatesADeletedFile) {
  const std::string path = (folder_ / "vellomir.log").string();
  AppendSilently(path, "old");
  fs::remove(path);
  AppendSilently(path, "new");
  EXPECT_EQ(Read(path), "new");
}

TEST_F(SilentFileTest, AppendOfNothingCreatesAnEmptyFile) {
  const std::string path = (folder_ / "empty.log").string();
  AppendSilently(path, "");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(SilentFileTest, WholeWriteReplacesTheContent) {
  const std::string path = (folder_ / "state.bin").string();
  // These 25 bytes outnumber the 3 written next, so a write that did not truncate would leave a
  // visible tail.
  AppendSilently(path, "a much longer old content");
  const std::vector<std::uint8_t> bytes{1, 0, 255};
  WriteWholeSilently(path, bytes);
  EXPECT_EQ(Read(path), std::string("\x01\x00\xff", 3));
  WriteWholeSilently(path, {});
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(SilentFileTest, PathsUpToTheLimitAreWritten) {
  const std::string path = PathOfLength(kLongestPath);
  AppendSilently(path, "a");
  const std::vector<std::uint8_t> bytes{'w'};
  WriteWholeSilently(path, bytes);
  EXPECT_EQ(Read(path), "w");
}

TEST_F(SilentFileTest, UnwritablePlacesLoseTheBytesQuietly) {
  fs::create_directory(folder_ / "folder");
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"folder at the path", (folder_ / "folder").string()},
      {"missing folder", (folder_ / "missing" / "vellomir.log").string()},
      {"path over the limit", PathOfLength(kLongestPath + 1)},
      {"empty path", ""},
  };
  const std::vector<std::uint8_t> bytes{'x'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(AppendSilently(c.path, "x"));
    EXPECT_NO_THROW(WriteWholeSilently(c.path, bytes));
  }
  // Beyond not throwing, the calls must leave no trace: no file inside the folder, no missing
  // parent created.
  EXPECT_TRUE(fs::is_directory(folder_ / "folder"));
  EXPECT_TRUE(fs::is_empty(folder_ / "folder"));
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
  EXPECT_FALSE(fs::exists(PathOfLength(kLongestPath + 1)));
}

}  // namespace
