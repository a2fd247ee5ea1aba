#include "base/text.h"

#include <gtest/gtest.h>

namespace brakmor {
namespace {

TEST(Quote, EscapesWhatAReaderCouldNotSee) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Create", R"("Create")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"äöü €", "\"äöü €\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not shown raw
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, above the BMP
      {"a\xffz", R"("a\xffz")"},                // invalid UTF-8 byte
      {"\xe2\x82", R"("\xe2\x82")"},            // cut sequence: each byte on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(DisplaySafe, EscapesWhatCouldSteerATerminalAndNothingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Büro-Rechner Übersicht: Größe, Maß", "Büro-Rechner Übersicht: Größe, Maß"},
      {R"(C:\Users\Jörg "Sicherung")", R"(C:\Users\Jörg "Sicherung")"},  // backslash and quote stay
      {"日本語 Ελληνικά עברית €", "日本語 Ελληνικά עברית €"},
      // C0 controls, DEL and the printable ASCII around them.
      {std::string("\x00", 1), R"(\x00)"},
      {"a\tb\nc\rd", R"(a\x09b\x0ac\x0dd)"},
      {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"},
      {"\x1b[2J", R"(\x1b[2J)"},
      {"\x1f\x20", R"(\x1f )"},
      {"\x7e\x7f", R"(~\x7f)"},
      // C1 controls as code points; U+00A0 and on stay.
      {"\xc2\x80", R"(\u0080)"},
      {"\xc2\x85", R"(\u0085)"},
      {"\xc2\x9b", R"(\u009b)"},
      {"\xc2\x9f\xc2\xa0", "\\u009f\xc2\xa0"},
      // Bidirectional controls and their neighbours.
      {"\xe2\x80\xa9\xe2\x80\xaa", "\xe2\x80\xa9\\u202a"},
      {"\xe2\x80\xae\xe2\x80\xaf", "\\u202e\xe2\x80\xaf"},
      {"\xe2\x81\xa5\xe2\x81\xa6", "\xe2\x81\xa5\\u2066"},
      {"\xe2\x81\xa9\xe2\x81\xaa", "\\u2069\xe2\x81\xaa"},
      {"abc\xe2\x80\xae"
       "def",
       R"(abc\u202edef)"},
      // Bytes that are not UTF-8, one escape each.
      {"a\x9bz", R"(a\x9bz)"},
      {"\xff\xfe", R"(\xff\xfe)"},
      {"\xe2\x82", R"(\xe2\x82)"},                  // cut at the end
      {"\xe2\x82x", R"(\xe2\x82x)"},                // cut before another character
      {"\xc0\xaf", R"(\xc0\xaf)"},                  // overlong '/'
      {"\xe0\x80\x9b", R"(\xe0\x80\x9b)"},          // overlong CSI
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},     // four bytes, well formed
  };
  for (const Case& c : cases) EXPECT_EQ(displaySafe(c.in), c.out) << quote(c.in);
}

TEST(Utf8, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string bytes;
    std::size_t width;
    char32_t codePoint;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa4", 2, U'ä'},
      {"\xe2\x82\xac", 3, U'€'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xc0\xaf", 0, 0},  // overlong
      {"\xe0\x80\xaf", 0, 0},
      {"\xed\xa0\x80", 0, 0},  // overlong, surrogate
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf0\x9f\x98", 0, 0},  // too big, cut
      {"\x80", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, 0, cp), c.width) << quote(c.bytes);
    if (c.width != 0) {
      EXPECT_EQ(cp, c.codePoint) << quote(c.bytes);
    }
  }
}

TEST(Utf8, CountsCodePointsWithInvalidBytesAsOne) {
  EXPECT_EQ(countCodePoints(""), 0u);
  EXPECT_EQ(countCodePoints("Büro"), 4u);
  EXPECT_EQ(countCodePoints("a\xff\xe2\x82"), 4u);

  std::string encoded;
  for (char32_t cp : {U'a', U'ß', U'€', U'\U0001F600', char32_t(0xD800)}) appendUtf8(encoded, cp);
  EXPECT_EQ(encoded, "aß€\U0001F600\xef\xbf\xbd");  // a surrogate cannot be encoded
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  const struct {
    char in;
    char out;
  } cases[] = {{'A', 'a'}, {'Z', 'z'}, {'a', 'a'}, {'@', '@'}, {'[', '['}, {'0', '0'}, {'\xC4', '\xC4'}};
  for (const auto& c : cases) EXPECT_EQ(asciiLower(c.in), c.out) << c.in;
}

TEST(AsciiCase, EqualsIgnoringAsciiCase) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"text", "TEXT", true},          {"Text", "tExT", true}, {"", "", true},
      {"text", "texts", false},        {"a@", "A`", false},  // '@' and '`' differ by the case bit only
      {"\xC3\x84", "\xC3\xA4", false},                       // Ä and ä: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(HexDigitValue, BothLetterCasesAndNothingElse) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},   {'G', -1},
               {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xB0', -1}};
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.value) << quote(std::string(1, c.c));
}

}  // namespace
}  // namespace brakmor
