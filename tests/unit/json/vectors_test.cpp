// The JSON dialect against the reference data in tests/vectors: escapes as
// written, texts as read, whole documents read as a descriptor, and manifests
// read, canonicalised and stored byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "unit/json/record_shapes.h"

namespace brakmor::json {
namespace {

// Runs the JSON reader and writer against tables and files of expected results kept in one
// directory, whose path the build passes in as BRAKMOR_VECTORS_DIR. readTable splits a table into
// rows, and each test loops over them with the row named in a SCOPED_TRACE, so a failure points at
// its line or manifest. Bytes that a text table could not carry are stored as hex and pass through
// fromHex and toHex. Manifests are compared as whole files, byte for byte.
const std::string kVectors = BRAKMOR_VECTORS_DIR;

// Opened in binary mode because the contents are compared byte for byte. A file that cannot be
// opened is reported and yields an empty string; EXPECT is used since ASSERT cannot return from a
// function with a result.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << "cannot open " << path;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Two digits make one byte: "c3a4" gives the bytes C3 and A4. An empty string gives an empty text.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string toHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Taken as unsigned char, since a negative char would index kDigits out of range: E4 must give
  // 14 and 4, hence "e4". The digits are lower case, as the table has to be.
  for (unsigned char b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

struct Row {
  int line;
  std::string first;
  std::string second;
};

// Lines "first<TAB>second"; comments and blank lines are skipped.
std::vector<Row> readTable(const std::string& name) {
  std::vector<Row> rows;
  std::istringstream lines(readFile(kVectors + "/" + name));
  std::string line;
  // The number is raised in the loop header, so skipped lines count too and Row::line matches the
  // line in the file.
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first tab separates; later ones stay in the second column. A line that starts with
    // a tab has an empty first column.
    const std::size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << name << ":" << number;
    if (tab == std::string::npos) continue;
    rows.push_back({number, line.substr(0, tab), line.substr(tab + 1)});
  }
  // Without this check an empty table would let the calling test pass with nothing compared.
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
}

struct TextRecord {
  std::string Value;
  template <class F, class Self>
  static void jsonFields(F& f, Self& r) {
    f.field("value", r.Value);
  }
};

TEST(JsonVectors, TextEscapesInBothLayouts) {
  for (const Row& row : readTable("json-text-escapes.tsv")) {
    SCOPED_TRACE("json-text-escapes.tsv:" + std::to_string(row.line));
    const TextRecord record{fromHex(row.first)};
    auto compact = jsonMarshalCompact(record);
    ASSERT_TRUE(compact.has_value());
    // The second column holds the escaped text with its quotes, so it is put in as it stands.
    EXPECT_EQ(*compact, "{\"value\":" + row.second + "}");
    auto indented = jsonMarshalIndent(record);
    ASSERT_TRUE(indented.has_value());
    EXPECT_EQ(*indented, "{\n  \"value\": " + row.second + "\n}\n");
  }
}

TEST(JsonVectors, TextReading) {
  for (const Row& row : readTable("json-text-reading.tsv")) {
    SCOPED_TRACE("json-text-reading.tsv:" + std::to_string(row.line));
    TextRecord record;
    // The first column is the raw JSON value, quotes included, so that it can also hold malformed
    // values. The second is the text as hex or the word "error", which can never be mistaken for
    // hex.
    const Status status = jsonUnmarshal("{\"value\":" + fromHex(row.first) + "}", record);
    if (row.second == "error") {
      EXPECT_FALSE(status.has_value());
    } else {
      ASSERT_TRUE(status.has_value()) << status.error().Message();
      EXPECT_EQ(toHex(record.Value), row.second);
    }
  }
}

TEST(JsonVectors, DescriptorDocuments) {
  for (const Row& row : readTable("json-descriptor-reading.tsv")) {
    const std::string document = fromHex(row.first);
    SCOPED_TRACE("json-descriptor-reading.tsv:" + std::to_string(row.line) + " " + document);
    // A misspelt verdict would otherwise count as "error" below.
    ASSERT_TRUE(row.second == "ok" || row.second == "error");
    shapes::Descriptor descriptor;
    const Status status = jsonUnmarshal(document, descriptor);
    // An unexpected success has no error to ask for a message, hence the choice.
    EXPECT_EQ(status.has_value(), row.second == "ok") << (status ? "" : status.error().Message());
  }
}

TEST(JsonVectors, ManifestsCanonicalAndStored) {
  for (const Row& row : readTable("manifests/hashes.tsv")) {
    const std::string base = kVectors + "/manifests/" + row.first;
    SCOPED_TRACE(row.first);
    shapes::Manifest manifest;
    const Status status = jsonUnmarshal(readFile(base + ".input.json"), manifest);
    ASSERT_TRUE(status.has_value()) << status.error().Message();

    manifest.ContentHash.clear();
    manifest.Complete = false;
    auto canonical = jsonMarshalCompact(manifest);
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(*canonical, readFile(base + ".canonical.json"));

    // The hash comes from the table and is only put in place here; this test does not compute it.
    manifest.ContentHash = row.second;
    manifest.Complete = true;
    auto stored = jsonMarshalIndent(manifest);
    ASSERT_TRUE(stored.has_value());
    const std::string expectedFile = readFile(base + ".manifest.json");
    EXPECT_EQ(*stored, expectedFile);

    // The stored file reads back to the same record.
    shapes::Manifest reread;
    ASSERT_TRUE(jsonUnmarshal(expectedFile, reread).has_value());
    // The shapes define no comparison, so equality is checked by writing the record again.
    auto rewritten = jsonMarshalIndent(reread);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(*rewritten, expectedFile);
  }
}

}  // namespace
}  // namespace brakmor::json
