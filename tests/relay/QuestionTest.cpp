// Reading the question of a datagram: every datagram is untrusted, so each case is about where
// the name stops and whether type and class are there.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "platform/AsciiText.h"
#include "relay/wire/Question.h"

namespace relay {
namespace {

using relaytest::Bytes;
using namespace std::string_literals;

const std::string kHeader(12, '\x5a');

struct QuestionCase {
  const char* label;
  std::string datagram;
  std::string name;
  QuestionKind kind;
};

TEST(QuestionRead, NameAndKindOfEachDatagram) {
  const QuestionCase cases[] = {
      {"plain name", kHeader + "\3www\7example\3com\0\0\1\0\1"s, "www.example.com", {true, 1, 1}},
      {"type and class big-endian",
       kHeader + "\1a\0\xAB\xCD\x12\x34"s,
       "a",
       {true, 0xABCD, 0x1234}},
      {"bytes after the question ignored", kHeader + "\1a\0\0\x1c\0\1extra"s, "a", {true, 28, 1}},
      {"root name", kHeader + "\0\0\2\0\1"s, "", {true, 2, 1}},
      {"root name without type", kHeader + "\0"s, "", {}},
      {"header only", kHeader, "", {}},
      {"shorter than a header", "\1\2\3\4\5"s, "", {}},
      {"empty datagram", "", "", {}},
      {"header plus one length byte", kHeader + "\3"s, "", {}},
      {"label cut by the end", kHeader + "\3www\7exa"s, "www.exa", {}},
      {"length byte last", kHeader + "\3www\5"s, "www", {}},
      {"no zero byte", kHeader + "\3www"s, "www", {}},
      {"three bytes after the name", kHeader + "\1a\0\0\1\0"s, "a", {}},
      {"exactly four bytes after the name", kHeader + "\1a\0\0\1\0\1"s, "a", {true, 1, 1}},
      {"bytes in presentation form",
       kHeader + "\4Ab.\xFF\2\0z\0\0\1\0\1"s,
       "Ab\\.\\255.\\000z",
       {true, 1, 1}},
      {"compression byte read as a length",
       kHeader + "\1a\xC0\x0c\0\1\0\1"s,
       "a.\\012\\000\\001\\000\\001",
       {}},
      {"long label",
       kHeader + "\x3f"s + std::string(63, 'x') + "\0\0\1\0\1"s,
       std::string(63, 'x'),
       {true, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The datagram lives in a block of exactly its size, so a read past its end is caught.
    const Bytes datagram(c.datagram.begin(), c.datagram.end());
    std::string name = "left over from the previous datagram";
    const QuestionKind kind = ReadQuestion(datagram, name);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(kind.present, c.kind.present);
    EXPECT_EQ(kind.type, c.kind.type);
    EXPECT_EQ(kind.klass, c.kind.klass);
    // The handler's one read of the question gives the same.
    std::string viewName, key;
    const QuestionView view = ReadQuery(datagram, viewName, key);
    EXPECT_EQ(view.name, c.name);
    EXPECT_EQ(view.kind, c.kind);
  }
}

TEST(QuestionRead, NeverReadsPastTheEndOfAPrefix) {
  // Every prefix of a full query is read from inside a larger buffer: the bytes past the prefix
  // are labels that must not show up in the name.
  const std::string full = kHeader + "\3www\7example\3com\0\0\1\0\1"s;
  const Bytes buffer = [&] {
    Bytes b(full.begin(), full.end());
    b.insert(b.end(), {5, 'e', 'x', 't', 'r', 'a'});
    return b;
  }();
  std::string name, viewName, key;
  for (std::size_t size = 0; size <= full.size(); ++size) {
    SCOPED_TRACE(size);
    const QuestionKind kind = ReadQuestion(std::span(buffer).first(size), name);
    EXPECT_EQ(name.find("extra"), std::string::npos);
    EXPECT_LE(name.size(), size > 13 ? size - 13 : 0);
    EXPECT_EQ(kind.present, size == full.size());
    const QuestionView view = ReadQuery(std::span(buffer).first(size), viewName, key);
    EXPECT_EQ(view.name, name);
    EXPECT_EQ(view.question.find("EXTRA"), std::string::npos);
    EXPECT_LE(view.end, size);
  }
}

TEST(QuestionNamesEqual, ComparedWithoutCaseOfAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"www.Example.COM", "WWW.example.com", true},
      {"", "", true},
      {"az", "AZ", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"@", "`", false},  // one apart from 'A' and 'a', but not letters
      {"[", "{", false},  // just after 'Z' and 'z'
      {"\xC4", "\xE4", false},
      {"a\0b"s, "A\0B"s, true},
      {"a\0b"s, "a\1b"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(platform::EqualsIgnoringAsciiCase(c.a, c.b), c.equal);
    EXPECT_EQ(platform::EqualsIgnoringAsciiCase(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace relay
