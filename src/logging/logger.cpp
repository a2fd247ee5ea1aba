/*
 * Turns log calls into single lines, either JSON objects or key=value text, and hands them to a
 * sink. New builds the settings, which derived loggers share, and With renders attributes once
 * into a fixed text that later records reuse. Log checks the level first, then joins time, level,
 * message, fixed text and the call's own attributes, and passes the finished line on in one Write.
 * Attributes go through one redaction step on the way, whether fixed or given with a record. The
 * rest formats levels, durations and times for the two layouts.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/text.h"
#include "io/write_all.h"

namespace brakmor::logging {

// Shared by a logger and those derived from it. The layout must not change once With has run,
// because the fixed attributes are already rendered in it.
struct Logger::Core {
  std::shared_ptr<Sink> sink;
  Level minimum = Level::Info;
  bool text = false;
};

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Entries must be lower case, since keys are folded before the search. The array size must equal
// the number of words: a spare slot would be an empty view, which is found in every key and would
// redact everything.
constexpr std::array<std::string_view, 15> kSecretWords = {
    "password",     "passwort",    "secret",     "token",          "credential", "authorization", "api_key",
    "apikey",       "private_key", "privatekey", "encryption_key", "passphrase", "dsn",           "connection_string",
    "recovery_code"};

// Lower-cases text for comparison with ASCII words. Of all non-ASCII
// characters only KELVIN SIGN and LATIN CAPITAL I WITH DOT ABOVE lower-case
// to ASCII letters; every other one (and every invalid byte) becomes a byte
// that no ASCII word can match, so this equals full Unicode lower-casing for
// the purpose of finding ASCII words.
std::string foldForAsciiMatch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(asciiLower(static_cast<char>(b)));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t width = decodeUtf8(text, i, cp);
    // An invalid byte has width 0; stepping over one byte keeps the loop moving.
    i += width == 0 ? 1 : width;
    if (width != 0 && cp == 0x212A) {
      out.push_back('k');
    } else if (width != 0 && cp == 0x130) {
      out.push_back('i');
    } else {
      out.push_back('\x80');
    }
  }
  return out;
}

bool isUnicodeSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Strips Unicode white space from both ends and returns a view into the caller's text, so that
// text has to outlive the result.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t width = decodeUtf8(text, 0, cp);
    if (width == 0 || !isUnicodeSpace(cp)) break;
    text.remove_prefix(width);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t width = decodeUtf8(text, start, cp);
    // The character must reach exactly to the end of the text. For "warn" followed by U+00A0,
    // start lands on the first of two bytes, the width is 2 and both go; stray continuation bytes
    // do not fit and end the trimming.
    if (width != text.size() - start || !isUnicodeSpace(cp)) break;
    text.remove_suffix(width);
  }
  return text;
}

template <class Int>
void appendInteger(std::string& out, Int value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendMillisTime(std::string& out, const Instant& instant) { out += formatRFC3339Milliseconds(instant); }

// When the instant cannot be shown as RFC 3339, the error message takes its place as a JSON
// string, so the record is still written and stays valid JSON.
void appendJsonTime(std::string& out, const Instant& instant) {
  const Result<std::string> text = formatRFC3339(instant);
  appendJsonText(out, text ? *text : text.error().Message());
}

// Unquoted, a space, "=" or a quotation mark would blur where a key=value pair ends, and an empty
// text would leave nothing after the "=". Invalid UTF-8 and unprintable characters force quotes as
// well.
bool needsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t width = decodeUtf8(text, i, cp);
    if (width == 0 || !isPrintable(cp) || cp == ' ' || cp == '=' || cp == '"') return true;
    i += width;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    appendQuoted(out, text);
  } else {
    out.append(text);
  }
}

void appendTextValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendTextString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += formatDuration(v);
        } else if constexpr (std::is_same_v<T, Instant>) {
          appendMillisTime(out, v);
        } else {
          // Takes the remaining alternatives of Value, so a new one that is not an integer needs
          // its own branch here and in appendJsonValue.
          appendInteger(out, v);
        }
      },
      value);
}

void appendJsonValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJsonText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // JSON carries durations as a plain count of nanoseconds: 1.5 seconds is 1500000000 here
          // but "1.5s" in the text layout.
          appendInteger(out, static_cast<int64_t>(v.count()));
        } else if constexpr (std::is_same_v<T, Instant>) {
          appendJsonTime(out, v);
        } else {
          appendInteger(out, v);
        }
      },
      value);
}

// The value an attribute is written with: "[REDACTED]" when its key names a
// secret. Every attribute, fixed or per record, goes out through here; a
// reference, so an attribute is never copied.
const Value& redactedValue(const Attr& attr) {
  // Static because a reference to it is returned. The other result refers into attr and is valid
  // only as long as attr is.
  static const Value redacted{std::string(kRedacted)};
  return IsSecretFieldName(attr.key) ? redacted : attr.value;
}

// Appends one attribute with its leading separator.
void appendAttr(std::string& out, bool text, const Attr& attr) {
  const Value& value = redactedValue(attr);
  if (text) {
    out.push_back(' ');
    appendTextString(out, attr.key);
    out.push_back('=');
    appendTextValue(out, value);
  } else {
    out.push_back(',');
    appendJsonText(out, attr.key);
    out.push_back(':');
    appendJsonValue(out, value);
  }
}

// Writes the fraction of value / 10^precision (".25", trailing zeros and an
// empty fraction left out) backwards from end; returns the new start and the
// integer part.
char* writeFraction(char* end, uint64_t& value, int precision) {
  // Turns true at the first nonzero digit from the right, which drops trailing zeros but keeps
  // inner ones: 1050 at precision 3 skips the 0, writes 5 and 0, gives ".05" and leaves 1 in
  // value.
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const uint64_t digit = value % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* writeInteger(char* end, uint64_t value) {
  // The body runs at least once, so zero is written as "0"; the "0m0s" after full hours depends on
  // that.
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

class StandardError final : public Sink {
 public:
  void Write(std::string_view line) override {
    // The mutex keeps the pieces of a partially written record together.
    std::lock_guard<std::mutex> lock(mutex_);
    // Nowhere left to report a failure to write the log.
    (void)io::writeAll(STDERR_FILENO, line);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Sink> StandardErrorSink() {
  // One instance for the whole process, so loggers that write to standard error through it share
  // one mutex; separate instances would not keep each other's lines apart. Initialising a local
  // static is thread-safe.
  static const std::shared_ptr<Sink> sink = std::make_shared<StandardError>();
  return sink;
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Text and counter change under the same lock. The counter counts calls, which equals records
  // when Log is the caller.
  contents_.append(line);
  ++writes_;
}

std::string MemorySink::Contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made before the lock is released, so later writes do not touch it.
  return contents_;
}

std::size_t MemorySink::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// A word counts anywhere in the key and in any case: "accessToken" folds to "accesstoken", which
// contains "token".
bool IsSecretFieldName(std::string_view key) {
  const std::string folded = foldForAsciiMatch(key);
  for (std::string_view word : kSecretWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

// Surrounding white space and case do not matter. Anything that is not one of the three words, the
// empty text included, means Info.
Level parseLevel(std::string_view word) {
  const std::string folded = foldForAsciiMatch(trimSpace(word));
  if (folded == "debug") return Level::Debug;
  if (folded == "warn") return Level::Warn;
  if (folded == "error") return Level::Error;
  return Level::Info;
}

// A level between the named ones is shown as the nearest name below it plus the distance, so one
// above Warn is "WARN+1". Below Debug the distance is negative and brings its own sign, as in
// "DEBUG-1".
std::string levelText(Level level) {
  // Widened to 64 bits so that the subtractions below cannot overflow.
  const int64_t value = static_cast<int>(level);
  const auto named = [](std::string base, int64_t delta) {
    if (delta == 0) return base;
    if (delta > 0) base.push_back('+');
    appendInteger(base, delta);
    return base;
  };
  if (value < static_cast<int>(Level::Info)) return named("DEBUG", value - static_cast<int>(Level::Debug));
  if (value < static_cast<int>(Level::Warn)) return named("INFO", value - static_cast<int>(Level::Info));
  if (value < static_cast<int>(Level::Error)) return named("WARN", value - static_cast<int>(Level::Warn));
  return named("ERROR", value - static_cast<int>(Level::Error));
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  const int64_t count = duration.count();
  // The magnitude as unsigned, so the most negative duration works too.
  uint64_t value = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  // The longest result, the most negative duration with hours and nine decimals, takes 25 bytes.
  char buffer[32];
  char* const end = buffer + sizeof buffer;
  char* start = end;
  if (value < 1000000000) {
    // Returned early, as the branches below would write "0ns".
    if (value == 0) return "0s";
    *--start = 's';
    int precision = 0;
    if (value < 1000) {
      *--start = 'n';
    } else if (value < 1000000) {
      // The precision is the number of decimal digits between a nanosecond and the chosen unit.
      // The sign's two bytes go in last byte first because the text grows towards the front.
      precision = 3;
      *--start = '\xB5';  // MICRO SIGN in UTF-8
      *--start = '\xC2';
    } else {
      precision = 6;
      *--start = 'm';
    }
    start = writeFraction(start, value, precision);
    start = writeInteger(start, value);
  } else {
    *--start = 's';
    // Takes the nine digits below a second off value, which holds whole seconds afterwards.
    start = writeFraction(start, value, 9);
    start = writeInteger(start, value % 60);
    value /= 60;
    if (value > 0) {
      *--start = 'm';
      start = writeInteger(start, value % 60);
      value /= 60;
      // Hours are reached only through the minutes, so 3600 seconds read "1h0m0s".
      if (value > 0) {
        *--start = 'h';
        start = writeInteger(start, value);
      }
    }
  }
  if (count < 0) *--start = '-';
  return std::string(start, end);
}

// An unknown level word gives Info, and a format word other than "text", in any case, gives JSON.
// A null sink is accepted and yields a logger that stays disabled.
Logger New(std::shared_ptr<Sink> out, std::string_view serviceName, std::string_view levelWord,
           std::string_view formatWord) {
  auto core = std::make_shared<Logger::Core>();
  core->sink = std::move(out);
  core->minimum = parseLevel(levelWord);
  core->text = equalsIgnoringAsciiCase(formatWord, "text");
  Logger logger;
  logger.core_ = std::move(core);
  // With reads both the core and the fixed text, so both must be set before it is called.
  logger.fixed_ = std::make_shared<const std::string>();
  return logger.With({Attr("service", serviceName)});
}

Logger WithComponent(const Logger& logger, std::string_view component) {
  return logger.With({Attr("component", component)});
}

bool Logger::Enabled(Level level) const {
  // A logger without a core or a sink is disabled at every level; Log relies on this check before
  // it uses either.
  return core_ != nullptr && core_->sink != nullptr && static_cast<int>(level) >= static_cast<int>(core_->minimum);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // Without a core there is no layout to render in, so the logger comes back unchanged.
  if (core_ == nullptr) return *this;
  // Extends a copy, since the fixed text is shared with other copies of this logger, which must
  // not gain the new attributes.
  std::string fixed = *fixed_;
  for (const Attr& attr : attrs) appendAttr(fixed, core_->text, attr);
  Logger derived = *this;
  derived.fixed_ = std::make_shared<const std::string>(std::move(fixed));
  return derived;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;  // before any formatting
  const Instant now = Instant::NowLocal();
  std::string line;
  // A starting size only; the line still grows when the attributes need more.
  line.reserve(96 + msg.size() + fixed_->size());
  if (core_->text) {
    line += "time=";
    appendMillisTime(line, now);
    line += " level=";
    line += levelText(level);
    line += " msg=";
    appendTextString(line, msg);
    line += *fixed_;
    for (const Attr& attr : attrs) appendAttr(line, true, attr);
    line += '\n';
  } else {
    line += "{\"time\":";
    appendJsonTime(line, now);
    line += ",\"level\":";
    appendJsonText(line, levelText(level));
    line += ",\"msg\":";
    appendJsonText(line, msg);
    // Already in this layout, each attribute with its leading separator, so it can follow the
    // message directly.
    line += *fixed_;
    for (const Attr& attr : attrs) appendAttr(line, false, attr);
    line += "}\n";
  }
  // The whole record, line feed included, goes out in one call, so a sink that locks per call
  // never mixes two records.
  core_->sink->Write(line);
}

}  // namespace brakmor::logging
