// The JSON reader behind jsonUnmarshal: a pull parser that decodes straight
// into the record, so memory grows with the record and not with a tree.
// Internal to the json module; callers include json/json.h.
//
// Every bracket counts towards one nesting limit, inside skipped unknown
// values too, and skipping is iterative, so hostile nesting fails early
// instead of exhausting the stack. The first error stops the reader; its
// message (German, lower case, with the byte offset) is taken by takeError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/instant.h"
#include "json/kinds.h"

namespace brakmor::json::detail {

inline constexpr int kMaxDepth = 1000;

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // The whole input: whitespace, one object (handed to readObjectBody) or
  // null, whitespace, end.
  template <class ReadObject>
  bool readDocument(ReadObject&& readObjectBody);

  template <class V>
  bool decode(V& v, std::string_view field);

  Error takeError() { return std::move(*error_); }

  // True when the decoded key names the field: ASCII letters match in either
  // case, U+017F matches "s" and U+212A matches "k"; everything else exactly.
  static bool keyMatches(std::string_view key, std::string_view name);

 private:
  template <class R>
  bool readRecord(R& record);
  // An object of texts; a null value reads as the empty text.
  template <class M>
  bool readTextMap(M& map, std::string_view field);
  template <class OnMember>
  bool readObject(OnMember&& onMember);
  template <class OnElement>
  bool readArray(OnElement&& onElement);

  void skipWhitespace();
  bool atEnd() const { return pos_ >= in_.size(); }
  bool peekIs(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  bool consume(char c);
  // At "{" or "[": counts the level against the limit and steps over it.
  bool enter();
  void leave() { --depth_; }
  // After a member or element: true with more=true at ",", more=false at the
  // closing bracket (which is consumed and the level left), false on anything else.
  bool next(char closing, bool& more);
  // A member's key into key_, then the colon and the whitespace after it.
  bool readKey();

  bool readLiteral(std::string_view word);
  bool readNull() { return readLiteral("null"); }
  // A JSON text with escapes resolved and broken UTF-8 replaced; out may be
  // null to check and skip.
  bool readText(std::string* out);
  // The escape whose backslash is at pos_, resolved into out (when given).
  bool readEscape(std::string* out);
  // \uXXXX, with a following low surrogate escape joined to a high one.
  bool readUnicodeEscape(std::string* out);
  bool readInteger(int64_t& out, int64_t min, int64_t max, int bits, std::string_view field);
  bool readBool(bool& out, std::string_view field);
  bool readInstant(Instant& out, std::string_view field);
  bool skipNumber();
  bool skipValue();

  bool fail(std::string message);
  bool unexpectedEnd();
  // The byte at pos_ cannot stand here.
  bool syntaxError();
  // The value at pos_ is well-formed JSON of another kind than the field's
  // (or not well-formed at all, which is reported as such).
  bool kindError(std::string_view field, std::string_view expected);

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string key_;      // the key of the member being matched
  std::string scratch_;  // instant texts
  std::optional<Error> error_;
};

template <class V>
void resetToZero(V& v);

// Sets every described member to its zero value; members a record keeps
// outside its JSON form are left as the default constructor made them.
class ZeroingVisitor {
 public:
  template <class V>
  void field(std::string_view, V& v, Omit = Always) {
    resetToZero(v);
  }
};

template <class V>
void resetToZero(V& v) {
  v = V{};
  if constexpr (Record<V>) {
    ZeroingVisitor zero;
    V::jsonFields(zero, v);
  }
}

// The visitor a record's jsonFields drives for one member of the input: the
// first field whose name matches the key decodes the value.
class MemberMatcher {
 public:
  MemberMatcher(Reader& reader, const std::string& key) : reader_(reader), key_(key) {}

  template <class V>
  void field(std::string_view name, V& v, Omit = Always) {
    // key_ refers to the reader's key buffer, which decoding a nested record
    // overwrites; it is not looked at again once a field matched.
    if (matched_ || !Reader::keyMatches(key_, name)) return;
    matched_ = true;
    ok_ = reader_.decode(v, name);
  }

  bool matched() const { return matched_; }
  bool ok() const { return ok_; }

