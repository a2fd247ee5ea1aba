// The reader's memory budget: a document that would decode into far more heap
// than it is long is refused where the budget runs out, while documents
// shaped like the written ones stay well inside it and decode as before; and
// what the reader charges covers the heap the decoded record really holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "json/json.h"
#include "unit/json/record_shapes.h"

namespace brakmor::json {
namespace {

using shapes::Manifest;
using shapes::ManifestEntry;

// The member kinds the shapes lack at the top: a list of texts and a map.
struct Labelled {
  std::vector<std::string> Names;
  std::map<std::string, std::string> Labels;
  std::vector<Labelled> Children;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("names", r.Names);
    f.field("labels", r.Labels);
    f.field("children", r.Children);
  }
};

// Shaped like the chunk index of a container.
struct IndexEntry {
  std::string Identifier;
  int64_t ContainerOffset = 0;
  int64_t StoredLength = 0;
  int64_t LogicalLength = 0;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("id", r.Identifier);
    f.field("container_offset", r.ContainerOffset);
    f.field("stored_length", r.StoredLength);
    f.field("logical_length", r.LogicalLength);
  }
};

struct Index {
  std::vector<IndexEntry> Entries;

  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("entries", r.Entries);
  }
};

// A document read by the reader itself, to see what it charged.
template <class R>
struct Reading {
  bool ok = false;
  std::string message;
  std::size_t peak = 0;
  std::size_t budget = 0;
  R record{};
};

template <class R>
Reading<R> readDocument(std::string_view document) {
  Reading<R> reading;
  detail::resetToZero(reading.record);
  detail::Reader reader(document);
  reading.ok = reader.readDocument([&] { return reader.decode(reading.record, {}); });
  if (!reading.ok) reading.message = reader.takeError().Message();
  reading.peak = reader.peakCharge();
  reading.budget = reader.budget();
  return reading;
}

// head, then count copies of element separated by separator, then tail.
std::string repeated(std::string_view head, std::string_view element, std::size_t count, std::string_view tail,
                     std::string_view separator = ",") {
  std::string document(head);
  document.reserve(head.size() + count * (element.size() + separator.size()) + tail.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) document += separator;
    document += element;
  }
  document += tail;
  return document;
}

constexpr std::string_view kBudgetErrorStart = "die json-daten brauchen an position ";

std::string budgetError(std::size_t position, std::size_t documentLength) {
  return std::string(kBudgetErrorStart) + std::to_string(position) +
         " dekodiert mehr als die für ihre länge erlaubten " + std::to_string(detail::memoryBudget(documentLength)) +
         " bytes speicher";
}

// Where the reader stopped, when the message is the budget error for a
// document of that length; none for any other message.
std::optional<std::size_t> stoppedAt(const std::string& message, std::size_t documentLength) {
  if (message.rfind(kBudgetErrorStart, 0) != 0) return std::nullopt;
  const std::size_t position = std::stoul(message.substr(kBudgetErrorStart.size()));
  if (message != budgetError(position, documentLength)) return std::nullopt;
  return position;
}

// About 1 MiB of input: the floods below would decode into many times what
// the budget grants a document of that length.
constexpr std::size_t kFloodBytes = std::size_t{1} << 20;

