// The query name as the activity log shows it: every name, whatever its bytes, in presentation
// form, so that no name can pass for another or make its line pass for another line, and no
// line grows past a bound however long the query.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "RelayFixture.h"
#include "relay/wire/PresentationName.h"
#include "relay/wire/Wire.h"
#include "shell/ActivityLog.h"
#include "support/HandlerRig.h"
#include "support/NameText.h"
#include "support/TempDir.h"

namespace relaytest {
namespace {

using namespace std::string_literals;

const std::string kHeader("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
const std::string kTypeAndClass("\0\0\1\0\1", 5);  // the zero byte ending the name, A, IN
const std::string kHitPrefix = "Cache Hit ";

// A name's wire form from its labels, without the zero byte that ends it.
std::string Labels(std::initializer_list<std::string> labels) {
  std::string wire;
  for (const std::string& label : labels) {
    wire += static_cast<char>(label.size());
    wire += label;
  }
  return wire;
}

std::string Query(const std::string& wireName) { return kHeader + wireName + kTypeAndClass; }

std::string NameText(const std::string& datagram) {
  const Bytes bytes(datagram.begin(), datagram.end());
  std::string name, key;
  return std::string(relay::ReadQuery(bytes, name, key).name);
}

struct NameCase {
  const char* label;
  std::string datagram;
  std::string text;
};

TEST(PresentationName, EachNameHasItsOwnText) {
  const std::string x63(63, 'x');
  const NameCase cases[] = {
      {"ordinary", Query(Labels({"www", "example", "com"})), "www.example.com"},
      {"letter case kept", Query(Labels({"WwW", "ExAmple", "COM"})), "WwW.ExAmple.COM"},
      {"hyphens, underscores, digits", Query(Labels({"_dmarc", "my-host9", "test"})),
       "_dmarc.my-host9.test"},
      {"other printable bytes", Query(Labels({"!\"#$%&'()*+,/:;<=>?@[]^`{|}~"})),
       "!\"#$%&'()*+,/:;<=>?@[]^`{|}~"},
      {"space", Query(Labels({"my host", "test"})), R"(my\032host.test)"},
      {"control bytes", Query(Labels({"\0\t\r\n\x1b\x1f"s})), R"(\000\009\013\010\027\031)"},
      {"DEL", Query(Labels({"a\x7f"})), R"(a\127)"},
      {"0x80 and 0xFF", Query(Labels({"\x80", "\xff"})), R"(\128.\255)"},
      {"invalid UTF-8", Query(Labels({"\xc3\x28\xa0\xa1"})), R"(\195(\160\161)"},
      // In octal, which ends after three digits: the UTF-8 bytes of each character.
      {"NEL", Query(Labels({"a\302\205b"})), R"(a\194\133b)"},
      {"U+2028", Query(Labels({"a\342\200\250b"})), R"(a\226\128\168b)"},
      {"U+202E", Query(Labels({"moc\342\200\256exe"})), R"(moc\226\128\174exe)"},
      {"backslash", Query(Labels({"a\\b", "test"})), R"(a\092b.test)"},
      {"backslash before digits", Query(Labels({"\\046"})), R"(\092046)"},
      {"dot inside a label", Query(Labels({"a.b", "test"})), R"(a\.b.test)"},
      {"the same as three labels", Query(Labels({"a", "b", "test"})), "a.b.test"},
      {"a miss made to read as a hit", Query(Labels({"Cache Hit www", "bank", "test"})),
       R"(Cache\032Hit\032www.bank.test)"},
      {"root", Query(""), ""},
      {"header only", kHeader, ""},
      {"label cut by the end", kHeader + "\3www\7exa", "www.exa"},
      {"length byte last", kHeader + "\3www\5", "www"},
      {"255 bytes, shown whole", Query(Labels({x63, x63, x63, std::string(61, 'y')})),
       x63 + "." + x63 + "." + x63 + "." + std::string(61, 'y')},
      {"256 bytes: whole labels, marked", Query(Labels({x63, x63, x63, std::string(62, 'y')})),
       x63 + "." + x63 + "." + x63 + "." + std::string(62, 'y') + "..."},
      {"longer: cut at byte 255", Query(Labels({x63, x63, x63, std::string(63, 'y'), "zzz"})),
       x63 + "." + x63 + "." + x63 + "." + std::string(62, 'y') + "..."},
      {"a label cut at byte 255 keeps its escapes whole",
       Query(Labels({x63, x63, x63, std::string(61, 'y') + ". "})),
       x63 + "." + x63 + "." + x63 + "." + std::string(61, 'y') + R"(\....)"},
      {"longer and cut by the end", kHeader + Labels({x63, x63, x63, x63}) + "\77zz",
       x63 + "." + x63 + "." + x63 + "." + std::string(62, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = NameText(c.datagram);
    EXPECT_EQ(text, c.text);
    // The text reads back to the bytes it came from, and only to them.
    const Bytes bytes(c.datagram.begin(), c.datagram.end());
    EXPECT_EQ(testsupport::ReadNameText(text), testsupport::ExpectedShownName(bytes));
  }
}

TEST(PresentationName, EveryByteReadsBackFromEveryPlaceInALabel) {
  for (int byte = 0; byte < 256; ++byte) {
    for (const std::size_t at : {0, 1, 6, 12}) {
      std::string label(13, 'a');
      label[at] = static_cast<char>(byte);
      const std::string text = NameText(Query(Labels({label, "test"})));
      EXPECT_EQ(testsupport::ReadNameText(text), (testsupport::ShownName{{label, "test"}, false}))
          << "byte " << byte << " at " << at << ": " << text;
    }
  }
}

TEST(PresentationName, NameBufferIsReusedWithoutGrowingPastTheLongestText) {
  // Every byte escaped, in labels of any length: the longest text a name can have.
  const std::string escaped = kHeader + "\xff" + std::string(300, '\x01');
  std::string name, key;
  relay::ReadQuery(Bytes(escaped.begin(), escaped.end()), name, key);
  EXPECT_EQ(name.size(), relay::kLongestNameText);
  const std::size_t capacity = name.capacity();
  const std::string ordinary = Query(Labels({"www", "example", "com"}));
  relay::ReadQuery(Bytes(ordinary.begin(), ordinary.end()), name, key);
  relay::ReadQuery(Bytes(escaped.begin(), escaped.end()), name, key);
  EXPECT_EQ(name.capacity(), capacity);
}

// The handler's lines, written by the real activity log into a file, as the service writes them.
class NameLogLine : public ::testing::Test {
 protected:
  static platform::LocalDateTime Moment() { return {2026, 12, 16, 2, 13, 9, 3}; }

  // The handler's lines so far, each through the log into the file, and the file's lines.
  std::vector<std::string> WrittenLines() {
    shell::ActivityLog log(platform::RegionalFormat("%m/%d/%y", "%H:%M:%S"), Moment);
    const std::string path = dir / "relay.log";
    for (const std::string& message : rig.log.Lines()) log.Write(path, message);
    EXPECT_TRUE(log.Flush(std::chrono::seconds(5)));
    std::vector<std::string> lines;
    const std::string file = testsupport::ReadFile(path);
    for (std::size_t at = 0; at < file.size();) {
      const std::size_t end = file.find("\r\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "a line without its line end: " << file.substr(at);
        break;
      }
      lines.push_back(file.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

  // Sends `query` to the handler twice, with its answer from upstream in between.
  void MissThenHit(const Bytes& query) {
    rig.handler.QueryArrived(query, relay::RelayClock::now());
    std::size_t socket = 0;
    const std::optional<Bytes> forwarded = rig.Forwarded(&socket);
    ASSERT_TRUE(forwarded);
    rig.handler.UpstreamRead(socket, BuildAnswer(*forwarded), rig.UpstreamEndpoint(),
                             relay::RelayClock::now());
    rig.handler.QueryArrived(query, relay::RelayClock::now());
  }

  static constexpr std::string_view kStamp = "12/16/26 02:13:09 ";
  testsupport::TempDir dir;
  testsupport::HandlerRig rig;
};

TEST_F(NameLogLine, AMissCannotReadAsAHitAndAHitKeepsItsSpace) {
  MissThenHit(BuildQuery(0x0101, "Cache Hit www.bank.test"));
  ASSERT_EQ(rig.handler.Counters().hits.Value(), 1u);
  const std::vector<std::string> lines = WrittenLines();
  // The name's backslashes reach the file as they are: escaped once, never twice.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       std::string(kStamp) + R"(Cache\032Hit\032www.bank.test)",
                       std::string(kStamp) + R"(Cache Hit Cache\032Hit\032www.bank.test)"}));
}

TEST_F(NameLogLine, AQueryOf8192BytesWritesALineOfBoundedLength) {
  // Labels of control bytes filling the whole datagram: the name has no end inside it.
  std::string datagram = kHeader;
  while (datagram.size() < 8192) datagram += "\x3f" + std::string(63, '\x0b');
  datagram.resize(8192);
  rig.handler.QueryArrived(Bytes(datagram.begin(), datagram.end()), relay::RelayClock::now());
  // A hit line for the longest text a name can have, as a hit for such a name would write it.
  const std::string escaped = kHeader + "\xff" + std::string(8000, '\x01');
  rig.log.WriteLog(kHitPrefix + NameText(escaped));

  // The bound: the stamp, "Cache Hit ", the longest name text (every shown byte escaped as
  // four bytes, and the mark of a cut name), no more than 255 * 4 + 3.
  static_assert(relay::kLongestNameText <= 255 * 4 + 3);
  const std::size_t bound = kStamp.size() + kHitPrefix.size() + relay::kLongestNameText;
  const std::vector<std::string> lines = WrittenLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), bound);
    EXPECT_EQ(line.compare(0, kStamp.size(), kStamp), 0) << line;
    for (char c : line) EXPECT_TRUE(c >= 32 && c < 127) << "byte " << int(c) << " in " << line;
  }
  EXPECT_TRUE(lines[0].ends_with(R"(\011\011...)")) << lines[0];
  EXPECT_FALSE(lines[0].starts_with(std::string(kStamp) + kHitPrefix)) << lines[0];
  EXPECT_EQ(lines[1].size(), bound);
}

}  // namespace
}  // namespace relaytest
