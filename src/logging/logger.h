// The structured logger every subsystem writes to.
//
// A Logger writes one record per line to a Sink, as key=value text or as a
// JSON object: time, level, message, then the logger's fixed attributes in the
// order they were added, then the record's own attributes. Any attribute
// whose key looks like the name of a secret (IsSecretFieldName) is written
// with the value "[REDACTED]"; values and messages are never inspected.
//
// A Logger is a cheap immutable value: copies share the sink, and With /
// WithComponent return a new logger without changing the one they came from.
// Loggers may be used from several threads at once; each record reaches the
// sink as one Sink::Write call, so records never interleave within a line.
// A default-constructed Logger discards everything.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/instant.h"

namespace brakmor::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Where records go. Write receives one whole record line (with its "\n") per
// call and may be called from several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// The process's standard error: one ::write(2, ...) per record (more only
// after a partial write). Write failures are ignored: logging must not fail
// the operation that logs.
std::shared_ptr<Sink> StandardErrorSink();

// Collects records in memory, for tests. Thread-safe.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::string Contents() const;
  // Number of Write calls so far.
  std::size_t Writes() const;

 private:
  mutable std::mutex mutex_;
  std::string contents_;
  std::size_t writes_ = 0;
};

// An attribute value. An error is kept as its message text.
using Value = std::variant<std::string, int64_t, uint64_t, bool, std::chrono::nanoseconds, Instant>;

// Integer types other than bool and the character types, which would
// otherwise turn 'x' or true into numbers.
template <class T>
concept IntegerValue =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  // Without this overload a string literal would convert to bool.
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v != nullptr ? v : "")) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  template <IntegerValue T>
  Attr(std::string_view k, T v) : key(k) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> v)
      : key(k), value(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  Attr(std::string_view k, const Instant& v) : key(k), value(v) {}
  Attr(std::string_view k, const brakmor::Error& v) : key(k), value(v.Message()) {}
};

class Logger {
 public:
  // Discards every record.
  Logger() = default;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

  // True when a record at this level would be written.
  bool Enabled(Level level) const;

  // A logger whose records also carry these attributes, after the ones this
  // logger already carries.
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  struct Core;
  friend Logger New(std::shared_ptr<Sink> out, std::string_view serviceName, std::string_view levelWord,
                    std::string_view formatWord);

  std::shared_ptr<const Core> core_;
  // The fixed attributes, already redacted and rendered in the output form,
  // each with its leading separator.
  std::shared_ptr<const std::string> fixed_;
};

// A logger writing to out with the fixed attribute "service". levelWord is
// read by parseLevel; formatWord "text" (any letter case) gives text lines,
// every other word JSON lines.
Logger New(std::shared_ptr<Sink> out, std::string_view serviceName, std::string_view levelWord,
           std::string_view formatWord);

// The logger extended by the fixed attribute "component".
Logger WithComponent(const Logger& logger, std::string_view component);

// True when the lower-cased key contains one of the words that name secrets
// ("password", "token", "dsn", ...) anywhere as a substring.
bool IsSecretFieldName(std::string_view key);

// "debug", "warn", "error" (blanks around and letter case ignored); every
// other word gives Info.
Level parseLevel(std::string_view word);

// The level's output word: DEBUG, INFO, WARN, ERROR, with "+n"/"-n" for
// levels between or beyond them (WARN+2).
std::string levelText(Level level);

// The compact duration text: 0s, 3ns, 1µs, 2ms, 1.5s, 1h2m3.5s, 720h0m0s.
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace brakmor::logging
