/*
 * Pins down the JSON text of the repository descriptor and the rules by which a descriptor is
 * accepted. Reading has two steps that the tests keep apart: decodeDescriptor turns bytes into
 * fields, and Validate then judges the fields, so a document can decode and still not describe a
 * repository. Several tests start from one valid record and change a single thing, which shows
 * that the change alone causes the result.
 */
#include "store/descriptor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brakmor::store {
namespace {

// Fills in what Defaults() leaves open. The identifier, format version 1, sha256 and fan-out depth
// 2 seen in the encoded text come from Defaults().
Descriptor validDescriptor() {
  Descriptor d = Descriptor::Defaults();
  d.RepositoryID = "0b6b7a43-2f0e-4f57-9b1c-5d7a7e0f4c11";
  d.Name = "Büro <Haupt>";
  d.Kind = "local";
  // Half a second is written as .5, without trailing zeros.
  d.CreatedAt = Instant::FromUnix(1709822702, 500000000);  // 2024-03-07T14:45:02.5Z
  d.CreatedByVersion = "v1.0.0-rc9";
  return d;
}

// Key order, the two-space indent and the final newline are part of the expectation. The retention
// keys are absent because the record does not set them.
constexpr const char* kEncodedValid =
    "{\n"
    "  \"identifier\": \"brakmor-repository\",\n"
    "  \"format_version\": 1,\n"
    "  \"repository_id\": \"0b6b7a43-2f0e-4f57-9b1c-5d7a7e0f4c11\",\n"
    "  \"name\": \"Büro \\u003cHaupt\\u003e\",\n"
    "  \"kind\": \"local\",\n"
    "  \"hash_algorithm\": \"sha256\",\n"
    "  \"chunk_fanout_depth\": 2,\n"
    "  \"immutable\": false,\n"
    "  \"encryption_required\": false,\n"
    "  \"created_at\": \"2024-03-07T14:45:02.5Z\",\n"
    "  \"created_by_version\": \"v1.0.0-rc9\"\n"
    "}\n";

TEST(Descriptor, EncodesTheFileByteForByteAndReadsItBack) {
  const Descriptor d = validDescriptor();
  auto encoded = encodeDescriptor(d);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  EXPECT_EQ(*encoded, kEncodedValid);

  // Starts as an empty record, so the values compared below can only come from the decoded bytes.
  Descriptor decoded;
  ASSERT_TRUE(decodeDescriptor(*encoded, decoded));
  EXPECT_EQ(decoded.RepositoryID, d.RepositoryID);
  EXPECT_EQ(decoded.Name, d.Name);
  EXPECT_EQ(decoded.CreatedAt, d.CreatedAt);
  EXPECT_TRUE(decoded.Validate());
}

TEST(Descriptor, RetentionKeysAppearOnlyWhenSetAndInTheirPlace) {
  Descriptor d = validDescriptor();
  d.RetentionSeconds = 86400;
  auto encoded = encodeDescriptor(d);
  ASSERT_TRUE(encoded);
  // 86400 seconds are one day. The pattern takes in the neighbouring keys, so it fixes the
  // position of the new key and not just its presence.
  EXPECT_NE(encoded->find("  \"immutable\": false,\n  \"retention_seconds\": 86400,\n  \"encryption_required\""),
            std::string::npos)
      << *encoded;
  EXPECT_EQ(encoded->find("minimum_retention_seconds"), std::string::npos);
}

TEST(Descriptor, EncodingFailsForAnUnwritableInstant) {
  Descriptor d = validDescriptor();
  // Year 10000 needs five digits, but the time format used in the file has room for four.
  d.CreatedAt = Instant::FromCivil(CivilTime{.year = 10000}, 0);
  auto encoded = encodeDescriptor(d);
  ASSERT_FALSE(encoded);
  // rfind with start 0 that returns 0 means "begins with"; the cause after the prefix is left
  // open.
  EXPECT_EQ(encoded.error().Message().rfind("der repository-descriptor konnte nicht erzeugt werden: ", 0), 0u)
      << encoded.error().Message();
}

// The order is identifier, format version, hash algorithm, repository identity, and the first
// failure ends the check. A record with version 7 and md5 thus reports only the version. The order
// matters to users: a foreign file should be called no repository, not one of an unknown version.
TEST(Descriptor, ValidationReportsTheFirstFailedCheckInOrder) {
  struct Case {
    const char* name;
    void (*change)(Descriptor&);
    const Sentinel* sentinel;
    std::string message;
  };
  // Taken from the sentinels themselves, so the table spells out only the detail that Validate
  // appends.
  const std::string notRepo(ErrNotARepository.message);
  const std::string version(ErrUnsupportedRepositoryVersion.message);
  const Case cases[] = {
      {"valid", [](Descriptor&) {}, nullptr, ""},
      {"identifier in other case", [](Descriptor& d) { d.Identifier = "Brakmor-Repository"; }, &ErrNotARepository,
       notRepo},
      // A wrong identifier hides every later fault.
      {"identifier before version", [](Descriptor& d) { d = Descriptor(); }, &ErrNotARepository, notRepo},
      {"version 2", [](Descriptor& d) { d.FormatVersion = 2; }, &ErrUnsupportedRepositoryVersion,
       version + ": gefunden wurde Version 2, unterstützt wird bis Version 1"},
      {"version 0", [](Descriptor& d) { d.FormatVersion = 0; }, &ErrUnsupportedRepositoryVersion,
       version + ": die Formatversion 0 ist ungültig"},
      {"version -1", [](Descriptor& d) { d.FormatVersion = -1; }, &ErrUnsupportedRepositoryVersion,
       version + ": die Formatversion -1 ist ungültig"},
      {"version before hash",
       [](Descriptor& d) {
         d.FormatVersion = 7;
         d.HashAlgorithm = "md5";
       },
       &ErrUnsupportedRepositoryVersion, version + ": gefunden wurde Version 7, unterstützt wird bis Version 1"},
      {"hash in upper case", [](Descriptor& d) { d.HashAlgorithm = "SHA256"; }, &ErrUnsupportedRepositoryVersion,
       version + ": das Hashverfahren \"SHA256\" ist unbekannt"},
      {"hash before identity",
       [](Descriptor& d) {
         d.HashAlgorithm = "";
         d.RepositoryID = "";
       },
       &ErrUnsupportedRepositoryVersion, version + ": das Hashverfahren \"\" ist unbekannt"},
      {"no identity", [](Descriptor& d) { d.RepositoryID = ""; }, &ErrNotARepository,
       notRepo + ": dem Repository fehlt seine Kennung"},
      {"fan-out and kind are not checked",
       [](Descriptor& d) {
         d.ChunkFanoutDepth = 3;
         d.Kind = "anything";
         d.Name = "";
       },
       nullptr, ""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so changes do not add up.
    Descriptor d = validDescriptor();
    c.change(d);
    const Status status = d.Validate();
    // A null sentinel marks a case that must pass.
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().Message();
      continue;
    }
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().Message(), c.message) << c.name;
    EXPECT_TRUE(status.error().Is(*c.sentinel)) << c.name;
  }
}

