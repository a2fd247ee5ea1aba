/*
 * Builds error values and rewords them on the way up. Prefixed, Detail, Wrap and Restated copy the
 * error and change the text alone, so its sentinels and errno outlast the rewording and Is still
 * answers in outer layers. Errors that start from Plain or an errno carry no sentinel.
 */
#include "base/error.h"

#include <cstring>

#include "base/text.h"

namespace brakmor {

Error::Error(const Sentinel& sentinel) : message_(sentinel.message), sentinels_{&sentinel} {}

Error Error::Plain(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::FromErrno(int errnoValue) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  std::string text = strerror_r(errnoValue, buffer, sizeof buffer);
  if (!text.empty()) text[0] = asciiLower(text[0]);
  Error e = Plain(std::move(text));
  e.errno_ = errnoValue;
  return e;
}

Error Error::FromErrno(int errnoValue, std::string_view cause) {
  Error e = Plain(std::string(cause));
  e.errno_ = errnoValue;
  return e;
}

Error Error::Prefixed(std::string_view prefix) const {
  Error e = *this;
  // The text is rebuilt in the copy while message_ stays intact, so prefix may even view this
  // error's own message.
  e.message_.reserve(prefix.size() + 2 + message_.size());
  e.message_.assign(prefix).append(": ").append(message_);
  return e;
}

Error Error::Detail(std::string_view suffix) const {
  Error e = *this;
  e.message_.append(suffix);
  return e;
}

Error Error::Wrap(std::string_view prefix, std::string_view suffix) const {
  Error e = *this;
  e.message_.reserve(prefix.size() + message_.size() + suffix.size());
  e.message_.assign(prefix).append(message_).append(suffix);
  return e;
}

Error Error::Restated(std::string message) const {
  Error e = *this;
  e.message_ = std::move(message);
  return e;
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Sentinel* s : sentinels_) {
    // Addresses decide, not text: two sentinels with equal messages stay different.
    if (s == &sentinel) return true;
  }
  return false;
}

}  // namespace brakmor
