// The JSON writer and reader on the cases the reference data does not pin:
// layouts and omission, instants, lists absent versus empty, key matching,
// duplicates, member kinds, exact error messages and hostile nesting.
#include "json/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unit/json/record_shapes.h"

namespace brakmor::json {
namespace {

using shapes::Descriptor;
using shapes::Manifest;

// The civil fields are read in the given offset, not in UTC: at(2024, 3, 7, 15, 45, 2, 500000000,
// 3600) comes out as 15:45:02.5+01:00 in the writer tests, the same moment as 14:45:02.5Z.
Instant at(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanosecond = 0,
           int32_t offsetSeconds = 0) {
  return Instant::FromCivil({year, month, day, hour, minute, second, nanosecond}, offsetSeconds);
}

// A marshalling failure is recorded with its message, but the helper still returns an empty string
// rather than reading a result that holds no value. The caller's own comparison then fails as
// well, and the test carries on.
std::string compact(const auto& record) {
  auto out = jsonMarshalCompact(record);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.has_value() ? *out : std::string();
}

// Works like compact() for the indented layout, whose text ends in a newline after the closing
// brace. Expected strings have to include it; the compact layout has none.
std::string indented(const auto& record) {
  auto out = jsonMarshalIndent(record);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.has_value() ? *out : std::string();
}

// The reader's message for a document, or "" when it reads.
template <class R>
std::string readError(const std::string& document) {
  // The record is a throwaway, so a caller learns only whether and why reading failed. What
  // happens to an existing record on failure is tested separately with a prefilled one.
  R record;
  const Status status = jsonUnmarshal(document, record);
  return status.has_value() ? std::string() : status.error().Message();
}

// Both members are marked OmitEmpty, so a default Metadata is written as {}. Nested in other
// records, it shows that a record with nothing to write still appears.
struct Metadata {
  std::string Algorithm;
  int64_t Level = 0;
  // One field list names the members for writing and for reading. Self is left to deduction so
  // that the list can bind to a const record as well as to one being filled.
  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("algorithm", r.Algorithm, OmitEmpty);
    f.field("level", r.Level, OmitEmpty);
  }
};

// Puts a text, a nested record, a plain list, an optional list, a map and an optional instant side
// by side, none with OmitEmpty, so their empty forms can be compared. The calls in jsonFields fix
// the order of the members in the output, which the expected texts rely on.
struct Holder {
  std::string Name;
  Metadata Meta;
  std::vector<std::string> Tags;
  std::optional<std::vector<Metadata>> Items;
  std::map<std::string, std::string> Labels;
  std::optional<Instant> Until;
  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("name", r.Name);
    f.field("meta", r.Meta);
    f.field("tags", r.Tags);
    f.field("items", r.Items);
    f.field("labels", r.Labels);
    f.field("until", r.Until);
  }
};

TEST(JsonWriter, EmptyContainersAndAbsentMembersInBothLayouts) {
  const Holder holder;
  // Tags is a plain vector with no absent state, so it is written as []. Items and Until are
  // optionals without a value and become null.
  EXPECT_EQ(compact(holder), R"({"name":"","meta":{},"tags":[],"items":null,"labels":{},"until":null})");
  EXPECT_EQ(indented(holder),
            "{\n"
            "  \"name\": \"\",\n"
            "  \"meta\": {},\n"
            "  \"tags\": [],\n"
            "  \"items\": null,\n"
            "  \"labels\": {},\n"
            "  \"until\": null\n"
            "}\n");
}

TEST(JsonWriter, NestedMembersInBothLayouts) {
  Holder holder;
  holder.Name = "a&b";
  holder.Meta.Level = -3;
  holder.Tags = {"x", ""};
  // The optional must hold a list before the pushes below, since using -> on an empty optional is
  // undefined behaviour.
  holder.Items.emplace();
  holder.Items->push_back({});
  holder.Items->push_back({"zstd", 9});
  holder.Labels = {{"b", "2"}, {"B", "1"}, {"\xc3\xa4", "3"}, {"a", "<"}};
  // Half a second is given as 500000000 nanoseconds and is expected as .5, with the trailing zeros
  // dropped.
  holder.Until = at(2024, 3, 7, 15, 45, 2, 500000000, 3600);
  EXPECT_EQ(compact(holder),
            R"({"name":"a\u0026b","meta":{"level":-3},"tags":["x",""],"items":[{},{"algorithm":"zstd","level":9}],)"
            R"("labels":{"B":"1","a":"\u003c","b":"2","ä":"3"},"until":"2024-03-07T15:45:02.5+01:00"})");
  EXPECT_EQ(indented(holder),
            "{\n"
            "  \"name\": \"a\\u0026b\",\n"
            "  \"meta\": {\n"
            "    \"level\": -3\n"
            "  },\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    \"\"\n"
            "  ],\n"
            "  \"items\": [\n"
            "    {},\n"
            "    {\n"
            "      \"algorithm\": \"zstd\",\n"
            "      \"level\": 9\n"
            "    }\n"
            "  ],\n"
            "  \"labels\": {\n"
            "    \"B\": \"1\",\n"
            "    \"a\": \"\\u003c\",\n"
            "    \"b\": \"2\",\n"
            "    \"ä\": \"3\"\n"
            "  },\n"
            "  \"until\": \"2024-03-07T15:45:02.5+01:00\"\n"
            "}\n");
}