TEST(Descriptor, UnreadableFilesWrapNotARepositoryAndLeaveTheRecordEmpty) {
  const std::string unreadable = std::string(ErrNotARepository.message) + ": der descriptor ist unlesbar";
  // Empty input, an array in place of an object, a number given as a string, a time that is none,
  // and a second value after the first. They share one message without parser details.
  for (const std::string bytes : {"", "[]", "{\"format_version\":\"1\"}", "{\"created_at\":\"gestern\"}", "{} {}"}) {
    // Deliberately filled beforehand: only then does the check below show that a failed decode
    // clears the record instead of leaving old values in it.
    Descriptor out = validDescriptor();
    const Status status = decodeDescriptor(bytes, out);
    ASSERT_FALSE(status) << bytes;
    EXPECT_EQ(status.error().Message(), unreadable) << bytes;
    EXPECT_TRUE(status.error().Is(ErrNotARepository));
    EXPECT_TRUE(out.Identifier.empty() && out.RepositoryID.empty() && out.FormatVersion == 0) << bytes;
  }
}

TEST(Descriptor, NullAndUnknownKeysReadAsTheyShould) {
  Descriptor d;
  // JSON null decodes without error and leaves the record empty; rejecting it is up to Validate.
  ASSERT_TRUE(decodeDescriptor("null", d));
  EXPECT_FALSE(d.Validate());  // an empty record is no repository

  std::string withExtras = kEncodedValid;
  // Position 2 lies just behind the opening brace and newline. The unknown key holds a nested
  // object with an array, so the reader has to skip a whole structure and still find the known
  // keys after it.
  withExtras.insert(2, "\"zusatz\": {\"tief\": [1, 2]},\n  ");
  ASSERT_TRUE(decodeDescriptor(withExtras, d));
  EXPECT_TRUE(d.Validate());
  EXPECT_EQ(d.CreatedAt.Nanosecond(), 500000000);
}

// The shared reading vectors: each whole document either reads as a descriptor or not.
TEST(Descriptor, ReadingVectors) {
  // Each line holds the document as hex digits, a tab, and then ok or error. The hex form lets a
  // document contain tabs, newlines and bytes that are not valid text.
  std::ifstream in(std::string(BRAKMOR_VECTORS_DIR) + "/json-descriptor-reading.tsv");
  ASSERT_TRUE(in) << "vector file missing";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string bytes;
    // Two digits make one byte: for 7b7d the tab is at index 4, and the steps at 0 and 2 give {
    // and }. With the tab at index 0 the loop does not run and the document is empty.
    for (std::size_t i = 0; i + 1 < tab; i += 2)
      bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    const std::string expected = line.substr(tab + 1);
    Descriptor d;
    EXPECT_EQ(decodeDescriptor(bytes, d) ? "ok" : "error", expected) << bytes;
    ++cases;
  }
  // Keeps a truncated vector file from passing unnoticed; at least 31 cases must have run.
  EXPECT_GT(cases, 30);
}

TEST(Descriptor, RetentionPeriods) {
  Descriptor d;
  // 2592000 seconds are 30 days, the period that applies when none is set. The minimum has no such
  // default and stays at zero.
  EXPECT_EQ(d.RetentionPeriod(), std::chrono::seconds(2592000));
  EXPECT_EQ(d.MinimumRetentionPeriod(), std::chrono::seconds(0));
  d.RetentionSeconds = 60;
  d.MinimumRetentionSeconds = -5;  // not set either
  EXPECT_EQ(d.RetentionPeriod(), std::chrono::seconds(60));
  EXPECT_EQ(d.MinimumRetentionPeriod(), std::chrono::seconds(0));
}

}  // namespace
}  // namespace brakmor::store
