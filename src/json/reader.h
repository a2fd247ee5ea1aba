// The JSON reader behind jsonUnmarshal: a pull parser that decodes straight
// into the record, so memory grows with the record and not with a tree.
// Internal to the json module; callers include json/json.h.
//
// Every bracket counts towards one nesting limit, inside skipped unknown
// values too, and skipping is iterative, so hostile nesting fails early
// instead of exhausting the stack. The first error stops the reader; its
// message (German, lower case, with the byte offset) is taken by takeError().
//
// Memory is bounded by the input's length too. Valid JSON can ask for far
// more than it is long: each "{}" in a list of records becomes a whole record
// of a few hundred bytes. Every block of heap the decoded form takes (list
// storage by capacity, texts past their inline buffer, map nodes) and the
// reader's own buffers are charged against a budget proportional to the
// input, before the block is taken where its size is known beforehand; past
// the budget the reader stops. Lists are counted by a look-ahead and allocated
// once, exactly: no spare capacity, no copies while growing (a list that is
// not well-formed cannot be counted and grows, each step charged first).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "json/kinds.h"

namespace brakmor::json::detail {

inline constexpr int kMaxDepth = 1000;

// The budget: heap bytes per input byte, and a base so that small documents
// never meet it. Written documents need well under it: a compact manifest of
// small files or directories takes about 1.7 bytes per byte, one of bare
// one-letter entries 2.6, a chunk index less than one. Time follows memory
// here, so the factor also bounds how long the largest accepted document takes.
inline constexpr std::size_t kBudgetPerInputByte = 4;
inline constexpr std::size_t kBudgetBase = std::size_t{1} << 20;

constexpr std::size_t memoryBudget(std::size_t inputLength) {
  if (inputLength > (std::numeric_limits<std::size_t>::max() - kBudgetBase) / kBudgetPerInputByte) {
    return std::numeric_limits<std::size_t>::max();
  }
  return inputLength * kBudgetPerInputByte + kBudgetBase;
}

// How many times over the input the counting look-ahead may scan in all.
// Each list is scanned once for its own count and once more for each list it
// is nested in: twice for the chunks of a manifest entry. A record holding a
// list of its own kind could nest as deep as the depth limit allows and have
// its innermost list scanned hundreds of times; past this allowance lists
// grow as they are read instead.
inline constexpr std::size_t kLookAheadPerInputByte = 3;

// What the allocator takes for a block of `bytes`: a size word in front and
// 16-byte granules, 32 bytes at the least (glibc's layout; near enough elsewhere).
constexpr std::size_t heapBlock(std::size_t bytes) {
  if (bytes == 0) return 0;
  return std::max<std::size_t>(32, (bytes + sizeof(std::size_t) + 15) / 16 * 16);
}

// The heap a text holds: none while it fits the object's inline buffer.
std::size_t textHeap(const std::string& text);

// The heap of one node of a text map: colour and three links, then key and
// text (whose own heap is charged as texts).
template <class M>
constexpr std::size_t textMapNode() {
  return heapBlock(4 * sizeof(void*) + sizeof(typename M::value_type));
}

// A member kind of its own: a type that reads itself with the reader's
// public calls (readListEach, say). A null value resets it to V{}.
template <class V, class R>
concept ReadsItself = requires(V& v, R& reader, std::string_view field) {
  { v.readJson(reader, field) } -> std::same_as<bool>;
};

// Stands for a list whose elements are handed on one by one and not kept:
// it has the counts, and so the charges, of the list it stands for.
template <class X>
class ShadowList {
 public:
  using value_type = X;
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void reserve(std::size_t capacity) { capacity_ = std::max(capacity_, capacity); }
  void add() { ++size_; }