// Every member is marked OmitEmpty, so whatever still shows up in a default record is a kind to
// which the option does not apply: here the plain instant and the nested record.
struct Omittable {
  std::string Text;
  int64_t Number = 0;
  bool Flag = false;
  std::optional<Instant> When;
  std::vector<std::string> List;
  std::optional<std::vector<std::string>> MaybeList;
  std::map<std::string, std::string> Map;
  Instant Always;
  Metadata Nested;
  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("text", r.Text, OmitEmpty);
    f.field("number", r.Number, OmitEmpty);
    f.field("flag", r.Flag, OmitEmpty);
    f.field("when", r.When, OmitEmpty);
    f.field("list", r.List, OmitEmpty);
    f.field("maybe_list", r.MaybeList, OmitEmpty);
    f.field("map", r.Map, OmitEmpty);
    f.field("always", r.Always, OmitEmpty);
    f.field("nested", r.Nested, OmitEmpty);
  }
};

TEST(JsonWriter, OmitEmptyLeavesOutEmptyValuesButNotInstantsOrRecords) {
  Omittable record;
  EXPECT_EQ(compact(record), R"({"always":"0001-01-01T00:00:00Z","nested":{}})");
  record.MaybeList.emplace();  // present but empty is still left out
  EXPECT_EQ(compact(record), R"({"always":"0001-01-01T00:00:00Z","nested":{}})");

  record.Text = "t";
  record.Number = -1;
  record.Flag = true;
  // The optional now holds the default instant and is written in full. For an optional instant
  // OmitEmpty asks whether a value is present, not whether that value is the zero one.
  record.When = Instant();
  record.List = {"l"};
  record.MaybeList = std::vector<std::string>{"m"};
  record.Map = {{"k", "v"}};
  EXPECT_EQ(compact(record),
            R"({"text":"t","number":-1,"flag":true,"when":"0001-01-01T00:00:00Z","list":["l"],"maybe_list":["m"],)"
            R"("map":{"k":"v"},"always":"0001-01-01T00:00:00Z","nested":{}})");
}

TEST(JsonWriter, InstantsInTheirOwnOffset) {
  struct Case {
    Instant instant;
    const char* text;
  };
  // The cases cover a positive offset, UTC written as Z, the default instant, and a negative
  // offset with minutes: -(9 * 3600 + 30 * 60) is -34200 seconds, written as -09:30. The fraction
  // takes as many digits as it needs, from none up to nine.
  const Case cases[] = {
      {at(2024, 3, 7, 15, 45, 2, 500000000, 3600), "2024-03-07T15:45:02.5+01:00"},
      {at(2024, 3, 7, 14, 45, 2), "2024-03-07T14:45:02Z"},
      {Instant(), "0001-01-01T00:00:00Z"},
      {at(2024, 3, 7, 15, 45, 2, 123456789, -(9 * 3600 + 30 * 60)), "2024-03-07T15:45:02.123456789-09:30"},
  };
  for (const Case& c : cases) {
    Descriptor descriptor;
    descriptor.CreatedAt = c.instant;
    const std::string out = compact(descriptor);
    // Only the created_at member is searched for, so the other members of Descriptor can change
    // without touching this test.
    EXPECT_NE(out.find(std::string("\"created_at\":\"") + c.text + "\""), std::string::npos) << out;
  }
}