TEST(JsonMemoryBudget, FloodsOfSmallValuesAreRefusedAtTheListThatHoldsThem) {
  struct Case {
    const char* name;
    std::string head;  // ends with the bracket that opens the flooded list
    std::string element;
    std::string tail;
    bool manifest;  // read as a manifest, else as the record with texts
  };
  const Case cases[] = {
      {"empty entries", R"({"manifest_version":1,"entries":[)", "{}", "]}", true},
      {"null entries", R"({"entries":[)", "null", "]}", true},
      {"lists where entries belong", R"({"entries":[)", "[]", "]}", true},
      {"empty chunk references", R"({"entries":[{"path":"/a","chunks":[)", "{}", "]}]}", true},
      {"empty texts", R"({"names":[)", R"("")", "]}", false},
      {"empty records nested", R"({"children":[{"children":[)", "{}", "]}]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string document = repeated(c.head, c.element, kFloodBytes / (c.element.size() + 1), c.tail);
    const std::string message =
        c.manifest ? readDocument<Manifest>(document).message : readDocument<Labelled>(document).message;
    EXPECT_EQ(message, budgetError(c.head.size() - 1, document.size()));
  }
}

TEST(JsonMemoryBudget, AFloodThatIsNotWellFormedIsRefusedWhileItIsRead) {
  // Never closed, the list cannot be counted ahead: its storage grows as it
  // is read, each step charged before it is taken.
  const std::string head = R"({"entries":[)";
  const std::string document = repeated(head, "{}", kFloodBytes / 3, "");
  const Reading<Manifest> reading = readDocument<Manifest>(document);
  ASSERT_FALSE(reading.ok);
  const std::optional<std::size_t> position = stoppedAt(reading.message, document.size());
  ASSERT_TRUE(position.has_value()) << reading.message;
  EXPECT_GT(*position, head.size() - 1);
  EXPECT_EQ(document[*position], '{') << "stopped between elements, at " << *position;
  EXPECT_LE(reading.peak, reading.budget);
}

// Members "k<number>": "", each number once, whitespace after each comma.
std::string textMap(std::size_t count, std::string_view padding) {
  std::string document = R"({"labels":{)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) document.append(",").append(padding);
    document.append("\"k").append(std::to_string(i)).append("\":\"\"");
  }
  return document + "}}";
}

TEST(JsonMemoryBudget, AFloodOfMapMembersIsRefusedBeforeOrWhileItIsRead) {
  // Short members: gathering them for sorting is already past the budget.
  const std::string dense = textMap(kFloodBytes / 12, "");
  EXPECT_EQ(readDocument<Labelled>(dense).message, budgetError(dense.find("{\"k0\""), dense.size()));

  // Padded members fit where they are gathered, their tree nodes do not: the
  // reader stops at the value of a member, inside the map.
  const std::string padded = textMap(kFloodBytes / 24, std::string(20, ' '));
  const Reading<Labelled> reading = readDocument<Labelled>(padded);
  ASSERT_FALSE(reading.ok);
  const std::optional<std::size_t> position = stoppedAt(reading.message, padded.size());
  ASSERT_TRUE(position.has_value()) << reading.message;
  EXPECT_GT(*position, padded.find("{\"k0\""));
  EXPECT_EQ(padded.substr(*position - 2, 3), "\":\"") << "stopped at a member's value, at " << *position;
}

TEST(JsonMemoryBudget, TheBudgetGrowsWithTheDocumentsLength) {
  // The same records that a compact document cannot afford decode once
  // whitespace makes the document long enough to pay for them.
  constexpr std::size_t kCount = 20000;
  const std::string compact = repeated(R"({"entries":[)", "{}", kCount, "]}");
  EXPECT_TRUE(stoppedAt(readDocument<Manifest>(compact).message, compact.size()).has_value());

  const std::string spaces(sizeof(ManifestEntry) / detail::kBudgetPerInputByte + 1, ' ');
  const std::string padded = repeated(R"({"entries":[)", "{}", kCount, "]}", "," + spaces);
  const Reading<Manifest> reading = readDocument<Manifest>(padded);
  ASSERT_TRUE(reading.ok) << reading.message;
  ASSERT_TRUE(reading.record.Entries.has_value());
  EXPECT_EQ(reading.record.Entries->size(), kCount);
  EXPECT_EQ(reading.record.Entries->capacity(), kCount) << "lists are allocated once, exactly";
}

Instant at(int second, int32_t nanosecond) {
  return Instant::FromCivil({2024, 3, 7, 15, 45, second, nanosecond}, 3600);
}