 private:
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reading lets go of the input behind it in steps of this many bytes.
inline constexpr std::size_t kLetGoStep = std::size_t{2} << 20;

// A member of a text map as read, with its place among the members.
struct TextMember {
  std::string key;
  std::string text;
  std::size_t order = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view input)
      : in_(input),
        budget_(memoryBudget(input.size())),
        lookAhead_(input.size() > std::numeric_limits<std::size_t>::max() / kLookAheadPerInputByte
                       ? std::numeric_limits<std::size_t>::max()
                       : input.size() * kLookAheadPerInputByte) {}

  // The whole input: whitespace, one object (handed to readObjectBody) or
  // null, whitespace, end.
  template <class ReadObject>
  bool readDocument(ReadObject&& readObjectBody);

  template <class V>
  bool decode(V& v, std::string_view field);

  Error takeError() { return std::move(*error_); }

  // A list at the current position, read element by element into a fresh X
  // that `each` is handed and that is dropped after it; charged as the list
  // held whole would be, so the same documents pass. False when each does.
  template <class X, class Each>
  bool readListEach(std::string_view field, Each&& each);
  std::size_t position() const { return pos_; }
  // Moves to a position a reading of the same input reached before.
  void seek(std::size_t pos) { pos_ = pos; }
  // Told, now and then, of a range of the input that reading has passed
  // (behind it, or scanned ahead by the look-ahead), so that a mapped input
  // can give the pages back; the range may be read again later.
  void letGoWith(std::function<void(std::size_t, std::size_t)> letGo) { letGo_ = std::move(letGo); }

  // The most heap charged at any one time, and the most that may be.
  std::size_t peakCharge() const { return peak_; }
  std::size_t budget() const { return budget_; }

  // True when the decoded key names the field: ASCII letters match in either
  // case, U+017F matches "s" and U+212A matches "k"; everything else exactly.
  static bool keyMatches(std::string_view key, std::string_view name);

 private:
  template <class R>
  bool readRecord(R& record);
  // An object of texts; a null value reads as the empty text.
  template <class M>
  bool readTextMap(M& map, std::string_view field);
  // Puts the members into the map, sorted, a later duplicate winning.
  template <class M>
  void fillTextMap(M& map, std::vector<TextMember>& members);
  template <class OnMember>
  bool readObject(OnMember&& onMember);
  template <class OnElement>
  bool readArray(OnElement&& onElement);
  template <class X, class A>
  bool readList(std::vector<X, A>& list, std::string_view field);
  // Storage for as many elements as the list or object at pos_ holds, when
  // it is well-formed; otherwise the storage grows as it is read.
  template <class L>
  bool reserveForEntries(L& list);
  // Room for one more element; a list whose count was known has it.
  template <class L>
  bool roomForOneMore(L& list);
  // Grows the storage to `capacity` elements, charged first.
  template <class L>
  bool reserveList(L& list, std::size_t capacity, std::size_t pos);
  // Hands the input behind pos_ to letGo_, a step at a time.
  void passed();
  // The elements of the list or the members of the object at pos_, by a
  // look-ahead that leaves the reader as it was; none when it is not
  // well-formed, which reading it then reports where it gets to, or when the
  // look-ahead's allowance is spent.
  std::optional<std::size_t> countEntries();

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
  // A member's key into out (when given), then the colon and the whitespace
  // after it.
  bool readKey(std::string* out);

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

