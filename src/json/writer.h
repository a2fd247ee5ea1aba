// The JSON writer behind jsonMarshalCompact and jsonMarshalIndent: one token
// stream, two layouts. Internal to the json module; callers include
// json/json.h. Output grows in one string, or streams out in pieces; a failure
// (an instant that RFC 3339 cannot show) is remembered and returned by
// finish(), the text is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instant.h"
#include "json/kinds.h"

namespace brakmor::json::detail {

class Writer {
 public:
  explicit Writer(bool indented, int depth = 0) : indented_(indented), depth_(depth) {}

  // Hands the text to `sink` in pieces of about kStreamPiece bytes, in
  // order, as it is written, instead of keeping it whole; finish() hands
  // over the rest and returns an empty text.
  void streamTo(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }
  static constexpr std::size_t kStreamPiece = std::size_t{64} << 10;

  template <class V>
  void value(const V& v);

  // The document, with a closing line feed in the indented layout, or the
  // first error met while writing.
  Result<std::string> finish() &&;

  // Tokens; the record, list and map writers below put them together.
  void writeText(std::string_view text);
  void writeInteger(int64_t number);
  // The shortest decimal that reads back as the same double; a value that is
  // not finite has no JSON form and fails the document.
  void writeNumber(double number);
  void writeBool(bool flag);
  void writeNull();
  void writeInstant(const Instant& instant);
  void open(char bracket);
  // Before each member or element: a comma unless first, then the line break
  // and indentation of the indented layout.
  void separator(bool first);
  void writeKey(std::string_view key);
  void close(char bracket, bool empty);

 private:
  void newline();

  std::string out_;
  std::function<void(std::string_view)> sink_;
  bool indented_;
  int depth_ = 0;
  std::optional<Error> error_;
};

template <class V>
bool isEmptyMember(const V& v) {
  if constexpr (std::same_as<V, std::string> || Vector<V> || TextMap<V>) {
    return v.empty();
  } else if constexpr (std::same_as<V, bool>) {
    return !v;
  } else if constexpr (Integer<V> || std::same_as<V, double>) {
    return v == 0;
  } else if constexpr (std::same_as<V, std::optional<Instant>> || OptionalRecord<V>) {
    return !v.has_value();
  } else if constexpr (OptionalVector<V>) {
    return !v.has_value() || v->empty();
  } else {
    return false;  // instants and nested records are always written
  }
}

// The visitor a record's jsonFields drives while writing.
class MemberWriter {
 public:
  explicit MemberWriter(Writer& writer) : writer_(writer) {}

  template <class V>
  void field(std::string_view key, const V& v, Omit omit = Always) {
    if (omit == OmitEmpty && isEmptyMember(v)) return;
    writer_.separator(first_);
    first_ = false;
    writer_.writeKey(key);
    writer_.value(v);
  }

  bool empty() const { return first_; }

 private:
  Writer& writer_;
  bool first_ = true;
};

template <class V>
void Writer::value(const V& v) {
  if constexpr (std::same_as<V, std::string>) {
    writeText(v);
  } else if constexpr (std::same_as<V, bool>) {
    writeBool(v);
  } else if constexpr (Integer<V>) {
    writeInteger(v);
  } else if constexpr (std::same_as<V, double>) {
    writeNumber(v);
  } else if constexpr (std::same_as<V, Instant>) {
    writeInstant(v);
  } else if constexpr (std::same_as<V, std::optional<Instant>>) {
    if (v.has_value()) {
      writeInstant(*v);
    } else {
      writeNull();
    }
  } else if constexpr (Record<V>) {
    open('{');
    MemberWriter members(*this);
    V::jsonFields(members, v);
    close('}', members.empty());
  } else if constexpr (Vector<V>) {
    open('[');
    bool first = true;
    for (const auto& element : v) {
      separator(first);
      first = false;
      value(element);
    }
    close(']', first);
  } else if constexpr (OptionalVector<V> || OptionalRecord<V>) {
    if (v.has_value()) {
      value(*v);
    } else {
      writeNull();
    }
  } else if constexpr (requires(Writer & w) { v.writeJson(w); }) {
    // A member kind of its own, written with the token calls above.
    v.writeJson(*this);
  } else if constexpr (TextMap<V>) {
    // std::map orders std::string keys by unsigned bytes, the order the documents need.
    open('{');
    bool first = true;
    for (const auto& [key, text] : v) {
      separator(first);
      first = false;
      writeKey(key);
      writeText(text);
    }
    close('}', first);
  } else {
    static_assert(kUnsupported<V>, "this member kind has no JSON form");
  }
}

}  // namespace brakmor::json::detail
