#include "platform/ProfileReader.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/AsciiText.h"

namespace platform {
namespace {

// The file is read in pieces of this size and never held whole: a line of any length costs
// no more memory than a short one.
constexpr std::size_t kReadPiece = std::size_t{64} * 1024;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
// Windows' reader takes a file that starts with this mark as UTF-16 little endian text. It
// does not take the big-endian mark (FE FF): such a file is read as bytes there, and here.
constexpr std::string_view kUtf16LittleEndianMark = "\xFF\xFE";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// A trimmed piece of a line in bounded memory: blanks before the first other character are
// dropped, blanks after the last one are held back until another character follows them, and
// nothing beyond `capacity` is kept, only noted.
class BoundedText {
 public:
  explicit BoundedText(std::size_t capacity) : capacity_(capacity) { text_.reserve(capacity); }

  void Clear() {
    text_.clear();
    held_.clear();
    heldOver_ = false;
    over_ = false;
  }
  void Add(char c) {
    if (IsBlank(c)) {
      if (text_.empty()) return;
      if (text_.size() + held_.size() < capacity_) {
        held_ += c;
      } else {
        heldOver_ = true;
      }
      return;
    }
    KeepHeldBlanks();
    if (text_.size() < capacity_) {
      text_ += c;
    } else {
      over_ = true;
    }
  }
  /// The blanks held back become part of the text: nothing after them will be trimmed.
  void KeepHeldBlanks() {
    text_ += held_;
    over_ = over_ || heldOver_;
    held_.clear();
    heldOver_ = false;
  }
  /// The first `capacity` characters of the trimmed text.
  const std::string& Text() const { return text_; }
  /// Whether the trimmed text is longer than Text().
  bool Over() const { return over_; }

 private:
  std::size_t capacity_;
  std::string text_;
  std::string held_;
  bool heldOver_ = false;
  bool over_ = false;
};

// Looks `key` up in the first section called `section`, fed the file's text piece by piece;
// later sections of that name are unread.
class KeyFinder {
 public:
  KeyFinder(std::string_view section, std::string_view key, bool wholeCharacters)
      : section_(section),
        key_(key),
        wholeCharacters_(wholeCharacters),
        sectionText_(section.size()),
        keyText_(key.size()),
        // Room for a quote pair: the limit holds for the value without it.
        valueText_(kProfileValueLimit + 2) {}

  /// Whether the answer is known: no more text is needed.
  bool Done() const { return done_; }
  /// The value found, once Done(); none when the key is not there.
  const std::optional<ProfileValue>& Value() const { return value_; }

  void Feed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !done_) {
      if (state_ == State::SkipLine || state_ == State::SectionTail) {
        i = SkipFast(text, i);
        continue;
      }
      Step(text[i++]);
    }
  }
  /// The end of the file ends the last line too.
  void Finish() {
    if (!done_) Step('\n');
    done_ = true;
  }

 private:
  enum class State { LineStart, SectionName, SectionTail, KeyName, Value, SkipLine };

  // The lines and line tails that cannot change the answer are passed over without a look at
  // each character's role.
  std::size_t SkipFast(std::string_view text, std::size_t i) {
    if (state_ == State::SkipLine) {
      while (i < text.size() && !IsLineEnd(text[i])) ++i;
    } else {
      while (i < text.size() && !IsLineEnd(text[i]) && text[i] != ']') ++i;
      if (i < text.size() && text[i] == ']') {
        closedOnName_ = false;  // a later bracket makes the name longer than the one sought
        return i + 1;
      }
    }
    if (i < text.size()) Step(text[i++]);
    return i;
  }

  void Step(char c) {
    switch (state_) {
      case State::LineStart:
        // CR, LF and CRLF all end a line; the blank lines CRLF leaves behind are skipped.
        if (IsBlank(c) || IsLineEnd(c)) return;
        if (c == '[') {
          if (sectionSeen_) {
            Conclude(std::nullopt);
            return;
          }
          sectionText_.Clear();
          closedOnName_ = false;
          state_ = State::SectionName;
          return;
        }
        if (!inSection_) {
          state_ = State::SkipLine;
          return;
        }
        keyText_.Clear();
        state_ = State::KeyName;
        Step(c);
        return;
      case State::SectionName:
      case State::SectionTail:
        if (IsLineEnd(c)) {
          // The name is what stands between the opening bracket and the last closing one; a
          // line without a closing bracket names no section.
          inSection_ = closedOnName_;
          sectionSeen_ = inSection_;
          state_ = State::LineStart;
          return;
        }
        if (c == ']') {
          closedOnName_ =
              !sectionText_.Over() && EqualsIgnoringAsciiCase(sectionText_.Text(), section_);
        }
        sectionText_.Add(c);
        if (sectionText_.Over()) state_ = State::SectionTail;
        return;
      case State::KeyName:
        if (IsLineEnd(c)) {
          state_ = State::LineStart;  // a line without "=" is no entry
          return;
        }
        if (c == '=') {
          if (!keyText_.Over() && EqualsIgnoringAsciiCase(keyText_.Text(), key_)) {
            valueText_.Clear();
            state_ = State::Value;
          } else {
            state_ = State::SkipLine;
          }
          return;
        }
        keyText_.Add(c);
        if (keyText_.Over()) state_ = State::SkipLine;
        return;
      case State::Value:
        // The reader hands the value back as a C string: it ends at a zero byte, with the
        // blanks before that byte kept.
        if (c == '\0') valueText_.KeepHeldBlanks();
        if (IsLineEnd(c) || c == '\0') {
          Conclude(CopyValue());
          return;
        }
        valueText_.Add(c);
        if (valueText_.Over()) Conclude(CopyValue());
        return;
      case State::SkipLine:
        if (IsLineEnd(c)) state_ = State::LineStart;
        return;
    }
  }

