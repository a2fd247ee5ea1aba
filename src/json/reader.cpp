/*
 * Implements a recursive-descent JSON scanner over one byte range, with pos_ as the cursor that
 * the read and skip functions share. They return false on failure after fail has stored a message,
 * and callers pass that false straight up. The typed readers decode members, while skipValue
 * checks and passes over a value without storing it. countEntries uses skipValue to look ahead and
 * then rewinds. Memory taken by texts goes through charge, which refuses input that would decode
 * to more than budget_.
 */
#include "json/reader.h"

#include <algorithm>

#include "base/text.h"

namespace brakmor::json::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool readHex4(std::string_view in, std::size_t pos, char32_t& value) {
  // The length is checked first so that the loop cannot read past the input. On false, value may
  // hold a partial number.
  if (pos + 4 > in.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int digit = hexDigitValue(in[i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return true;
}

// The character a one-letter escape stands for; 0 for a letter that names
// none (\u included, which has its own reading).
char singleLetterEscape(char letter) {
  switch (letter) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

std::string fieldPrefix(std::string_view field, std::size_t pos) {
  std::string message = "das feld ";
  appendQuoted(message, field);
  message += " an position ";
  message += std::to_string(pos);
  return message;
}

}  // namespace

std::size_t textHeap(const std::string& text) {
  static const std::size_t kInline = std::string().capacity();
  // A text short enough for the string's inline buffer costs no heap. A longer one counts as a
  // block of its capacity plus the terminating zero.
  return text.capacity() > kInline ? heapBlock(text.capacity() + 1) : 0;
}

// Walks key and name together, where one name letter may match two or three key bytes. Names must
// be ASCII, because a key byte from 0x80 up matches only through the two special letters that fold
// to s and k.
bool Reader::keyMatches(std::string_view key, std::string_view name) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < key.size(); ++j) {
    if (j >= name.size()) return false;
    const char want = asciiLower(name[j]);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (asciiLower(key[i]) != want) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF" && want == 's') {  // U+017F, long s
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {  // U+212A, Kelvin sign
      i += 3;
    } else {
      return false;
    }
  }
  // The key may have run out early: "created" stops at 7 of the 10 letters of "created_at" and
  // does not match.
  return j == name.size();
}

void Reader::skipWhitespace() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Reader::consume(char c) {
  if (!peekIs(c)) return false;
  ++pos_;
  return true;
}

bool Reader::enter() {
  // Checked before anything changes, so a refused bracket leaves depth_ and pos_ as they were.
  // Each successful call needs a matching leave, which next does when it meets the closing
  // bracket.
  if (depth_ >= kMaxDepth) {
    return fail("die json-daten sind an position " + std::to_string(pos_) + " zu tief verschachtelt");
  }
  ++depth_;
  ++pos_;
  return true;
}

// Expects whitespace to be skipped already. After a comma the caller must read another entry,
// which is how "[1,]" fails: the bracket is no start of a value.
bool Reader::next(char closing, bool& more) {
  if (consume(',')) {
    more = true;
    return true;
  }
  if (consume(closing)) {
    leave();
    more = false;
    return true;
  }
  return atEnd() ? unexpectedEnd() : syntaxError();
}

bool Reader::readKey(std::string* out) {
  if (!peekIs('"')) return atEnd() ? unexpectedEnd() : syntaxError();
  // readText appends, so an old key has to be cleared first. A null out checks the key without
  // keeping it.
  if (out != nullptr) out->clear();
  if (!readText(out)) return false;
  skipWhitespace();
  if (!consume(':')) return atEnd() ? unexpectedEnd() : syntaxError();
  skipWhitespace();
  return true;
}

bool Reader::readLiteral(std::string_view word) {
  for (char c : word) {
    if (atEnd()) return unexpectedEnd();
    if (in_[pos_] != c) return syntaxError();
    ++pos_;
  }
  return true;
}

bool Reader::readText(std::string* out) {
  const std::size_t start = pos_;
  // Taken before the append, so that the charge at the closing quote covers only the heap this
  // text added.
  const std::size_t heapBefore = out != nullptr ? textHeap(*out) : 0;
  ++pos_;  // the opening quote
  for (;;) {
    // Runs of plain ASCII are copied in one go.
    const std::size_t runStart = pos_;
    while (pos_ < in_.size()) {
      const unsigned char b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    if (out != nullptr) out->append(in_.substr(runStart, pos_ - runStart));
    if (atEnd()) return unexpectedEnd();
    const unsigned char b = static_cast<unsigned char>(in_[pos_]);
    if (b == '"') {
      ++pos_;
      // Only growth is new: a buffer read into again keeps its block.
      const std::size_t heapAfter = out != nullptr ? textHeap(*out) : 0;
      return heapAfter <= heapBefore || charge(heapAfter - heapBefore, start);
    }
    // JSON allows control characters in texts only as escapes, so a raw line feed or tab is an
    // error here.
    if (b < 0x20) {
      return fail("unzulässiges steuerzeichen in einem text an position " + std::to_string(pos_));
    }
    if (b >= 0x80) {
      char32_t codePoint;
      const std::size_t width = decodeUtf8(in_, pos_, codePoint);
      if (out != nullptr) out->append(width == 0 ? kReplacement : in_.substr(pos_, width));
      // A width of 0 means broken UTF-8. Only one byte is passed then, so reading resumes at the
      // very next byte and a quote there still ends the text.
      pos_ += width == 0 ? 1 : width;
      continue;
    }
    // Only a backslash is left.
    if (!readEscape(out)) return false;
  }
}

bool Reader::readEscape(std::string* out) {
  if (pos_ + 1 >= in_.size()) return unexpectedEnd();
  const char letter = in_[pos_ + 1];
  if (letter == 'u') return readUnicodeEscape(out);
  const char plain = singleLetterEscape(letter);
  if (plain == 0) return fail("ungültige escape-sequenz in einem text an position " + std::to_string(pos_));
  if (out != nullptr) out->push_back(plain);
  pos_ += 2;
  return true;
}

bool Reader::readUnicodeEscape(std::string* out) {
  char32_t unit;
  if (!readHex4(in_, pos_ + 2, unit)) {
    // With fewer than the six bytes of a whole escape left, the input counts as cut off, whatever
    // those bytes are.
    if (in_.size() - pos_ < 6) return unexpectedEnd();
    return fail("ungültige escape-sequenz in einem text an position " + std::to_string(pos_));
  }
  pos_ += 6;
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    // A high surrogate takes the next escape only when that is its low half;
    // otherwise it stands for U+FFFD and the next escape is read on its own.
    char32_t low;
    if (unit <= 0xDBFF && in_.substr(pos_, 2) == "\\u" && readHex4(in_, pos_ + 2, low) && low >= 0xDC00 &&
        low <= 0xDFFF) {
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      pos_ += 6;
    } else {
      unit = 0xFFFD;
    }
  }
  if (out != nullptr) appendUtf8(*out, unit);
  return true;
}

bool Reader::readInteger(int64_t& out, int64_t min, int64_t max, int bits, std::string_view field) {
  const std::size_t start = pos_;
  const bool negative = consume('-');
  if (atEnd()) return unexpectedEnd();
  if (!isDigit(in_[pos_])) {
    // After a minus only a digit can follow in JSON, so this is bad syntax. Without one, the value
    // may be well-formed but of another kind, which kindError sorts out.
    if (negative) return syntaxError();
    pos_ = start;
    return kindError(field, "eine ganze zahl");
  }
  // The magnitude may reach |min|, one more than max.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  uint64_t magnitude = 0;
  bool overflow = false;
  if (in_[pos_] == '0') {
    ++pos_;
    if (pos_ < in_.size() && isDigit(in_[pos_])) return syntaxError();  // leading zero
  } else {
    while (pos_ < in_.size() && isDigit(in_[pos_])) {
      const uint64_t digit = static_cast<uint64_t>(in_[pos_] - '0');
      // Tests before multiplying, so magnitude never passes limit. With limit 127 and magnitude
      // 12, digit 7 gives 120 / 10 = 12 and fits, while digit 8 gives 119 / 10 = 11 and overflows.
      // The remaining digits are still consumed, to find where the number ends.
      if (magnitude > (limit - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) {
    // kindError judges the byte at pos_. Left on the point of 1.5, it would report an invalid
    // character instead of the wrong kind.
    pos_ = start;
    return kindError(field, "eine ganze zahl");
  }
  if (overflow) {
    return fail(fieldPrefix(field, start) + " erwartet eine ganze zahl im " + std::to_string(bits) + "-bit-bereich");
  }
  // Negating in unsigned arithmetic also works for the smallest value, whose magnitude has no
  // positive int64_t.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool Reader::readBool(bool& out, std::string_view field) {
  if (peekIs('t')) {
    // Set before the word is checked, so out means nothing when false is returned.
    out = true;
    return readLiteral("true");
  }
  if (peekIs('f')) {
    out = false;
    return readLiteral("false");
  }
  return kindError(field, "einen wahrheitswert");
}

bool Reader::readInstant(Instant& out, std::string_view field) {
  if (!peekIs('"')) return kindError(field, "einen zeitpunkt");
  // Kept because readText moves pos_, while a date error should point at the opening quote.
  const std::size_t start = pos_;
  // The buffer is shared by all instants, so later ones are charged only if they make it grow.
  scratch_.clear();
  if (!readText(&scratch_)) return false;
  Result<Instant> parsed = parseRFC3339(scratch_);
  if (!parsed.has_value()) return fail(fieldPrefix(field, start) + ": " + parsed.error().Message());
  out = *parsed;
  return true;
}

bool Reader::skipNumber() {
  consume('-');
  if (atEnd()) return unexpectedEnd();
  if (in_[pos_] == '0') {
    // A digit after the zero is left unread; in "[01]" the following call of next meets the 1 and
    // refuses it.
    ++pos_;
  } else if (isDigit(in_[pos_])) {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  } else {
    return syntaxError();
  }
  // A point or an exponent needs at least one digit after it, so "1." and "1e+" fail.
  const auto digits = [&] {
    if (atEnd()) return unexpectedEnd();
    if (!isDigit(in_[pos_])) return syntaxError();
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    return true;
  };
  if (consume('.') && !digits()) return false;
  if (consume('e') || consume('E')) {
    if (!consume('+')) consume('-');
    if (!digits()) return false;
  }
  return true;
}

bool Reader::skipValue() {
  // Iterative, with the open brackets kept in a string: depth is bounded by
  // kMaxDepth, not by the call stack.
  std::string closers;
  for (;;) {
    // One value starts here.
    skipWhitespace();
    if (atEnd()) return unexpectedEnd();
    bool complete = true;
    switch (in_[pos_]) {
      case '{':
        if (!enter()) return false;
        skipWhitespace();
        if (consume('}')) {
          leave();
        } else {
          closers.push_back('}');
          if (!readKey(nullptr)) return false;
          // The key is read, so the outer loop must now read its value before anything can be
          // closed.
          complete = false;
        }
        break;
      case '[':
        if (!enter()) return false;
        skipWhitespace();
        if (consume(']')) {
          leave();
        } else {
          closers.push_back(']');
          complete = false;
        }
        break;
      case '"':
        if (!readText(nullptr)) return false;
        break;
      case 't':
        if (!readLiteral("true")) return false;
        break;
      case 'f':
        if (!readLiteral("false")) return false;
        break;
      case 'n':
        if (!readNull()) return false;
        break;
      default:
        if (in_[pos_] != '-' && !isDigit(in_[pos_])) return syntaxError();
        if (!skipNumber()) return false;
        break;
    }
    if (!complete) continue;
    // Close finished containers until one wants another member or element.
    for (;;) {
      if (closers.empty()) return true;
      skipWhitespace();
      bool more = false;
      const char closing = closers.back();
      if (!next(closing, more)) return false;
      if (more) {
        if (closing == '}') {
          skipWhitespace();
          if (!readKey(nullptr)) return false;
        }
        break;
      }
      closers.pop_back();
    }
  }
}

void Reader::passed() {
  // Waits until at least kLetGoStep bytes have gathered, so letGo_ is not called for every small
  // value. The ranges reported here adjoin without overlap.
  if (!letGo_ || pos_ < letGoneTo_ + kLetGoStep) return;
  letGo_(letGoneTo_, pos_);
  letGoneTo_ = pos_;
}

// Counts the members or elements of the container at pos_, then puts pos_ and depth_ back so that
// the real reading starts at the same bracket. The ranges given to letGo_ on the way are read
// again, so their bytes must stay readable afterwards.
std::optional<std::size_t> Reader::countEntries() {
  // Nested containers would be scanned again at every level. lookAhead_ limits that total, and
  // once it is used up callers get no count.
  if (lookAhead_ == 0) return std::nullopt;
  const std::size_t start = pos_;
  std::size_t scannedTo = start;  // handed to letGo_ up to here
  const int depth = depth_;
  const char closing = in_[pos_] == '{' ? '}' : ']';
  std::size_t count = 0;
  bool ok = enter();
  skipWhitespace();
  if (ok && !consume(closing)) {
    for (bool more = true; ok && more;) {
      // An object's entry is a key and a value, a list's only a value. skipValue skips leading
      // whitespace itself, but readKey does not.
      ok = (closing == ']' || (skipWhitespace(), readKey(nullptr))) && skipValue();
      if (ok) {
        ++count;
        skipWhitespace();
        ok = next(closing, more);
      }
      if (letGo_ && pos_ >= scannedTo + kLetGoStep) {
        letGo_(scannedTo, pos_);
        scannedTo = pos_;
      }
    }
  }
  // One scan may run past the remaining allowance; the minimum stops the unsigned value at 0
  // instead of wrapping.
  lookAhead_ -= std::min(lookAhead_, pos_ - start);
  pos_ = start;
  depth_ = depth;
  if (ok) return count;
  // Skipping charges nothing, so only a malformed list or object ends up
  // here; reading it meets the same or an earlier error.
  error_.reset();
  return std::nullopt;
}

bool Reader::charge(std::size_t bytes, std::size_t pos) {
  // charged_ never exceeds budget_ here, so the subtraction cannot wrap, as adding a huge bytes to
  // charged_ could. A refused charge changes neither total.
  if (bytes > budget_ - charged_) return overBudget(pos);
  charged_ += bytes;
  peak_ = std::max(peak_, charged_);
  return true;
}

bool Reader::overBudget(std::size_t pos) {
  return fail("die json-daten brauchen an position " + std::to_string(pos) +
              " dekodiert mehr als die für ihre länge erlaubten " + std::to_string(budget_) + " bytes speicher");
}

bool Reader::fail(std::string message) {
  // The first error wins, as it lies closest to the cause. That is why countEntries has to clear
  // the error of a failed look-ahead.
  if (!error_.has_value()) error_ = Error::Plain(std::move(message));
  return false;
}

bool Reader::unexpectedEnd() { return fail("unerwartetes ende der json-daten"); }

bool Reader::syntaxError() {
  if (atEnd()) return unexpectedEnd();
  const unsigned char b = static_cast<unsigned char>(in_[pos_]);
  std::string shown;
  // Printable ASCII is shown as itself and other bytes in hex, so a line feed appears as 0x0a and
  // no broken UTF-8 enters the message.
  if (b >= 0x20 && b < 0x7F) {
    shown = std::string("'") + static_cast<char>(b) + "'";
  } else {
    constexpr char kHex[] = "0123456789abcdef";
    shown = std::string("0x") + kHex[b >> 4] + kHex[b & 0xF];
  }
  return fail("ungültiges zeichen " + shown + " an position " + std::to_string(pos_));
}

bool Reader::kindError(std::string_view field, std::string_view expected) {
  if (atEnd()) return unexpectedEnd();
  // Only a byte that can begin a JSON value is reported as the wrong kind: true for an integer
  // names the field, while x is a syntax error.
  switch (in_[pos_]) {
    case '{':
    case '[':
    case '"':
    case 't':
    case 'f':
    case 'n':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      break;
    default:
      return syntaxError();
  }
  // An empty expected text marks the document itself, which has no field name to show.
  if (expected.empty()) return fail("das dokument an position " + std::to_string(pos_) + " ist kein json-objekt");
  return fail(fieldPrefix(field, pos_) + " erwartet " + std::string(expected));
}

}  // namespace brakmor::json::detail