// A backup of small files, each one chunk, with a directory and a link now
// and then: the most entries per byte that real backups write.
Manifest smallFiles(int count) {
  Manifest m;
  m.ManifestVersion = 1;
  m.BackupID = "20240307T154502Z-a1b2c3d4";
  m.ChainID = "chain-1";
  m.BackupType = "full";
  m.ConsistencyLevel = "crash";
  m.Source = {"filesystem", "source-1", "laptop", "", "", {{"user", "anna"}}};
  m.Entries.emplace();
  for (int i = 0; i < count; ++i) {
    const std::string folder = "/home/anna/projekte/p" + std::to_string(i / 100);
    ManifestEntry entry;
    entry.ModifiedAt = at(i % 60, i * 7919);
    if (i % 100 == 0) {
      entry.Path = folder;
      entry.EntryType = "directory";
      entry.Mode = "0755";
    } else if (i % 37 == 0) {
      entry.Path = folder + "/link-" + std::to_string(i);
      entry.EntryType = "symlink";
      entry.LinkTarget = "../p0";
    } else {
      entry.Path = folder + "/datei-" + std::to_string(i) + ".txt";
      entry.EntryType = "file";
      entry.SizeBytes = 100 + i % 4000;
      entry.Mode = "0644";
      entry.Chunks.push_back({sha256Hex(entry.Path), 0, entry.SizeBytes, entry.SizeBytes, ""});
    }
    m.Entries->push_back(std::move(entry));
  }
  m.StartedAt = at(2, 0);
  m.CompletedAt = at(59, 0);
  m.CreatedByVersion = "v1.0.0";
  m.ContentHash = sha256Hex("x");
  m.Complete = true;
  return m;
}

Index chunkIndex(int count) {
  Index index;
  for (int i = 0; i < count; ++i) {
    index.Entries.push_back({sha256Hex(std::to_string(i)), int64_t{65536} * i, 65536, 65536});
  }
  return index;
}

// Reads a document written from the record: it must read back to the same
// record. Returns the heap that took per byte of document.
template <class R>
double bytesPerByte(const std::string& document, const R& written) {
  const Reading<R> reading = readDocument<R>(document);
  EXPECT_TRUE(reading.ok) << reading.message;
  EXPECT_EQ(jsonMarshalCompact(reading.record).value(), jsonMarshalCompact(written).value());
  return static_cast<double>(reading.peak) / static_cast<double>(document.size());
}

TEST(JsonMemoryBudget, WrittenDocumentsStayWellInsideTheBudget) {
  // Well inside: at most half of what the budget grants per byte, without
  // counting on the base that every document gets besides.
  const double half = detail::kBudgetPerInputByte / 2.0;
  const Manifest manifest = smallFiles(3000);
  const Index index = chunkIndex(3000);
  EXPECT_LT(bytesPerByte(jsonMarshalCompact(manifest).value(), manifest), half);
  EXPECT_LT(bytesPerByte(jsonMarshalIndent(manifest).value(), manifest), half);
  EXPECT_LT(bytesPerByte(jsonMarshalCompact(index).value(), index), half);

  // The barest entries a writer could produce, one-letter paths and types,
  // still fit the budget without the base.
  Manifest bare;
  bare.Entries.emplace(20000, ManifestEntry{"/a", "d", 0, at(2, 0), "", "", {}, ""});
  EXPECT_LT(bytesPerByte(jsonMarshalCompact(bare).value(), bare), detail::kBudgetPerInputByte);
}

// Adds up the heap a decoded record holds, by the sizes the library itself
// asks for: list storage by capacity, texts past their inline buffer with
// their terminator, tree nodes by their value and three links.
struct HeapMeter {
  std::size_t bytes = 0;

  template <class V>
  void field(std::string_view, const V& v, Omit = Always) {
    add(v);
  }
  void add(const std::string& text) {
    if (text.capacity() > std::string().capacity()) bytes += text.capacity() + 1;
  }
  template <class X>
  void add(const std::vector<X>& list) {
    bytes += list.capacity() * sizeof(X);
    for (const X& element : list) add(element);
  }
  template <class X>
  void add(const std::optional<std::vector<X>>& list) {
    if (list.has_value()) add(*list);
  }
  void add(const std::map<std::string, std::string>& map) {
    for (const auto& member : map) {
      bytes += sizeof(member) + 3 * sizeof(void*);
      add(member.first);
      add(member.second);
    }
  }
  template <class R>
  requires detail::Record<R>
  void add(const R& record) { R::jsonFields(*this, record); }
  template <class V>
  void add(const V&) {}  // held in place
};

