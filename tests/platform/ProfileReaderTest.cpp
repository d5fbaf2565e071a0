#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ProfileReader.h"

namespace {

namespace fs = std::filesystem;
using platform::kProfileValueLimit;
using platform::ReadProfileString;
using namespace std::string_literals;

struct ProfileCase {
  const char* name;
  std::string content;
  const char* section;
  const char* key;
  std::string expected;
  // Whether the value is longer than the limit: `expected` is then the start it is cut to.
  bool tooLong = false;
};

// Names the case instead of dumping its bytes when a case fails.
void PrintTo(const ProfileCase& c, std::ostream* out) { *out << c.name; }

// The text's UTF-16 code units, low byte first, after the byte-order mark FF FE.
std::string Utf16(std::u16string_view text, bool bigEndian = false, bool mark = true) {
  std::string bytes;
  if (mark) bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

std::u16string Repeated(std::u16string_view piece, std::size_t times) {
  std::u16string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// `count` euro signs in UTF-8, three bytes each.
std::string Euros(std::size_t count) {
  std::string euros;
  for (std::size_t i = 0; i < count; ++i) euros += "\xE2\x82\xAC";
  return euros;
}

const std::string kLong(3000, 'v');
const std::string kQuotedLong = "\"" + std::string(2998, 'q') + "\"";
const std::string kQuotedFitting = "'" + std::string(kProfileValueLimit - 2, 'f') + "'";
const std::string kAtTheLimit(kProfileValueLimit, 'a');
const std::string kOnePast(kProfileValueLimit + 1, 'p');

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
    // A value past the limit is never given as the value: only its start, marked too long.
    {"LongValueTooLong", "[S]\nKey=" + kLong + "\n", "S", "Key",
     kLong.substr(0, kProfileValueLimit), true},
    {"TooLongValueKeepsItsOpeningQuote", "[S]\nKey=" + kQuotedLong + "\n", "S", "Key",
     kQuotedLong.substr(0, kProfileValueLimit), true},
    {"FittingQuotedValueUnquoted", "[S]\nKey=" + kQuotedFitting + "\n", "S", "Key",
     std::string(kProfileValueLimit - 2, 'f')},
    {"ValueAtTheLimit", "[S]\nKey=" + kAtTheLimit + "\n", "S", "Key", kAtTheLimit},
    {"ValueOnePastTheLimit", "[S]\nKey=" + kOnePast + "\n", "S", "Key",
     kOnePast.substr(0, kProfileValueLimit), true},
    // The limit holds for the value without its quotes, as Windows' reader copies it.
    {"QuotedValueAtTheLimit", "[S]\nKey=\"" + kAtTheLimit + "\"\n", "S", "Key", kAtTheLimit},
    {"QuotedValueOnePastTheLimit", "[S]\nKey=\"" + kOnePast + "\"\n", "S", "Key",
     "\"" + kOnePast.substr(0, kProfileValueLimit - 1), true},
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
    {"BlanksAfterAFittingValueDoNotCount", "[S]\nKey=" + kQuotedFitting + std::string(3000, ' '),
     "S", "Key", std::string(kProfileValueLimit - 2, 'f')},
    {"BlanksInsideAValueCount", "[S]\nKey=a" + std::string(3000, ' ') + "b\n", "S", "Key",
     "a" + std::string(kProfileValueLimit - 1, ' '), true},
    // The value is a C string: it ends at a zero byte. The line does not.
    {"ZeroByteEndsTheValue", "[S]\nKey=ab\0cd\n"s, "S", "Key", "ab"},
    {"BlanksBeforeTheZeroByteStay", "[S]\nKey=ab \t\0cd  \n"s, "S", "Key", "ab \t"},
    {"ZeroByteBeforeTheClosingQuote", "[S]\nKey=\"ab\0\"\n"s, "S", "Key", "\"ab"},
    {"QuotesBeforeTheZeroByteDropped", "[S]\nKey='ab'\0x\n"s, "S", "Key", "ab"},
    {"ZeroByteFirstGivesEmpty", "[S]\nKey=\0v\n"s, "S", "Key", ""},
    {"ZeroByteInAnotherEntry", "[S]\nA=\0\nKey=v\n"s, "S", "Key", "v"},
    // A file that starts with FF FE is UTF-16 little endian, as for Windows' reader; the value
    // comes as UTF-8.
    {"Utf16", Utf16(u"[S]\r\nA=1\r\nKey = v \r\n"), "S", "Key", "v"},
    {"Utf16NonAscii", Utf16(u"[S]\r\nKey=Gr\u00FC\u00DFe \u20AC\r\n"), "S", "Key",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC"},
    {"Utf16SurrogatePair", Utf16(u"[S]\nKey=\U0001F600\n"), "S", "Key", "\xF0\x9F\x98\x80"},
    {"Utf16LoneSurrogates",
     Utf16(u"[S]\nKey=") +
         Utf16(std::u16string{0xD800, u'a', 0xDC00, 0xD800, 0xD801}, false, false),
     "S", "Key",
     "\xEF\xBF\xBD"
     "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"Utf16OddLastByteDropped", Utf16(u"[S]\nKey=v") + "A", "S", "Key", "v"},
    {"Utf16ZeroEndsTheValue", Utf16(u"[S]\nKey=ab\0cd\n"s), "S", "Key", "ab"},
    {"Utf16TooLongKeepsWholeCharacters", Utf16(u"[S]\nKey=" + Repeated(u"\u20AC", 1000)), "S",
     "Key", Euros(kProfileValueLimit / 3), true},
    // Windows' reader takes neither the big-endian mark nor UTF-16 without a mark: both read as
    // bytes, and the zero bytes between the letters spoil every name.
    {"Utf16BigEndianNotRead", Utf16(u"[S]\r\nKey=v\r\n", true), "S", "Key", "<fallback>"},
    {"Utf16WithoutMarkNotRead", Utf16(u"[S]\r\nKey=v\r\n", false, false), "S", "Key", "<fallback>"},
};

/// A folder of its own for the settings file.
class ProfileFolder : public ::testing::Test {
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

class ProfileReaderTest : public ProfileFolder,
                          public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileReaderTest, ReadsAsThePrivateProfileReaderDoes) {
  const ProfileCase& c = GetParam();
  const platform::ProfileValue read =
      ReadProfileString(Write(c.content), c.section, c.key, "<fallback>");
  EXPECT_EQ(read.tooLong, c.tooLong);
  EXPECT_EQ(read.text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileReaderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(ProfileReaderFileTest, MissingFileGivesTheFallback) {
  const fs::path missing = fs::temp_directory_path() / "vellomir-no-such-folder/none.ini";
  EXPECT_EQ(ReadProfileString(missing.string(), "S", "Key", "dflt").text, "dflt");
}

TEST_F(ProfileFolder, FolderAtThePathGivesTheFallback) {
  fs::create_directory(folder_ / "Vellomir.ini");
  EXPECT_EQ(ReadProfileString((folder_ / "Vellomir.ini").string(), "S", "Key", "dflt").text,
            "dflt");
}

// Lines of ten megabytes, wherever they stand, leave the limits and the other entries as they
// are.
struct HugeLineCase {
  const char* name;
  std::string content;
  std::vector<std::pair<const char*, std::string>> expected;  // key, value read
};

TEST_F(ProfileFolder, HugeLinesLeaveTheOtherEntriesReadable) {
  const std::size_t kHuge = 10 * 1024 * 1024;
  const std::string huge(kHuge, 'h');
  const std::string blanks(kHuge, ' ');
  const std::string cut = huge.substr(0, kProfileValueLimit);
  const std::string tail = "ListenPort=53\r\n";
  const HugeLineCase cases[] = {
      {"value",
       "[Options]\r\nLogFile=" + huge + "\r\n" + tail,
       {{"LogFile", cut}, {"ListenPort", "53"}}},
      {"quoted value",
       "[Options]\r\nLogFile=\"" + huge + "\"\r\n" + tail,
       {{"LogFile", "\"" + cut.substr(1)}, {"ListenPort", "53"}}},
      {"blanks around a value",
       "[Options]\r\nLogFile=" + blanks + "'v'" + blanks + "\r\n" + tail,
       {{"LogFile", "v"}, {"ListenPort", "53"}}},
      {"zero byte in a value",
       "[Options]\r\nLogFile=v\0"s + huge + "\r\n" + tail,
       {{"LogFile", "v"}, {"ListenPort", "53"}}},
      {"line before the section", huge + "\r\n[Options]\r\n" + tail, {{"ListenPort", "53"}}},
      {"key",
       "[Options]\r\n" + huge + "=x\r\n" + huge + "\r\n" + tail,
       {{"ListenPort", "53"}, {"h", "<fallback>"}}},
      {"section name",
       "[" + huge + "]\r\nListenPort=1\r\n[Options]\r\n" + tail,
       {{"ListenPort", "53"}}},
      // The name ends at the last closing bracket of its line.
      {"text after a section name", "[Options]" + huge + "\r\n" + tail, {{"ListenPort", "53"}}},
      {"bracket after a section name",
       "[Options]" + huge + "]\r\n" + tail,
       {{"ListenPort", "<fallback>"}}},
      {"value of a UTF-16 file",
       Utf16(u"[Options]\r\nLogFile=" + Repeated(u"\u00FC", kHuge / 2) + u"\r\nListenPort=53"),
       {{"LogFile",
         [] {
           std::string umlauts;
           for (std::size_t i = 0; i < kProfileValueLimit / 2; ++i) umlauts += "\xC3\xBC";
           return umlauts;
         }()},
        {"ListenPort", "53"}}},
  };
  for (const HugeLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.content);
    for (const auto& [key, value] : c.expected) {
      const std::string read = ReadProfileString(path, "Options", key, "<fallback>").text;
      EXPECT_EQ(read.size(), value.size()) << key;
      EXPECT_TRUE(read == value) << key;  // not printed: megabytes on a failure
    }
  }
}

}  // namespace
