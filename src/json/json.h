// The one JSON dialect of every document the program writes or reads: the
// descriptor, the lock file, manifests, the catalog, scan reports and the JSON
// documents inside containers. Hashes are computed over this writer's output,
// so its bytes are fixed: member order, omission, escapes and layout.
//
// A record describes its members once, in document order, with a static
// member template that both directions use (Self is R or const R):
//
//   struct Descriptor {
//     std::string Identifier;
//     int64_t RetentionSeconds = 0;
//     Instant CreatedAt;
//     template <class F, class Self>
//     static void jsonFields(F& f, Self& r) {
//       f.field("identifier", r.Identifier);
//       f.field("retention_seconds", r.RetentionSeconds, json::OmitEmpty);
//       f.field("created_at", r.CreatedAt);
//     }
//   };
//
// Member kinds: std::string; signed integers (int64_t in every record so
// far); bool; double (written only, for the reports the commands print:
// the shortest decimal that reads back as the same value); Instant (always written; the zero instant as
// 0001-01-01T00:00:00Z); std::optional<Instant> (absent: null); a nested
// record; std::optional of a record (absent: null); std::vector<X> of
// records or texts; std::optional<std::vector<X>>
// (absent: null, present and empty: []); std::map<std::string, std::string>
// (members in ascending byte order of their keys). OmitEmpty leaves a member
// out when it is "", 0, false, an absent instant, an absent or empty list,
// an absent record or an empty map.
//
// Reading: the input is one object or null, with nothing but whitespace
// around it. Keys match the field names ignoring letter case (the names of one
// record must differ in more than case); unknown keys are skipped but must be
// well-formed. A member that occurs again is decoded afresh and wins whole; a
// null member gives the zero value (an absent list or map). Members the input
// leaves out are zero, whatever defaults the record's constructor sets.
// Integers must be plain (no fraction, exponent, "+" or leading zero) and fit
// the member; no kind converts into another. Broken UTF-8 in texts reads as
// U+FFFD. The decoded record may take at most four bytes of heap per byte of
// input, plus 1 MiB; a document that needs more is refused (reader.h says
// what is counted). Error messages are German, lower case, with the byte
// offset; on an error the output record is left untouched.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/kinds.h"
#include "json/reader.h"
#include "json/writer.h"

namespace brakmor::json {

// The compact layout: no whitespace outside texts, no line feed at the end.
// Fails only for an instant that RFC 3339 cannot show (a year outside
// 0..9999), with formatRFC3339's error.
template <class R>
Result<std::string> jsonMarshalCompact(const R& record) {
  static_assert(detail::Record<R>, "a JSON document is a record with jsonFields");
  detail::Writer writer(false);
  writer.value(record);
  return std::move(writer).finish();
}

// The indented layout (two blanks per level, "key": value, empty objects and
// lists as {} and [] on the key's line) followed by one line feed.
template <class R>
Result<std::string> jsonMarshalIndent(const R& record) {
  static_assert(detail::Record<R>, "a JSON document is a record with jsonFields");
  detail::Writer writer(true);
  writer.value(record);
  return std::move(writer).finish();
}

// The indented layout of a record that stands `depth` levels deep in a
// document, without the closing line feed: the text jsonMarshalIndent gives
// it there, to be put into such a document.
template <class R>
Result<std::string> jsonMarshalIndentAt(const R& record, int depth) {
  static_assert(detail::Record<R>, "a JSON document is a record with jsonFields");
  detail::Writer writer(true, depth);
  writer.value(record);
  Result<std::string> text = std::move(writer).finish();
  if (text) text->pop_back();
  return text;
}

// The compact layout handed to `consume` piece by piece, in order, never held
// whole: the way to hash a large document. Fails as jsonMarshalCompact does,
// when `consume` may have seen part of the text.
template <class R, class Consume>
Status jsonStreamCompact(const R& record, Consume&& consume) {
  static_assert(detail::Record<R>, "a JSON document is a record with jsonFields");
  detail::Writer writer(false);
  writer.streamTo([&](std::string_view piece) { consume(piece); });
  writer.value(record);
  Result<std::string> rest = std::move(writer).finish();
  if (!rest) return rest.error();
  return Ok();
}

// The indented layout handed to `consume` piece by piece, as
// jsonStreamCompact hands the compact one: for writing a large document to a
// file without holding its text.
template <class R, class Consume>
Status jsonStreamIndent(const R& record, Consume&& consume) {
  static_assert(detail::Record<R>, "a JSON document is a record with jsonFields");
  detail::Writer writer(true);
  writer.streamTo([&](std::string_view piece) { consume(piece); });
  writer.value(record);
  Result<std::string> rest = std::move(writer).finish();
  if (!rest) return rest.error();
  return Ok();
}

// Fills `out` from the bytes by the reading rules above; on an error `out`
// keeps what it held. letGo (when given) is told now and then of ranges of
// the bytes that reading has passed, for an input mapped from a file.
template <class R>
Status jsonUnmarshal(std::string_view bytes, R& out, std::function<void(std::size_t, std::size_t)> letGo) {
  static_assert(detail::Record<R>, "a JSON document is a record with jsonFields");
  R fresh{};
  detail::resetToZero(fresh);
  detail::Reader reader(bytes);
  reader.letGoWith(std::move(letGo));
  if (!reader.readDocument([&] { return reader.decode(fresh, {}); })) return reader.takeError();
  out = std::move(fresh);
  return Ok();
}

// As above, without letGo.
template <class R>
Status jsonUnmarshal(std::string_view bytes, R& out) {
  return jsonUnmarshal(bytes, out, {});
}

}  // namespace brakmor::json