TEST(JsonWriter, InstantOutsideTheWritableYearsFailsTheWholeDocument) {
  Manifest manifest;
  manifest.Entries.emplace(1);
  // Year 10000 is the first one past the upper end. The instant sits inside a list entry, so the
  // failure has to travel up from a nested record to the result of the whole document, in both
  // layouts.
  manifest.Entries->front().ModifiedAt = at(10000, 1, 1, 0, 0, 0);
  auto compactResult = jsonMarshalCompact(manifest);
  ASSERT_FALSE(compactResult.has_value());
  EXPECT_EQ(compactResult.error().Message(), "das jahr 10000 liegt außerhalb von 0 bis 9999");
  auto indentResult = jsonMarshalIndent(manifest);
  ASSERT_FALSE(indentResult.has_value());
  EXPECT_EQ(indentResult.error().Message(), "das jahr 10000 liegt außerhalb von 0 bis 9999");

  // The entry gets a writable instant again (year 1), so that the next failure can only come from
  // ImmutableUntil. That member tests the lower end with year -1 and also sends the error through
  // an optional.
  manifest.Entries->front().ModifiedAt = Instant();
  manifest.ImmutableUntil = at(-1, 12, 31, 23, 59, 59);
  auto negative = jsonMarshalCompact(manifest);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Message(), "das jahr -1 liegt außerhalb von 0 bis 9999");
}

// A report's fractional figure: the shortest decimal that reads back the
// same, and no document at all for a value JSON cannot hold.
struct Measured {
  double Seconds = 0;
  template <class F, class Self>
  static void jsonFields(F& f, Self& m) {
    f.field("seconds", m.Seconds);
  }
};

// Whole values carry no decimal point (0, 123456789). Small ones may switch to an exponent of at
// least two digits: 1e-7 becomes 1e-07, while 0.007641098 stays in plain notation.
TEST(JsonWriter, NumbersAreTheShortestDecimalThatReadsBackAndOnlyFinite) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {{0, "0"},         {1.5, "1.5"},
               {0.1, "0.1"},     {0.007641098, "0.007641098"},
               {-2.25, "-2.25"}, {70.85169957631462, "70.85169957631462"},
               {1e-7, "1e-07"},  {123456789, "123456789"}};
  for (const auto& c : cases) {
    Result<std::string> out = jsonMarshalCompact(Measured{c.value});
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(*out, "{\"seconds\":" + std::string(c.text) + "}");
  }
  // Infinity and NaN have no JSON number form. Both must end in an error with the same message,
  // not in a substitute such as null.
  for (const double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    Result<std::string> out = jsonMarshalCompact(Measured{bad});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "eine zahl ohne endlichen wert hat keine JSON-form");
  }
}

TEST(JsonWriter, StreamingHandsOverTheCompactTextInOrderedPieces) {
  Manifest manifest;
  manifest.BackupID = "b";
  manifest.Entries.emplace();
  // The hashes alone come to 3000 * 64 = 192000 characters, enough that the text has to arrive in
  // several pieces. The counter goes into path, size and nanoseconds, so the entries differ and a
  // lost or swapped piece would show in the joined text.
  for (int i = 0; i < 3000; ++i) {
    manifest.Entries->push_back(
        {"/daten/" + std::to_string(i), "file", i, at(2024, 3, 7, 1, 2, 3, i), "0644", "", {}, std::string(64, 'a')});
  }
  std::vector<std::string> pieces;
  // The callback copies each view into a string, so the later join does not depend on the viewed
  // memory outliving the call.
  const Status streamed = jsonStreamCompact(manifest, [&](std::string_view piece) { pieces.emplace_back(piece); });
  ASSERT_TRUE(streamed.has_value()) << streamed.error().Message();
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  EXPECT_EQ(joined, compact(manifest));
  EXPECT_GT(pieces.size(), 2U) << "a large document is never held whole";

  // A failure is the marshaller's failure.
  manifest.Entries->back().ModifiedAt = at(10000, 1, 1, 0, 0, 0);
  // The unwritable instant is in the last entry, so the writer meets it only after thousands of
  // good ones. The check covers the returned status, not what the callback received before it.
  const Status failed = jsonStreamCompact(manifest, [](std::string_view) {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), jsonMarshalCompact(manifest).error().Message());
}

TEST(JsonReader, ListsKeepAbsentApartFromEmpty) {
  Manifest manifest;
  // The same record is read into three times on purpose. The second document leaves an empty list
  // behind, so the third, {}, also proves that a missing member is reset to absent and does not
  // keep its earlier value.
  ASSERT_TRUE(jsonUnmarshal(R"({"entries":null})", manifest).has_value());
  EXPECT_FALSE(manifest.Entries.has_value());
  ASSERT_TRUE(jsonUnmarshal(R"({"entries":[]})", manifest).has_value());
  ASSERT_TRUE(manifest.Entries.has_value());
  EXPECT_TRUE(manifest.Entries->empty());
  ASSERT_TRUE(jsonUnmarshal(R"({})", manifest).has_value());
  EXPECT_FALSE(manifest.Entries.has_value());

  Holder holder;
  // Null empties a plain list and a map, which have no absent state. As an element of a list of
  // records, null still takes a place and yields a default record, hence two items with levels 0
  // and 2.
  ASSERT_TRUE(jsonUnmarshal(R"({"tags":null,"labels":null,"items":[null,{"level":2}],"until":null})", holder));
  EXPECT_TRUE(holder.Tags.empty());
  EXPECT_TRUE(holder.Labels.empty());
  ASSERT_TRUE(holder.Items.has_value());
  ASSERT_EQ(holder.Items->size(), 2u);
  EXPECT_EQ((*holder.Items)[0].Level, 0);
  EXPECT_EQ((*holder.Items)[1].Level, 2);
  EXPECT_FALSE(holder.Until.has_value());
}

