/*
 * Walks byte strings one code point at a time and writes them out in escaped forms for messages,
 * terminals and JSON. The loops rest on decodeUtf8: a width of 0 marks a malformed byte, which
 * they deal with alone before moving on by one. The escapers differ in what they let through:
 * quoting follows isPrintable, the terminal form stops controls and some direction marks, and the
 * JSON form picks out bytes with a table and copies the stretches between escapes whole.
 */
#include "base/text.h"

#include <array>

namespace brakmor {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Writes exactly the given number of digits, highest first, with leading zeros: 0xB in 2 digits
// gives 0b. Higher bits of value are dropped.
void appendHex(std::string& out, unsigned long value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

// pos must be less than text.size(), since the first byte is read unchecked. codePoint is left
// untouched when the result is 0.
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& codePoint) {
  const std::size_t left = text.size() - pos;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) {
    codePoint = b0;
    return 1;
  }
  // Bytes 0x80 to 0xC1 match no branch and reach the final return 0: they are continuation bytes,
  // or leads that could only begin an overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !isContinuation(at(1))) return 0;
    // For C3 A9, 3 shifted left by 6 is 0xC0, and adding 0x29 gives U+00E9.
    codePoint = (char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = at(1);
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (b1 < low || b1 > high || !isContinuation(at(2))) return 0;
    codePoint = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (at(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = at(1);
    // After F0, a second byte below 0x90 would spell a value under U+10000, which has a shorter
    // form.
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (b1 < low || b1 > high || !isContinuation(at(2)) || !isContinuation(at(3))) return 0;
    codePoint =
        (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    return 4;
  }
  return 0;
}

void appendUtf8(std::string& out, char32_t cp) {
  // These values have no UTF-8 form; the replacement character keeps the appended bytes
  // well-formed.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits go into the lead byte, then 6 bits into each byte
    // after it.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t countCodePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t cp;
    const std::size_t width = decodeUtf8(text, i, cp);
    // A malformed byte must still move i on, or the loop would never end.
    i += width == 0 ? 1 : width;
  }
  return count;
}

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Controls, format characters, separators other than the ASCII blank, and
  // private-use characters are shown escaped so a message cannot hide them.
  if (cp <= 0xA0 || cp == 0xAD) return false;
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
  if ((cp >= 0x205F && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0x3000) return false;
  if ((cp >= 0xD800 && cp <= 0xF8FF) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  // The mask catches the last two code points of each plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters. Private-use planes begin at U+F0000.
  if ((cp & 0xFFFE) == 0xFFFE || cp >= 0xF0000) return false;
  return true;
}

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t width = decodeUtf8(text, i, cp);
    if (width == 0) {
      out += "\\x";
      // Shows the raw byte, since there is no code point to show: a lone FF becomes \xff.
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    i += width;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      appendUtf8(out, cp);
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

std::string displaySafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendDisplaySafe(out, text);
  return out;
}

void appendDisplaySafe(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII, nearly every text, is shown as it is: copied in runs.
    std::size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F) ++run;
    // Bytes from 0x80 up end the run whether char is signed or not: as negative values they fail
    // the lower bound, as unsigned ones the upper.
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp = 0;
    const std::size_t width = decodeUtf8(text, i, cp);
    // The control characters tested here are one byte wide, so printing text[i] and stepping by
    // one suits them as well as malformed bytes.
    if (width == 0 || cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out.append(text.substr(i, width));
    }
    i += width;
  }
}

namespace {

// Bytes that are copied as they are without a second look: printable ASCII
// other than the quote, the backslash and the three HTML characters.
constexpr std::array<bool, 256> kPlainJsonBytes = [] {
  // Bytes left false only take the slower path below and are not necessarily escaped. DEL is set
  // to true, as JSON does not require an escape for it.
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

void appendJsonText(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t plainStart = 0;  // runs of bytes that need no escape are copied at once
  // plainStart is the first byte not yet written. Each escape must flush up to its own position
  // and then move plainStart past the bytes it replaces, or text would be lost or written twice.
  const auto flush = [&](std::size_t end) { out.append(text.substr(plainStart, end - plainStart)); };
  for (std::size_t i = 0; i < text.size();) {
    // Identifiers, paths and names are mostly plain: skip those bytes fast.
    while (i < text.size() && kPlainJsonBytes[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      char32_t cp;
      const std::size_t width = decodeUtf8(text, i, cp);
      if (width != 0 && cp != 0x2028 && cp != 0x2029) {
        // A valid character joins the pending run and is copied later together with its
        // neighbours.
        i += width;
        continue;
      }
      flush(i);
      // U+2028 and U+2029 are legal in JSON, but older JavaScript takes them as line ends inside
      // string literals.
      out += width == 0 ? "\\ufffd" : (cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += width == 0 ? 1 : width;
      plainStart = i;
      continue;
    }
    const char* escape = nullptr;
    switch (b) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      // With these three escaped, a text such as </script> cannot end the element when the JSON is
      // embedded in HTML; a JSON parser still reads the same characters.
      case '<':
        escape = "\\u003c";
        break;
      case '>':
        escape = "\\u003e";
        break;
      case '&':
        escape = "\\u0026";
        break;
      default:
        break;
    }
    if (escape == nullptr && b >= 0x20) {
      ++i;
      continue;
    }
    flush(i);
    if (escape != nullptr) {
      out += escape;
    } else {
      out += "\\u00";
      appendHex(out, b, 2);
    }
    plainStart = ++i;
  }
  // Writes the tail after the last escape; a text that needed none is copied whole here.
  flush(text.size());
  out.push_back('"');
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Lowering ASCII letters never changes the length, so unequal sizes settle the answer. Letters
  // outside ASCII must match byte for byte, whatever the locale.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace brakmor