template <class R>
void expectChargeCoversHeap(const std::string& document) {
  const Reading<R> reading = readDocument<R>(document);
  ASSERT_TRUE(reading.ok) << reading.message;
  HeapMeter meter;
  meter.add(reading.record);
  EXPECT_GT(meter.bytes, 0U);
  EXPECT_LE(meter.bytes, reading.peak);
}

TEST(JsonMemoryBudget, TheChargeCoversTheHeapTheRecordHolds) {
  expectChargeCoversHeap<Manifest>(jsonMarshalCompact(smallFiles(500)).value());
  expectChargeCoversHeap<Index>(jsonMarshalCompact(chunkIndex(500)).value());
  const std::string longText(300, 'x');
  const std::string texts = "[\"" + longText + "\",\"kurz\",\"\\u00e4" + longText + "\",\"\xff\xfe\"]";
  const std::string map =
      "{\"" + longText + "\":\"" + longText + "\",\"b\":\"1\",\"a\":null,\"b\":\"" + longText + "\"}";
  // Members met again, nested lists and maps, texts grown by escapes and
  // broken UTF-8.
  expectChargeCoversHeap<Labelled>("{\"names\":" + texts + ",\"labels\":" + map + ",\"children\":[{\"names\":" + texts +
                                   ",\"labels\":" + map + "},{}],\"names\":" + texts + "}");
}

TEST(JsonMemoryBudget, CountingAheadStaysLinearInListsNestedDeep) {
  // A record nested in itself as deep as the depth limit lets it, a long
  // list at the bottom: counted ahead at every level, the bottom would be
  // scanned once per level.
  constexpr int kLevels = detail::kMaxDepth / 2 - 1;
  const std::string name(40, 'n');
  constexpr std::size_t kNames = 600000;
  std::string document;
  for (int level = 0; level < kLevels; ++level) document += R"({"children":[)";
  document += repeated(R"({"names":[)", "\"" + name + "\"", kNames, "]}");
  for (int level = 0; level < kLevels; ++level) document += "]}";

  const auto started = std::chrono::steady_clock::now();
  const Reading<Labelled> reading = readDocument<Labelled>(document);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reading.ok) << reading.message;
  const Labelled* level = &reading.record;
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(level->Children.size(), 1U) << "level " << i;
    level = &level->Children.front();
  }
  ASSERT_EQ(level->Names.size(), kNames);
  EXPECT_EQ(level->Names.back(), name);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(JsonMemoryBudget, TextMapsKeepTheLastOfRepeatedKeysWhateverTheOrder) {
  struct Case {
    const char* document;
    std::map<std::string, std::string> labels;
  };
  const Case cases[] = {
      {R"({"labels":{"b":"2","a":"1"}})", {{"a", "1"}, {"b", "2"}}},
      {R"({"labels":{"a":"1","b":"2","a":"3"}})", {{"a", "3"}, {"b", "2"}}},
      {R"({"labels":{"a":"1","a":null}})", {{"a", ""}}},
      {R"({"labels":{"a":null,"a":"x","A":"y"}})", {{"A", "y"}, {"a", "x"}}},
      {R"({"labels":{"a":"1"},"labels":{"b":"2"}})", {{"b", "2"}}},
      {R"({"labels":{}})", {}},
  };
  for (const Case& c : cases) {
    Labelled record;
    ASSERT_TRUE(jsonUnmarshal(c.document, record)) << c.document;
    EXPECT_EQ(record.Labels, c.labels) << c.document;
  }

  // Many keys in descending order, each twice: what member by member
  // insertion in document order gives.
  std::string document = R"({"labels":{)";
  std::map<std::string, std::string> expected;
  for (int round = 0; round < 2; ++round) {
    for (int i = 2000; i > 0; --i) {
      const std::string key = "key-" + std::to_string(i);
      const std::string text = std::to_string(round * i);
      if (document.back() != '{') document += ',';
      document += "\"" + key + "\":\"" + text + "\"";
      expected.insert_or_assign(key, text);
    }
  }
  document += "}}";
  Labelled record;
  ASSERT_TRUE(jsonUnmarshal(document, record));
  EXPECT_EQ(record.Labels, expected);
}

}  // namespace
}  // namespace brakmor::json