TEST(JsonReader, KeysMatchIgnoringLetterCase) {
  Descriptor descriptor;
  // The unknown member holds an object with its own "name". It must be skipped as a whole, without
  // the inner key reaching the outer Name.
  ASSERT_TRUE(jsonUnmarshal(R"({"Repository_ID":"r","IDENTIFIER":"i","unknown":{"name":"no"}})", descriptor));
  EXPECT_EQ(descriptor.RepositoryID, "r");
  EXPECT_EQ(descriptor.Identifier, "i");
  EXPECT_EQ(descriptor.Name, "");

  // U+017F (long s) folds to s and U+212A (Kelvin sign) to k; escapes are
  // resolved before matching.
  ASSERT_TRUE(
      jsonUnmarshal("{\"ha\xc5\xbfh_algorithm\":\"a\",\"chun\\u212a_fanout_depth\":3,"
                    "\"\\u006eame\":\"n\"}",
                    descriptor));
  EXPECT_EQ(descriptor.HashAlgorithm, "a");
  EXPECT_EQ(descriptor.ChunkFanoutDepth, 3);
  EXPECT_EQ(descriptor.Name, "n");

  // Other characters are no letters of the field names: dotted capital I,
  // dotless i, a prefix, a longer key.
  ASSERT_TRUE(
      jsonUnmarshal("{\"\xc4\xb0\x64\x65ntifier\":\"x\",\"\xc4\xb1\x64\x65ntifier\":\"y\",\"nam\":\"p\","
                    "\"names\":\"q\",\"name \":\"r\"}",
                    descriptor));
  // The previous document set Name to "n", so the empty text shows two things: none of the
  // near-miss keys matched, and a member missing from the new document was cleared.
  EXPECT_EQ(descriptor.Identifier, "");
  EXPECT_EQ(descriptor.Name, "");
}

// A repeated member replaces the earlier one instead of merging with it. The second "meta" has no
// algorithm, so "a" is gone; the second "labels" drops x and y, and inside it the later z wins. A
// null label value reads as an empty text. "NAME" counts as a repeat of "name" because keys match
// without regard to case, and its null clears the text.
TEST(JsonReader, LastDuplicateWinsWhole) {
  Holder holder;
  ASSERT_TRUE(jsonUnmarshal(R"({"meta":{"algorithm":"a","level":1},"labels":{"x":"1","y":"2"},)"
                            R"("tags":["p","q"],"meta":{"level":5},"labels":{"z":"3","z":"4","w":null},"tags":["r"],)"
                            R"("name":"first","NAME":null})",
                            holder));
  EXPECT_EQ(holder.Meta.Algorithm, "");
  EXPECT_EQ(holder.Meta.Level, 5);
  EXPECT_EQ(holder.Labels, (std::map<std::string, std::string>{{"w", ""}, {"z", "4"}}));
  EXPECT_EQ(holder.Tags, std::vector<std::string>{"r"});
  EXPECT_EQ(holder.Name, "");
}

// The initialisers are deliberately not zero, so a member the reader sets to zero can be told from
// one it left alone.
struct WithDefaults {
  int64_t Version = 1;
  std::string Kind = "local";
  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("version", r.Version);
    f.field("kind", r.Kind);
  }
};

TEST(JsonReader, MissingMembersAreZeroWhateverTheConstructorSets) {
  WithDefaults record;
  ASSERT_TRUE(jsonUnmarshal("{}", record));
  EXPECT_EQ(record.Version, 0);
  EXPECT_EQ(record.Kind, "");
  // The defaults are put back first, otherwise the zeros from the previous read would hide a null
  // that changes nothing. A top-level null, with blanks around it, reads like {}.
  record = WithDefaults();
  ASSERT_TRUE(jsonUnmarshal(" null ", record));
  EXPECT_EQ(record.Version, 0);
  EXPECT_EQ(record.Kind, "");
}