  // Counts heap bytes against the budget; false, naming pos, past it.
  bool charge(std::size_t bytes, std::size_t pos);
  // A block charged before was given back.
  void release(std::size_t bytes) { charged_ -= std::min(bytes, charged_); }
  bool overBudget(std::size_t pos);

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
  std::size_t budget_;
  std::size_t charged_ = 0;
  std::size_t peak_ = 0;
  std::size_t lookAhead_;  // bytes the look-ahead may still scan
  std::string key_;        // the key of the member being matched
  std::string scratch_;    // instant texts
  std::optional<Error> error_;
  std::function<void(std::size_t, std::size_t)> letGo_;
  std::size_t letGoneTo_ = 0;  // reading has handed on the input before this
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
    if (!readKey(&key_) || !onMember(key_)) return false;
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
    passed();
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
  // Gathered first and put into the map in order: inserted one by one in the
  // order a hostile document chooses, each member would walk a deep tree.
  std::vector<TextMember> members;
  if (!reserveForEntries(members)) return false;
  const bool read = readObject([&](const std::string& key) {
    if (!peekIs('n') && !peekIs('"')) return kindError(field, "texte als werte");
    if (!roomForOneMore(members)) return false;
    TextMember& member = members.emplace_back(TextMember{key, {}, members.size()});
    // The key is a copy of the reader's buffer; the text charges itself. The
    // member's tree node is charged now, so that a flood stops while it is read.
    if (!charge(textHeap(member.key) + textMapNode<M>(), pos_)) return false;
    return peekIs('n') ? readNull() : readText(&member.text);
  });
  if (!read) return false;
  fillTextMap(map, members);
  return true;
}

template <class M>
void Reader::fillTextMap(M& map, std::vector<TextMember>& members) {
  const auto before = [](const TextMember& a, const TextMember& b) {
    const int order = a.key.compare(b.key);
    return order != 0 ? order < 0 : a.order < b.order;
  };
  // Written maps come in order already.
  if (!std::is_sorted(members.begin(), members.end(), before)) std::sort(members.begin(), members.end(), before);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
      release(textMapNode<M>());
      continue;
    }
    map.emplace_hint(map.end(), std::move(members[i].key), std::move(members[i].text));
  }
  release(heapBlock(members.capacity() * sizeof(TextMember)));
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
    return readList(v, field);
  } else if constexpr (OptionalVector<V>) {
    if (!peekIs('[')) return kindError(field, "eine liste");
    v.emplace();
    return decode(*v, field);
  } else if constexpr (OptionalRecord<V>) {
    if (!peekIs('{')) return kindError(field, "ein objekt");
    v.emplace();
    return decode(*v, field);
  } else if constexpr (TextMap<V>) {
    return readTextMap(v, field);
  } else if constexpr (ReadsItself<V, Reader>) {
    return v.readJson(*this, field);
  } else {
    static_assert(kUnsupported<V>, "this member kind has no JSON form");
  }
}

template <class X, class Each>
bool Reader::readListEach(std::string_view field, Each&& each) {
  // The steps of an optional list read by decode, with a shadow for storage.
  if (atEnd()) return unexpectedEnd();
  if (!peekIs('[')) return kindError(field, "eine liste");
  ShadowList<X> list;
  if (!reserveForEntries(list)) return false;
  return readArray([&] {
    if (!roomForOneMore(list)) return false;
    list.add();
    X element{};
    return decode(element, field) && each(element);
  });
}

template <class X, class A>
bool Reader::readList(std::vector<X, A>& list, std::string_view field) {
  list.clear();
  if (!reserveForEntries(list)) return false;
  return readArray([&] {
    if (!roomForOneMore(list)) return false;
    // Decoding sets the whole element, zeroing what the input leaves out.
    return decode(list.emplace_back(), field);
  });
}

template <class L>
bool Reader::reserveForEntries(L& list) {
  const std::optional<std::size_t> count = countEntries();
  return !count.has_value() || reserveList(list, *count, pos_);
}

template <class L>
bool Reader::roomForOneMore(L& list) {
  return list.size() < list.capacity() || reserveList(list, std::max<std::size_t>(1, 2 * list.size()), pos_);
}

template <class L>
bool Reader::reserveList(L& list, std::size_t capacity, std::size_t pos) {
  using X = typename L::value_type;
  const std::size_t had = list.capacity();
  if (capacity <= had) return true;
  if (capacity > budget_ / sizeof(X)) return overBudget(pos);
  // The old block is given back only after the elements moved into the new one.
  if (!charge(heapBlock(capacity * sizeof(X)), pos)) return false;
  list.reserve(capacity);
  release(heapBlock(had * sizeof(X)));
  return true;
}

}  // namespace brakmor::json::detail
