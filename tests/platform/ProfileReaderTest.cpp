#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/ProfileReader.h"

namespace {

namespace fs = std::filesystem;
using platform::kProfileValueLimit;
using platform::ReadProfileString;

struct ProfileCase {
  const char* name;
  std::string content;
  const char* section;
  const char* key;
  std::string expected;
};

// Names the case instead of dumping its bytes when a case fails.
void PrintTo(const ProfileCase& c, std::ostream* out) { *out << c.name; }

const std::string kLong(3000, 'v');
const std::string kQuotedLong = "\"" + std::string(2998, 'q') + "\"";
const std::string kQuotedFitting = "'" + std::string(kProfileValueLimit - 2, 'f') + "'";

// Every case reads with the fallback "<fallback>", so falling back is visible.
const ProfileCase kCases[] = {
    {"LetterCaseIgnored", "[Main]\nRootPath=x\n", "MAIN", "rootpath", "x"},
    {"DoubleQuotesDropped", "[S]\nKey=\"  a b  \"\n", "S", "Key", "  a b  "},
    {"SingleQuotesDropped", "[S]\nKey='x y'\n", "S", "Key", "x y"},
    {"UnpairedQuoteStays", "[S]\nKey=\"abc\n", "S", "Key", "\"abc"},
    {"MixedQuotesStay", "[S]\nKey=\"abc'\n", "S", "Key", "\"abc'"},
    {"LoneQuoteStays", "[S]\nKey=\"\n", "S", "Key", "\""},
    {"EmptyQuotePair", "[S]\nKey=''\n", "S", "Key", ""},
    {"InnerQuotesStay", "[S]\nKey=a \"b\" c\n", "S", "Key", "a \"b\" c"},
    {"BlanksAroundKeyAndValueTrimmed", "[S]\n \t Key \t=\t value  x \t\n", "S", "Key", "value  x"},
    {"QuotesInsideBlanks", "[S]\nKey=  \" v \"  \n", "S", "Key", " v "},
    {"PaddedSectionName", "[ Padded ]\nKey=v\n", "Padded", "Key", "v"},
    {"SemicolonIsPartOfValue", "[S]\nKey=b ; x\n", "S", "Key", "b ; x"},
    {"SecondEqualsIsPartOfValue", "[S]\na=b=c\n", "S", "a", "b=c"},
    {"EmptyValueIsNotFallback", "[S]\nKey=\n", "S", "Key", ""},
    {"BlankValueIsEmpty", "[S]\nKey=  \t\n", "S", "Key", ""},
    {"MissingSection", "[Other]\nKey=v\n", "S", "Key", "<fallback>"},
    {"MissingKey", "[S]\nOther=v\n", "S", "Key", "<fallback>"},
    {"KeyBeforeAnySection", "Key=v\n[S]\n", "S", "Key", "<fallback>"},
    {"KeyOfAnotherSection", "[S]\n[T]\nKey=v\n", "S", "Key", "<fallback>"},
    {"EmptyFile", "", "S", "Key", "<fallback>"},
    {"LongValueCut", "[S]\nKey=" + kLong + "\n", "S", "Key", kLong.substr(0, kProfileValueLimit)},
    {"CutValueKeepsItsOpeningQuote", "[S]\nKey=" + kQuotedLong + "\n", "S", "Key",
     kQuotedLong.substr(0, kProfileValueLimit)},
    {"FittingQuotedValueUnquoted", "[S]\nKey=" + kQuotedFitting + "\n", "S", "Key",
     std::string(kProfileValueLimit - 2, 'f')},
    {"FirstKeyWins", "[S]\nKey=first\nKEY=second\n", "S", "Key", "first"},
    {"OnlyFirstSectionRead", "[S]\nA=1\n[T]\nB=2\n[s]\nA=3\nB=4\n", "S", "A", "1"},
    {"RepeatedSectionUnread", "[S]\nA=1\n[T]\nB=2\n[s]\nA=3\nB=4\n", "S", "B", "<fallback>"},
    {"LineWithoutEqualsIgnored", "[S]\nKey\nJunk line\nKey=v\n", "S", "Key", "v"},
    {"OnlyLineWithoutEquals", "[S]\nKey\n", "S", "Key", "<fallback>"},
    {"Lf", "[S]\nA=1\nKey=v\n", "S", "Key", "v"},
    {"CrLf", "[S]\r\nA=1\r\nKey=v\r\n", "S", "Key", "v"},
    {"CrAtEndOfFile", "[S]\r\nKey=v\r", "S", "Key", "v"},
    {"CrLfQuotedValue", "[S]\r\nKey=\"q\"\r\n", "S", "Key", "q"},
    {"ByteOrderMarkBeforeFirstSection", "\xEF\xBB\xBF[S]\r\nKey=v\r\n", "S", "Key", "v"},
    {"NoNewlineAtEnd", "[S]\nKey=v", "S", "Key", "v"},
};

class ProfileReaderTest : public ::testing::TestWithParam<ProfileCase> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vellomir-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  std::string Write(const std::string& content) {
    const fs::path path = folder_ / "vellomir.ini";
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path folder_;
};

TEST_P(ProfileReaderTest, ReadsAsThePrivateProfileReaderDoes) {
  const ProfileCase& c = GetParam();
  EXPECT_EQ(ReadProfileString(Write(c.content), c.section, c.key, "<fallback>"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileReaderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(ProfileReaderFileTest, MissingFileGivesTheFallback) {
  const fs::path missing = fs::temp_directory_path() / "vellomir-no-such-folder/none.ini";
  EXPECT_EQ(ReadProfileString(missing.string(), "S", "Key", "dflt"), "dflt");
}

}  // namespace