// The name comes first and is valid; the failure follows at format_version. That "kept" survives
// shows that values reach the caller's record only once the whole document has been read.
TEST(JsonReader, FailureLeavesTheRecordUntouched) {
  Descriptor descriptor;
  descriptor.Name = "kept";
  descriptor.FormatVersion = 7;
  EXPECT_FALSE(jsonUnmarshal(R"({"name":"new","format_version":1.5})", descriptor));
  EXPECT_EQ(descriptor.Name, "kept");
  EXPECT_EQ(descriptor.FormatVersion, 7);
}

struct Narrow {
  int32_t Value = 0;
  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("value", r.Value);
  }
};

TEST(JsonReader, Integers) {
  struct Case {
    const char* number;
    bool ok;
    int64_t value;
  };
  // The table goes right up to both 64-bit limits and one step past each. Notation matters as well
  // as value: 1.0 and 1e3 are whole numbers but are refused because of the fraction or exponent,
  // while -0 is accepted as 0. Leading zeros, a plus sign and quoted digits are refused too.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"-1.5", false, 0},
      {"01", false, 0},
      {"-01", false, 0},
      {"+1", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
      {"[1]", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Descriptor descriptor;
    const Status status = jsonUnmarshal(std::string("{\"format_version\":") + c.number + "}", descriptor);
    ASSERT_EQ(status.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(descriptor.FormatVersion, c.value);
    }
  }

  // A narrower member takes its own range.
  Narrow narrow;
  // The lower 32-bit limit fits, while 2147483648 is one more than INT32_MAX. It would fit in 64
  // bits, so the error, which names the 32-bit range, depends on the type of the member.
  ASSERT_TRUE(jsonUnmarshal(R"({"value":-2147483648})", narrow));
  EXPECT_EQ(narrow.Value, INT32_MIN);
  EXPECT_EQ(readError<Narrow>(R"({"value":2147483648})"),
            "das feld \"value\" an position 9 erwartet eine ganze zahl im 32-bit-bereich");
}

TEST(JsonReader, ErrorMessages) {
  struct Case {
    std::string document;
    std::string message;
  };
  // Positions are byte offsets counted from 0 and, for a wrong value, point at its first
  // character: {"format_version": takes up bytes 0 to 17, so the value is at 18. A bad escape is
  // reported at its backslash. A document that ends too early has no position in its message. A
  // byte order mark and a form feed count as invalid characters, not as blanks.
  const Case cases[] = {
      {"", "unerwartetes ende der json-daten"},
      {"  \n", "unerwartetes ende der json-daten"},
      {R"({"name":"x)", "unerwartetes ende der json-daten"},
      {R"({"name":"x",)", "unerwartetes ende der json-daten"},
      {R"({"name":x})", "ungültiges zeichen 'x' an position 8"},
      {R"({"a":1,})", "ungültiges zeichen '}' an position 7"},
      {R"({'a':1})", "ungültiges zeichen ''' an position 1"},
      {R"({"a" 1})", "ungültiges zeichen '1' an position 5"},
      {"\xef\xbb\xbf{}", "ungültiges zeichen 0xef an position 0"},
      {"{\f}", "ungültiges zeichen 0x0c an position 1"},
      {"{} {}", "unerwartete daten nach dem json-dokument an position 3"},
      {"{}x", "unerwartete daten nach dem json-dokument an position 2"},
      {"[]", "das dokument an position 0 ist kein json-objekt"},
      {"\"text\"", "das dokument an position 0 ist kein json-objekt"},
      {R"({"format_version":1.5})", "das feld \"format_version\" an position 18 erwartet eine ganze zahl"},
      {R"({"format_version":1e3})", "das feld \"format_version\" an position 18 erwartet eine ganze zahl"},
      {R"({"format_version":"1"})", "das feld \"format_version\" an position 18 erwartet eine ganze zahl"},
      {R"({"format_version":92233720368547758070})",
       "das feld \"format_version\" an position 18 erwartet eine ganze zahl im 64-bit-bereich"},
      {R"({"immutable":1})", "das feld \"immutable\" an position 13 erwartet einen wahrheitswert"},
      {R"({"name":5})", "das feld \"name\" an position 8 erwartet einen text"},
      {R"({"created_at":12})", "das feld \"created_at\" an position 14 erwartet einen zeitpunkt"},
      {R"({"created_at":"2024-03-07 15:45:02Z"})",
       "das feld \"created_at\" an position 14: ungültiger zeitpunkt \"2024-03-07 15:45:02Z\": "
       "das format ist nicht JJJJ-MM-TTThh:mm:ss"},
      {"{\"name\":\"a\tb\"}", "unzulässiges steuerzeichen in einem text an position 10"},
      {R"({"name":"a\x"})", "ungültige escape-sequenz in einem text an position 10"},
      {R"({"name":"\u12g4"})", "ungültige escape-sequenz in einem text an position 9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readError<Descriptor>(c.document), c.message) << c.document;
  }

  // These cases need Manifest for its list, nested record and text map. An error inside a list or
  // map names the member that holds it: the number at position 29 belongs to key "a", but the
  // message says "attributes". 2024 is a leap year, so 30 February is still one day too many.
  const Case manifestCases[] = {
      {R"({"entries":{}})", "das feld \"entries\" an position 11 erwartet eine liste"},
      {R"({"source":[]})", "das feld \"source\" an position 10 erwartet ein objekt"},
      {R"({"entries":[1]})", "das feld \"entries\" an position 12 erwartet ein objekt"},
      {R"({"source":{"attributes":{"a":1}}})", "das feld \"attributes\" an position 29 erwartet texte als werte"},
      {R"({"immutable_until":"2024-02-30T00:00:00Z"})",
       "das feld \"immutable_until\" an position 19: ungültiger zeitpunkt \"2024-02-30T00:00:00Z\": "
       "den tag gibt es in diesem monat nicht"},
  };
  for (const Case& c : manifestCases) {
    EXPECT_EQ(readError<Manifest>(c.document), c.message) << c.document;
  }
}

TEST(JsonReader, UnknownMembersAreSkippedButMustBeWellFormed) {
  // In each document the known name comes after the unknown member, so reading "n" proves that
  // skipping stopped at the right byte. Skipped values may use number forms that an integer member
  // refuses, and even a byte that is not valid UTF-8.
  const std::string ok[] = {
      R"({"x":{"deep":[1,-2.5e+3,0.0,1E-2,true,false,null,"\ud83d\ude00",{},[],[[]]]},"name":"n"})",
      R"({"x" : [ 1 , { "a" : "b" } ] , "name" : "n" })",
      "{\"x\":\"\xff\",\t\"name\"\r\n:\"n\"}",
  };
  for (const std::string& document : ok) {
    Descriptor descriptor;
    const Status status = jsonUnmarshal(document, descriptor);
    ASSERT_TRUE(status.has_value()) << document << ": " << status.error().Message();
    EXPECT_EQ(descriptor.Name, "n");
  }
  const std::string bad[] = {
      R"({"x":1.})",   R"({"x":.5})",    R"({"x":1e})",    R"({"x":-})",        R"({"x":01})",
      R"({"x":[1,]})", R"({"x":{"a"}})", R"({"x":{1:2}})", R"({"x":[1 2]})",    R"({"x":tru})",
      R"({"x":"\q"})", R"({"x":NaN})",   R"({"x":[})",     R"({"x":{"a":1,}})",
  };
  for (const std::string& document : bad) {
    // Only the presence of a message is checked here; exact wordings are covered by the
    // ErrorMessages test.
    EXPECT_NE(readError<Descriptor>(document), "") << document;
  }
}

TEST(JsonReader, TextsResolveEscapesAndReplaceBrokenUtf8) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e4\u00C4")", "\xc3\xa4\xc3\x84"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // the unpaired high half alone
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd\x41"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    Descriptor descriptor;
    const Status status = jsonUnmarshal(std::string("{\"name\":") + c.json + "}", descriptor);
    ASSERT_TRUE(status.has_value()) << c.json;
    EXPECT_EQ(descriptor.Name, c.text) << c.json;
  }
  Descriptor withNul;
  ASSERT_TRUE(jsonUnmarshal(R"({"name":"a\u0000b"})", withNul));
  // The length is passed explicitly because a string built from the bare literal would end at the
  // zero byte and hold only "a".
  EXPECT_EQ(withNul.Name, std::string("a\0b", 3));
}

