// Text helpers shared by every module: UTF-8 decoding as the rest of the
// program understands it, the "%q" quoting of messages, the escaping of texts
// from files before they reach the terminal, the escaping of JSON texts (one
// rule for every document and log line), and the ASCII-only case and hex
// digit rules that keys, flags and digests are read with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brakmor {

// Decodes the code point starting at text[pos]. Returns its length in bytes,
// or 0 when the bytes there are not well-formed UTF-8 (overlong forms,
// surrogates, values above U+10FFFF and cut sequences included); callers then
// treat that single byte as U+FFFD and go on with the next byte.
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& codePoint);

void appendUtf8(std::string& out, char32_t codePoint);

// Number of code points, each invalid byte counting as one.
std::size_t countCodePoints(std::string_view text);

// The "%q" form: double quotes, backslash before quote and backslash, named
// escapes (\a \b \f \n \r \t \v), \xHH for other control bytes and for bytes
// that are not UTF-8, \uHHHH or \UHHHHHHHH for other non-printable characters.
std::string quote(std::string_view text);
void appendQuoted(std::string& out, std::string_view text);

// True when quote() would write every character as itself.
bool isPrintable(char32_t codePoint);

// Text read from files, made harmless for a terminal: C0 controls (tab and
// line feed included) and DEL as \xHH, C1 controls and the bidirectional
// embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069) as
// \uHHHH, and each byte that is not well-formed UTF-8 as \xHH (a lone 0x9b is
// a control sequence introducer to some terminals). Everything else stays
// byte for byte, backslashes included, so names and Windows paths read as
// they are.
std::string displaySafe(std::string_view text);
// displaySafe's text appended to out.
void appendDisplaySafe(std::string& out, std::string_view text);

// Appends text as a JSON string literal, quotes included: \" \\ \b \f \n \r
// \t, \u00XX for other control characters, \u003c \u003e \u0026 for < > &,
// \u2028 \u2029, and \ufffd for each byte that is not well-formed UTF-8.
void appendJsonText(std::string& out, std::string_view text);

// 'A'..'Z' to 'a'..'z'; every other byte, non-ASCII ones included, unchanged.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal after asciiLower on every byte.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either letter case), or -1 for any other
// character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 0-9 and a-f: the digits of the program's own hexadecimal texts.
constexpr bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace brakmor