  // What the reader hands back for a stored value: a quote pair is dropped only when the whole
  // value fits the buffer, because a value cut short has lost its closing quote. A value longer
  // than the limit is never handed back as the value: only its start, marked too long.
  ProfileValue CopyValue() const {
    std::string value = valueText_.Text();
    const bool whole = !valueText_.Over();
    if (whole && value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (whole && value.size() <= kProfileValueLimit) return {std::move(value), false};
    value.resize(kProfileValueLimit);
    if (wholeCharacters_) DropSplitCharacter(value);
    return {std::move(value), true};
  }

  // Text converted from UTF-16 is whole UTF-8 characters; a cut inside the last one drops it.
  static void DropSplitCharacter(std::string& value) {
    std::size_t start = value.size();
    while (start > 0 && (static_cast<std::uint8_t>(value[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return;
    const auto lead = static_cast<std::uint8_t>(value[start - 1]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (value.size() - (start - 1) < length) value.resize(start - 1);
  }

  void Conclude(std::optional<ProfileValue> value) {
    value_ = std::move(value);
    done_ = true;
  }

  std::string_view section_;
  std::string_view key_;
  bool wholeCharacters_;
  State state_ = State::LineStart;
  bool inSection_ = false;
  bool sectionSeen_ = false;
  bool closedOnName_ = false;
  BoundedText sectionText_;
  BoundedText keyText_;
  BoundedText valueText_;
  bool done_ = false;
  std::optional<ProfileValue> value_;
};

// UTF-16 little endian to UTF-8, piece by piece: a code unit or a surrogate pair may be split
// between two pieces. A surrogate without its partner becomes U+FFFD, as does nothing else; an
// odd last byte is no character and is dropped.
class Utf16ToUtf8 {
 public:
  void Convert(std::string_view bytes, std::string& out) {
    out.clear();
    for (const char byte : bytes) {
      if (lowByte_ < 0) {
        lowByte_ = static_cast<std::uint8_t>(byte);
        continue;
      }
      const auto unit =
          static_cast<std::uint16_t>(lowByte_ | (static_cast<std::uint8_t>(byte) << 8));
      lowByte_ = -1;
      Take(unit, out);
    }
  }
  void Finish(std::string& out) {
    out.clear();
    if (high_ != 0) Append(kReplacement, out);
    high_ = 0;
  }

 private:
  static constexpr char32_t kReplacement = 0xFFFD;

  void Take(std::uint16_t unit, std::string& out) {
    const bool isHigh = unit >= 0xD800 && unit < 0xDC00;
    const bool isLow = unit >= 0xDC00 && unit < 0xE000;
    if (high_ != 0) {
      if (isLow) {
        Append(0x10000 + ((char32_t{high_} - 0xD800) << 10) + (char32_t{unit} - 0xDC00), out);
        high_ = 0;
        return;
      }
      Append(kReplacement, out);
      high_ = 0;
    }
    if (isHigh) {
      high_ = unit;
    } else {
      Append(isLow ? kReplacement : char32_t{unit}, out);
    }
  }

  static void Append(char32_t c, std::string& out) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  int lowByte_ = -1;  // the first byte of a code unit whose second is still to come
  std::uint16_t high_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

ProfileValue ReadProfileString(const std::string& path, std::string_view section,
                               std::string_view key, std::string_view fallback) {
  ProfileValue missing{std::string(fallback), false};
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return missing;

  std::vector<char> piece(kReadPiece);
  std::size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
  std::string_view text(piece.data(), got);
  // The narrow text is UTF-8 here: a UTF-16 file is converted to it, and a UTF-8 file's
  // byte-order mark is no part of its first line.
  const bool utf16 = text.starts_with(kUtf16LittleEndianMark);
  if (utf16) text.remove_prefix(kUtf16LittleEndianMark.size());
  if (!utf16 && text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());

  KeyFinder finder(section, key, utf16);
  Utf16ToUtf8 converter;
  std::string converted;
  while (!text.empty() && !finder.Done()) {
    if (utf16) {
      converter.Convert(text, converted);
      finder.Feed(converted);
    } else {
      finder.Feed(text);
    }
    if (finder.Done()) break;
    got = std::fread(piece.data(), 1, piece.size(), file.get());
    text = std::string_view(piece.data(), got);
  }
  if (!finder.Done()) {
    // A file that cannot be read to its end gives nothing, as a missing one does.
    if (std::ferror(file.get())) return missing;
    if (utf16) {
      converter.Finish(converted);
      finder.Feed(converted);
    }
    finder.Finish();
  }
  return finder.Value() ? *finder.Value() : missing;
}

}  // namespace platform