TEST(JsonReader, InstantsKeepTheirOffset) {
  Manifest manifest;
  ASSERT_TRUE(jsonUnmarshal(R"({"started_at":"2024-03-07T15:45:02.5+01:00","completed_at":"2024-03-07T14:45:02.5Z",)"
                            R"("immutable_until":"2025-01-31T00:00:00-00:00"})",
                            manifest));
  // Equality compares the moment and ignores the offset: 15:45:02.5+01:00 and 14:45:02.5Z are the
  // same instant. The offsets are therefore checked separately below.
  EXPECT_EQ(manifest.StartedAt, manifest.CompletedAt);
  EXPECT_EQ(manifest.StartedAt.OffsetSeconds(), 3600);
  EXPECT_EQ(manifest.CompletedAt.OffsetSeconds(), 0);
  ASSERT_TRUE(manifest.ImmutableUntil.has_value());
  const std::string out = compact(manifest);
  EXPECT_NE(out.find(R"("started_at":"2024-03-07T15:45:02.5+01:00","completed_at":"2024-03-07T14:45:02.5Z")"),
            std::string::npos)
      << out;
  // An offset of -00:00 is accepted when reading but does not survive as such: it is zero, and
  // zero is written as Z.
  EXPECT_NE(out.find(R"("immutable_until":"2025-01-31T00:00:00Z")"), std::string::npos) << out;
}