 private:
  Reader& reader_;
  const std::string& key_;
  bool matched_ = false;
  bool ok_ = true;
};

template <class ReadObject>
bool Reader::readDocument(ReadObject&& readObjectBody) {
  skipWhitespace();
  if (atEnd()) return unexpectedEnd();
  if (peekIs('n')) {
    if (!readNull()) return false;
  } else if (peekIs('{')) {
    if (!readObjectBody()) return false;
  } else {
    return kindError({}, {});
  }
  skipWhitespace();
  if (!atEnd()) return fail("unerwartete daten nach dem json-dokument an position " + std::to_string(pos_));
  return true;
}

template <class OnMember>
bool Reader::readObject(OnMember&& onMember) {
  if (!enter()) return false;
  skipWhitespace();
  if (consume('}')) {
    leave();
    return true;
  }
  for (bool more = true; more;) {
    skipWhitespace();
    if (!readKey() || !onMember(key_)) return false;
    skipWhitespace();
    if (!next('}', more)) return false;
  }
  return true;
}

template <class OnElement>
bool Reader::readArray(OnElement&& onElement) {
  if (!enter()) return false;
  skipWhitespace();
  if (consume(']')) {
    leave();
    return true;
  }
  for (bool more = true; more;) {
    skipWhitespace();
    if (!onElement()) return false;
    skipWhitespace();
    if (!next(']', more)) return false;
  }
  return true;
}

template <class R>
bool Reader::readRecord(R& record) {
  return readObject([&](const std::string& key) {
    MemberMatcher matcher(*this, key);
    R::jsonFields(matcher, record);
    return matcher.matched() ? matcher.ok() : skipValue();
  });
}

template <class M>
bool Reader::readTextMap(M& map, std::string_view field) {
  if (!peekIs('{')) return kindError(field, "ein objekt");
  map.clear();
  return readObject([&](const std::string& key) {
    std::string text;
    if (peekIs('n')) {
      if (!readNull()) return false;
    } else if (!peekIs('"')) {
      return kindError(field, "texte als werte");
    } else if (!readText(&text)) {
      return false;
    }
    map.insert_or_assign(key, std::move(text));
    return true;
  });
}

template <class V>
bool Reader::decode(V& v, std::string_view field) {
  if (atEnd()) return unexpectedEnd();
  if (peekIs('n')) {
    // null leaves the member at its zero value; for lists and maps that means absent.
    if (!readNull()) return false;
    resetToZero(v);
    return true;
  }
  // A member met again is decoded afresh: the last occurrence wins whole.
  if constexpr (std::same_as<V, std::string>) {
    if (!peekIs('"')) return kindError(field, "einen text");
    v.clear();
    return readText(&v);
  } else if constexpr (std::same_as<V, bool>) {
    return readBool(v, field);
  } else if constexpr (Integer<V>) {
    int64_t number = 0;
    if (!readInteger(number, std::numeric_limits<V>::min(), std::numeric_limits<V>::max(), sizeof(V) * 8, field)) {
      return false;
    }
    v = static_cast<V>(number);
    return true;
  } else if constexpr (std::same_as<V, Instant>) {
    return readInstant(v, field);
  } else if constexpr (std::same_as<V, std::optional<Instant>>) {
    Instant instant;
    if (!readInstant(instant, field)) return false;
    v = instant;
    return true;
  } else if constexpr (Record<V>) {
    if (!peekIs('{')) return kindError(field, "ein objekt");
    resetToZero(v);
    return readRecord(v);
  } else if constexpr (Vector<V>) {
    if (!peekIs('[')) return kindError(field, "eine liste");
    v.clear();
    return readArray([&] {
      auto& element = v.emplace_back();
      resetToZero(element);
      return decode(element, field);
    });
  } else if constexpr (OptionalVector<V>) {
    if (!peekIs('[')) return kindError(field, "eine liste");
    v.emplace();
    return decode(*v, field);
  } else if constexpr (TextMap<V>) {
    return readTextMap(v, field);
  } else {
    static_assert(kUnsupported<V>, "this member kind has no JSON form");
  }
}

}  // namespace brakmor::json::detail