TEST(JsonReader, NestingIsBoundedAndFailsFast) {
  const auto started = std::chrono::steady_clock::now();

  const std::string brackets(1000000, '[');
  // The first bracket is already the wrong kind of document, so this fails at position 0, before
  // depth plays a part.
  EXPECT_EQ(readError<Descriptor>(brackets), "das dokument an position 0 ist kein json-objekt");
  // The outer object is level 1 and the first bracket, at position 5, is level 2. The 1000th
  // bracket, at position 1004, would be level 1001 and is the first one refused.
  EXPECT_EQ(readError<Descriptor>("{\"x\":" + brackets), "die json-daten sind an position 1004 zu tief verschachtelt");
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  // Every {"a": is five bytes long, so the 1001st object starts at 5 * 1000 = 5000. Objects and
  // lists share the same limit.
  EXPECT_EQ(readError<Descriptor>(objects), "die json-daten sind an position 5000 zu tief verschachtelt");
  // Inside a list of records the records count too.
  std::string entries = "{\"entries\":";
  for (int i = 0; i < 2000; ++i) entries += "[";
  // The bracket at position 11 opens the list; the one at 12 stands where a record is expected.
  // The wrong kind is reported there, long before the depth limit.
  EXPECT_EQ(readError<Manifest>(entries), "das feld \"entries\" an position 12 erwartet ein objekt");

  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // The limit counts the document's own object: 999 more levels read.
  const std::string deepest = "{\"x\":" + std::string(999, '[') + std::string(999, ']') + "}";
  EXPECT_EQ(readError<Descriptor>(deepest), "");
  const std::string tooDeep = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_EQ(readError<Descriptor>(tooDeep), "die json-daten sind an position 1004 zu tief verschachtelt");
}

// A manifest with values chosen to be awkward: a source name with a broken UTF-8 byte, an empty
// attribute key, a U+2028 in an attribute value, both 64-bit extremes in the statistics, and
// instants in years 0 and 9999, the ends of the writable range. The second entry leaves many
// members empty.
Manifest fullManifest() {
  Manifest m;
  m.ManifestVersion = 1;
  m.BackupID = "b";
  m.ChainID = "c<>";
  m.ParentBackupID = "p";
  m.BackupType = "full";
  m.ConsistencyLevel = "crash";
  m.Source = {"fs", "s", "n\xff", "h", "os", {{"k", "v"}, {"", "\xe2\x80\xa8"}}};
  m.Entries.emplace();
  m.Entries->push_back({"/a", "file", 3, at(2024, 3, 7, 1, 2, 3, 40, -3600), "0644", "", {{"id", 0, 3, 3, "d"}}, "h"});
  m.Entries->push_back({"/b", "symlink", 0, Instant(), "", "/a", {}, ""});
  m.StartedAt = at(2024, 3, 7, 1, 2, 3);
  m.CompletedAt = at(9999, 12, 31, 23, 59, 59, 999999999);
  m.Statistics = {1, 2, INT64_MAX, INT64_MIN, 0};
  m.EncryptionKeyVersion = "k";
  m.CompressionAlgorithm = "zstd";
  m.ImmutableUntil = at(0, 1, 1, 0, 0, 0);
  m.SelfContainedRestore = true;
  m.CreatedByVersion = "v";
  m.ContentHash = "x";
  m.Complete = true;
  return m;
}

TEST(JsonRoundTrip, BothLayoutsReadBackToTheSameRecord) {
  const Manifest original = fullManifest();
  const std::string originalCompact = compact(original);
  // Broken UTF-8 is written as the escape \ufffd and reads back as U+FFFD
  // itself, which is then written as its UTF-8 bytes.
  std::string expected = originalCompact;
  // The search text is n followed by the six characters of the escape, which is why seven
  // characters are replaced below. The n ties the match to the source name.
  const std::size_t escape = expected.find("n\\ufffd");
  ASSERT_NE(escape, std::string::npos);
  expected.replace(escape, 7, "n\xef\xbf\xbd");
  for (const std::string& encoded : {originalCompact, indented(original)}) {
    Manifest reread;
    const Status status = jsonUnmarshal(encoded, reread);
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_EQ(reread.Source.SourceName, "n\xef\xbf\xbd");
    EXPECT_EQ(reread.CompletedAt, original.CompletedAt);
    // Comparing instants would not notice a lost offset, so the entry's offset of minus one hour
    // is checked by itself.
    EXPECT_EQ(reread.Entries->front().ModifiedAt.OffsetSeconds(), -3600);
    // Writing the reread record again compares all written members at once. Apart from the
    // replaced character the text must match, whichever layout it was read from.
    EXPECT_EQ(compact(reread), expected);
  }
}

}  // namespace
}  // namespace brakmor::json

namespace brakmor::json {
namespace {

// N is written even when it is zero, while T disappears when empty. A present record of zeros is
// thus {"n":0}, which cannot be confused with null.
struct Inner {
  int64_t N = 0;
  std::string T;
  template <class F, class Self>
  static void jsonFields(F& f, Self& s) {
    f.field("n", s.N);
    f.field("t", s.T, OmitEmpty);
  }
};
struct Outer {
  std::optional<Inner> Kept;
  std::optional<Inner> Left;
  template <class F, class Self>
  static void jsonFields(F& f, Self& s) {
    f.field("kept", s.Kept);
    f.field("left", s.Left, OmitEmpty);
  }
};

// An optional record: null when absent, left out by OmitEmpty, present even
// when all its members are zero; read back as written, null and absent alike.
TEST(JsonOptionalRecord, WrittenAndReadAsPresentOrAbsent) {
  Outer absent;
  EXPECT_EQ(*jsonMarshalCompact(absent), "{\"kept\":null}");
  // Both optionals hold a record of zeros and both are written, also the one with OmitEmpty.
  // Presence alone decides, as with optional instants.
  Outer zero{Inner{}, Inner{}};
  EXPECT_EQ(*jsonMarshalCompact(zero), "{\"kept\":{\"n\":0},\"left\":{\"n\":0}}");
  Outer full{Inner{1, "a"}, Inner{2, ""}};
  EXPECT_EQ(*jsonMarshalIndent(full),
            "{\n  \"kept\": {\n    \"n\": 1,\n    \"t\": \"a\"\n  },\n  \"left\": {\n    \"n\": 2\n  }\n}\n");

  // The expected values of N for both members; nullopt means that the member itself must be absent
  // after reading.
  const struct {
    std::string text;
    std::optional<int64_t> kept;
    std::optional<int64_t> left;
  } cases[] = {
      {"{\"kept\":null}", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {"{\"kept\":{\"n\":1,\"t\":\"a\"},\"left\":{\"n\":2}}", 1, 2},
      {"{\"kept\":{},\"left\":null}", 0, std::nullopt},
      {"{\"kept\":{\"n\":1},\"kept\":null}", std::nullopt, std::nullopt},  // the last one wins
      {"{\"kept\":{\"n\":1,\"x\":[1]}}", 1, std::nullopt},                 // unknown members skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both members start out filled with values that occur in none of the documents. A member the
    // reader failed to clear or overwrite would show up as 9 or "alt".
    Outer read{Inner{9, "alt"}, Inner{9, "alt"}};
    ASSERT_TRUE(jsonUnmarshal(c.text, read));
    EXPECT_EQ(read.Kept.has_value(), c.kept.has_value());
    EXPECT_EQ(read.Left.has_value(), c.left.has_value());
    // The presence checks above do not stop the test when they fail, so both sides are tested
    // again before they are dereferenced.
    if (read.Kept && c.kept) {
      EXPECT_EQ(read.Kept->N, *c.kept);
    }
    if (read.Left && c.left) {
      EXPECT_EQ(read.Left->N, *c.left);
    }
    if (read.Kept && c.kept) {
      // The expected text is taken from the case itself: "a" where the document contains that
      // member, otherwise empty, which also proves that the old "alt" is gone.
      EXPECT_EQ(read.Kept->T, c.text.find("\"t\":\"a\"") != std::string::npos ? "a" : "");
    }
  }
  // A list in place of the record must fail, name the member and leave the previous record as it
  // was, N = 9 included. Optional records thus follow the same all-or-nothing rule as plain
  // members.
  Outer untouched{Inner{9, "alt"}, std::nullopt};
  const Status wrong = jsonUnmarshal("{\"kept\":[1]}", untouched);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("kept"), std::string::npos) << wrong.error().Message();
  ASSERT_TRUE(untouched.Kept.has_value());
  EXPECT_EQ(untouched.Kept->N, 9);
}

}  // namespace
}  // namespace brakmor::json
