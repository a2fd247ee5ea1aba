/*
 * Pins down how a manifest is written, hashed, verified, read back and found in a repository
 * directory. The central path is the same in most tests: a record is built, its hash is taken over
 * the compact JSON with the hash empty and the completion mark false, both are then set, and the
 * record is encoded, decoded and verified again. Expected bytes and hashes come from hand-written
 * forms and from vector files, so a change to the writing rules shows up here. The tests on a
 * repository go through a recording file system, which lets them check the calls made as well as
 * the results. Error texts are compared word for word.
 */
#include "store/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "store/descriptor.h"
#include "store/layout.h"
#include "store/local_repository.h"
#include "support/backup_fixture.h"
#include "support/faulty_file_system.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

using io::FsOp;

namespace stdfs = std::filesystem;
using namespace std::string_literals;

// This text and the next share their first half because both errors are ErrManifestCorrupted; the
// part after the colon tells an unreadable document from a hash that does not match.
const std::string kUnreadable = "das manifest ist beschädigt: das manifest ist unlesbar";
const std::string kMismatch = "das manifest ist beschädigt: die prüfsumme des manifests stimmt nicht";
const std::string kIncomplete = "das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig";
// Built from kIncomplete when the program starts, so it has to stay below it: constants of one
// source file are initialised in the order they are written.
const std::string kMissingHash = kIncomplete + ": dem manifest fehlt die prüfsumme";
// The test records use version 2 as the first unsupported one, so this text and those records have
// to change together when version 2 becomes supported.
const std::string kVersion2 =
    "die formatversion des repositorys wird von dieser programmversion nicht unterstützt: das manifest hat Version 2, "
    "unterstützt wird bis Version 1";

Instant civil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanosecond,
              int offsetMinutes) {
  // The civil fields are the wall clock at the given offset, not UTC. The offset comes in minutes
  // and is passed on in seconds: -(9 * 60 + 30) is -570 minutes, hence -34200 seconds, which is
  // written as -09:30.
  return Instant::FromCivil(CivilTime{year, month, day, hour, minute, second, nanosecond}, offsetMinutes * 60);
}

// An empty storedDigest means that the reference has none, and the written form then leaves out
// the stored_digest member, as chunk x2 shows in the case with every optional member.
ChunkReference reference(std::string id, int64_t offset, int64_t length, int64_t storedLength,
                         std::string storedDigest = "") {
  ChunkReference r;
  r.Identifier = std::move(id);
  r.LogicalOffset = offset;
  r.LogicalLength = length;
  r.StoredLength = storedLength;
  r.StoredDigest = std::move(storedDigest);
  return r;
}

// Mode, link target and content hash stay empty unless the caller sets them afterwards; empty
// ones, like an empty chunk list, do not appear in the written form.
ManifestEntry entry(std::string path, std::string type, int64_t size, Instant modified,
                    std::vector<ChunkReference> chunks = {}) {
  ManifestEntry e;
  e.Path = std::move(path);
  e.EntryType = std::move(type);
  e.SizeBytes = size;
  e.ModifiedAt = modified;
  e.Chunks = std::move(chunks);
  return e;
}

// The common ground of the hand-written canonical forms below.
Manifest base() {
  // Entries stay absent, the hash empty and the mark false, so the record can be written as its
  // own canonical form. The cases below, apart from the zero record, start from these values:
  // changing one here invalidates their canonical texts and hashes.
  Manifest m;
  m.ManifestVersion = 1;
  m.BackupID = "b-1";
  m.ChainID = "c";
  m.BackupType = "full";
  m.ConsistencyLevel = "crash";
  m.Source.SourceType = "fs";
  m.Source.SourceID = "s";
  m.Source.SourceName = "n";
  m.StartedAt = civil(2024, 3, 7, 14, 45, 2, 0, 0);
  m.CompletedAt = civil(2024, 3, 7, 15, 45, 2, 0, 0);
  m.CreatedByVersion = "v1";
  return m;
}

// Each canonical form is written out by hand from the writing rules, and each
// hash was taken outside the program: printf '%s' '<canonical>' | sha256sum.
struct CanonicalCase {
  std::string name;
  // A function rather than a record, so that each test gets a fresh manifest it may seal or change
  // without touching the shared table.
  std::function<Manifest()> build;
  // Compact JSON with "content_hash":"" and "complete":false, which is the state in which a
  // manifest is hashed.
  std::string canonical;
  std::string hash;
  // Whether storing and reading back keeps the hash. Not for texts with broken
  // UTF-8: stored as \ufffd, they read back as U+FFFD, which is written raw.
  bool roundTripKeepsHash = true;
};

// A macro, because the compiler joins only adjacent string literals and a constant could not stand
// between the raw pieces below. The statistics are written in full even when every number is zero.
#define STATS_ZERO \
  R"("statistics":{"chunks_written":0,"chunks_deduplicated":0,"logical_bytes":0,"stored_bytes":0,"deduplicated_bytes":0})"

const std::vector<CanonicalCase>& canonicalCases() {
  // Built once and shared. The order matters for the second and third case:
  // AbsentAndEmptyEntriesDifferAndSurviveTheFile picks them by the indexes 1 and 2.
  static const std::vector<CanonicalCase> cases = {
      {"zero record", [] { return Manifest{}; },
       R"({"manifest_version":0,"backup_id":"","chain_id":"","backup_type":"","consistency_level":"",)"
       R"("source":{"source_type":"","source_id":"","source_name":""},"entries":null,)"
       R"("started_at":"0001-01-01T00:00:00Z","completed_at":"0001-01-01T00:00:00Z",)" STATS_ZERO
       R"(,"created_by_version":"","content_hash":"","complete":false})",
       "0df25b83bdc801d66818607cb15c509c95b258b7b21dcef471a6ddca0d59d30b"},
      {"entries absent", [] { return base(); },
       R"({"manifest_version":1,"backup_id":"b-1","chain_id":"c","backup_type":"full","consistency_level":"crash",)"
       R"("source":{"source_type":"fs","source_id":"s","source_name":"n"},"entries":null,)"
       R"("started_at":"2024-03-07T14:45:02Z","completed_at":"2024-03-07T15:45:02Z",)" STATS_ZERO
       R"(,"created_by_version":"v1","content_hash":"","complete":false})",
       "2d38b663abe69467726305cf49aad10946741c03fe30489f636e0dd4fbe70a6c"},
      {"entries present and empty",
       [] {
         Manifest m = base();
         // The optional now holds an empty list, which is written as [] where an absent one is
         // written as null; the two therefore hash differently.
         m.Entries.emplace();
         return m;
       },
       R"({"manifest_version":1,"backup_id":"b-1","chain_id":"c","backup_type":"full","consistency_level":"crash",)"
       R"("source":{"source_type":"fs","source_id":"s","source_name":"n"},"entries":[],)"
       R"("started_at":"2024-03-07T14:45:02Z","completed_at":"2024-03-07T15:45:02Z",)" STATS_ZERO
       R"(,"created_by_version":"v1","content_hash":"","complete":false})",
       "8887c72166523dcdaf3d37c5200289876d9ee436e67485343aebd26d2d5cff6c"},
      {"control characters and markup",
       [] {
         Manifest m = base();
         m.ChainID = "\0\x01\x0b\x1f\x7f\t\n\r\b\f\"\\/"s;
         m.Source.SourceName = "a<b>&c";
         return m;
       },
       R"({"manifest_version":1,"backup_id":"b-1","chain_id":"\u0000\u0001\u000b\u001f)"
       "\x7f"  // DEL is not below U+0020 and stays as it is
       R"(\t\n\r\b\f\"\\/","backup_type":"full","consistency_level":"crash",)"
       R"("source":{"source_type":"fs","source_id":"s","source_name":"a\u003cb\u003e\u0026c"},"entries":null,)"
       R"("started_at":"2024-03-07T14:45:02Z","completed_at":"2024-03-07T15:45:02Z",)" STATS_ZERO
       R"(,"created_by_version":"v1","content_hash":"","complete":false})",
       "f85d3cbcb5fadb6cb0a7eaeff2ae4e537016809706b317ab84255641c159ed66"},
      {"non-ASCII and line separators",
       [] {
         Manifest m = base();
         m.Source.SourceName = "Büro ✓ 😀";
         m.Source.Hostname = "\u2028x\u2029";
         m.Source.OperatingSystem = "os\u0085";  // a C1 control is written as its bytes
         return m;
       },
       R"({"manifest_version":1,"backup_id":"b-1","chain_id":"c","backup_type":"full","consistency_level":"crash",)"
       R"("source":{"source_type":"fs","source_id":"s","source_name":"Büro ✓ 😀","hostname":"\u2028x\u2029",)"
       R"("operating_system":"os)"
       "\xc2\x85"
       R"("},"entries":null,"started_at":"2024-03-07T14:45:02Z","completed_at":"2024-03-07T15:45:02Z",)" STATS_ZERO
       R"(,"created_by_version":"v1","content_hash":"","complete":false})",
       "08af3211775e5e40f2ca50d17bf87869dd97229c1b1b84c2bb9a3f6349f62008"},
      {"invalid UTF-8",
       [] {
         Manifest m = base();
         m.ChainID = "\xf4\x90\x80\x80";  // beyond U+10FFFF
         m.BackupType = "😀\x80";          // a stray continuation byte
         m.Source.SourceID = "\xff\xfe";
         m.Source.SourceName = "a\342\202z";     // a cut sequence (octal, so z stays z)
         m.Source.Hostname = "\xed\xa0\x80";     // an encoded surrogate
         m.Source.OperatingSystem = "\xc0\xaf";  // an overlong form
         return m;
       },
       R"({"manifest_version":1,"backup_id":"b-1","chain_id":"\ufffd\ufffd\ufffd\ufffd","backup_type":"😀\ufffd",)"
       R"("consistency_level":"crash","source":{"source_type":"fs","source_id":"\ufffd\ufffd",)"
       R"("source_name":"a\ufffd\ufffdz","hostname":"\ufffd\ufffd\ufffd","operating_system":"\ufffd\ufffd"},)"
       R"("entries":null,"started_at":"2024-03-07T14:45:02Z","completed_at":"2024-03-07T15:45:02Z",)" STATS_ZERO
       R"(,"created_by_version":"v1","content_hash":"","complete":false})",
       "7255bba32410e984301df7884da2de80aaff68ff7fa7c51fa2993761a5ffe77d", false},
      {"instants in their offsets",
       [] {
         Manifest m = base();
         // Instants are written in their own offset and not turned into UTC, so the same moment in
         // another offset would hash differently. Trailing zeros of the fraction are dropped:
         // 500000000 nanoseconds give .5, and 60 minutes give +01:00.
         m.StartedAt = civil(2024, 3, 7, 15, 45, 2, 500000000, 60);
         m.CompletedAt = civil(2024, 3, 7, 15, 45, 2, 1, 14 * 60);
         // The first entry shows the zero instant without a fraction. The second has 120
         // nanoseconds, which are .000000120 and so written as .00000012.
         m.Entries = std::vector<ManifestEntry>{
             entry("/z", "file", 0, Instant()),
             entry("/n", "file", 1, civil(1999, 12, 31, 23, 59, 59, 120, -(9 * 60 + 30))),
         };
         m.ImmutableUntil = civil(2024, 2, 29, 0, 0, 0, 100000000, 5 * 60 + 45);
         return m;
       },
       R"({"manifest_version":1,"backup_id":"b-1","chain_id":"c","backup_type":"full","consistency_level":"crash",)"
       R"("source":{"source_type":"fs","source_id":"s","source_name":"n"},)"
       R"("entries":[{"path":"/z","type":"file","size_bytes":0,"modified_at":"0001-01-01T00:00:00Z"},)"
       R"({"path":"/n","type":"file","size_bytes":1,"modified_at":"1999-12-31T23:59:59.00000012-09:30"}],)"
       R"("started_at":"2024-03-07T15:45:02.5+01:00","completed_at":"2024-03-07T15:45:02.000000001+14:00",)" STATS_ZERO
       R"(,"immutable_until":"2024-02-29T00:00:00.1+05:45","created_by_version":"v1","content_hash":"","complete":false})",
       "0496eaee821cd141b586cba12befc68eb2fe49199e7db2d9d8fa6620276c1f6c"},
      {"every optional member",
       [] {
         Manifest m = base();
         m.BackupID = "b-2";
         m.ParentBackupID = "b-1";
         m.BackupType = "incremental";
         m.ConsistencyLevel = "application";
         m.Source.Hostname = "h";
         m.Source.OperatingSystem = "linux";
         // Attributes are written in byte order of their keys whatever the order given here: the
         // empty key first, then B (0x42), a (0x61) and b (0x62).
         m.Source.Attributes = {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"", "leer"}};
         ManifestEntry file = entry("/f", "file", 7, civil(2024, 3, 7, 12, 0, 0, 0, 0),
                                    {reference("x1", 0, 4, 3, "d1"), reference("x2", 4, 3, 3)});
         file.Mode = "0644";
         file.ContentHash = "h1";
         ManifestEntry link = entry("/l", "symlink", 0, Instant());
         link.LinkTarget = "/f";
         m.Entries = std::vector<ManifestEntry>{file, link};
         // The numbers go in the order of the written members. The extremes of int64_t have to
         // come out digit for digit; a detour through a double would turn 9223372036854775807 into
         // 9223372036854775808.
         m.Statistics = {2, -1, INT64_MAX, INT64_MIN, 0};
         m.EncryptionKeyVersion = "k1";
         m.CompressionAlgorithm = "zstd";
         m.ImmutableUntil = civil(2025, 1, 31, 0, 0, 0, 0, 0);
         // The self_contained_restore member appears in this case alone; the cases that leave the
         // flag unset are written without it.
         m.SelfContainedRestore = true;
         return m;
       },
       R"({"manifest_version":1,"backup_id":"b-2","chain_id":"c","parent_backup_id":"b-1","backup_type":"incremental",)"
       R"("consistency_level":"application","source":{"source_type":"fs","source_id":"s","source_name":"n",)"
       R"("hostname":"h","operating_system":"linux","attributes":{"":"leer","B":"3","a":"1","b":"2"}},)"
       R"("entries":[{"path":"/f","type":"file","size_bytes":7,"modified_at":"2024-03-07T12:00:00Z","mode":"0644",)"
       R"("chunks":[{"id":"x1","offset":0,"length":4,"stored_length":3,"stored_digest":"d1"},)"
       R"({"id":"x2","offset":4,"length":3,"stored_length":3}],"content_hash":"h1"},)"
       R"({"path":"/l","type":"symlink","size_bytes":0,"modified_at":"0001-01-01T00:00:00Z","link_target":"/f"}],)"
       R"("started_at":"2024-03-07T14:45:02Z","completed_at":"2024-03-07T15:45:02Z",)"
       R"("statistics":{"chunks_written":2,"chunks_deduplicated":-1,"logical_bytes":9223372036854775807,)"
       R"("stored_bytes":-9223372036854775808,"deduplicated_bytes":0},"encryption_key_version":"k1",)"
       R"("compression_algorithm":"zstd","immutable_until":"2025-01-31T00:00:00Z","self_contained_restore":true,)"
       R"("created_by_version":"v1","content_hash":"","complete":false})",
       "5274b8099979d987d0f693c984da5c105e71d71ad25b162f4ece0cbaffaf7dd5"},
      {"empty values",
       [] {
         Manifest m = base();
         m.Source.Attributes = {{"k", ""}};  // a member with an empty value is still a member
         // Path, type, size and instant are written even when empty or zero, whereas the empty
         // chunk list and the other empty texts of an entry are left out.
         m.Entries = std::vector<ManifestEntry>{entry("", "", 0, Instant(), {})};
         return m;
       },
       R"({"manifest_version":1,"backup_id":"b-1","chain_id":"c","backup_type":"full","consistency_level":"crash",)"
       R"("source":{"source_type":"fs","source_id":"s","source_name":"n","attributes":{"k":""}},)"
       R"("entries":[{"path":"","type":"","size_bytes":0,"modified_at":"0001-01-01T00:00:00Z"}],)"
       R"("started_at":"2024-03-07T14:45:02Z","completed_at":"2024-03-07T15:45:02Z",)" STATS_ZERO
       R"(,"created_by_version":"v1","content_hash":"","complete":false})",
       "8553886adfd389d59d0369e8549d66e4273c02f55250c52ba37ec06eee5924c3"},
  };
  return cases;
}

#undef STATS_ZERO

// Takes each case through the whole path: written form, hash, sealing, file and back. Comparing
// the canonical text before the hash makes a failure readable, since a differing hash alone would
// not show which byte changed.
TEST(ManifestHash, IsTakenOverTheHandWrittenCanonicalForm) {
  for (const CanonicalCase& c : canonicalCases()) {
    SCOPED_TRACE(c.name);
    Manifest m = c.build();
    Result<std::string> compact = json::jsonMarshalCompact(m);
    // What follows << is evaluated only when the assertion fails, so error() is never asked of a
    // successful result.
    ASSERT_TRUE(compact) << compact.error().Message();
    EXPECT_EQ(*compact, c.canonical);
    Result<std::string> hash = computeManifestHash(m);
    ASSERT_TRUE(hash) << hash.error().Message();
    EXPECT_EQ(*hash, c.hash);

    // The hash and the completion mark are not part of what is hashed.
    m.ContentHash = c.hash;
    m.Complete = true;
    EXPECT_EQ(computeManifestHash(m).value(), c.hash);
    EXPECT_EQ(m.ContentHash, c.hash);  // the record itself is left as it was
    EXPECT_TRUE(m.Complete);
    EXPECT_TRUE(VerifyManifest(m));

    // The file is the indented form and also carries the hash and the mark, so its bytes differ
    // from the ones that were hashed. The hash has to be found again from the decoded values.
    Result<std::string> file = encodeManifest(m);
    ASSERT_TRUE(file) << file.error().Message();
    Result<Manifest> reread = decodeManifest(*file);
    ASSERT_TRUE(reread) << reread.error().Message();
    if (c.roundTripKeepsHash) {
      EXPECT_EQ(computeManifestHash(*reread).value(), c.hash);
      EXPECT_TRUE(VerifyManifest(*reread));
      EXPECT_EQ(encodeManifest(*reread).value(), *file);
    } else {
      EXPECT_NE(computeManifestHash(*reread).value(), c.hash);
    }
  }
}

TEST(ManifestHash, AbsentAndEmptyEntriesDifferAndSurviveTheFile) {
  // The indexes refer to the cases "entries absent" and "entries present and empty", which differ
  // in their entries alone. The check on the hashes below guards the pair.
  const CanonicalCase& absent = canonicalCases()[1];
  const CanonicalCase& empty = canonicalCases()[2];
  ASSERT_NE(absent.hash, empty.hash);
  for (const CanonicalCase* c : {&absent, &empty}) {
    Manifest m = c->build();
    const std::string file = encodeManifest(m).value();
    // The pattern contains the line feeds and the two-space indent, so it matches a whole line at
    // the top level of the document and not text inside a value.
    EXPECT_NE(file.find(c == &absent ? "\n  \"entries\": null,\n" : "\n  \"entries\": [],\n"), std::string::npos)
        << file;
    Result<Manifest> reread = decodeManifest(file);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->Entries.has_value(), c == &empty);
    EXPECT_EQ(computeManifestHash(*reread).value(), c->hash);
  }
  // A missing member reads like null.
  Result<Manifest> missing = decodeManifest(R"({"manifest_version":1})");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Entries.has_value());
}

struct VectorCase {
  // Also the stem of the files that belong to the vector, to which the test adds its endings.
  std::string name;
  std::string hash;
};

// Reads one vector per line as name, tab, hash, and skips empty lines and those starting with #. A
// file that cannot be read gives an empty list, which the caller catches by the number of vectors
// it demands.
std::vector<VectorCase> manifestVectors() {
  std::vector<VectorCase> cases;
  std::istringstream lines(testsupport::readFile(BRAKMOR_VECTORS_DIR "/manifests/hashes.tsv").value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      // ADD_FAILURE records the problem and goes on. An ASSERT would not compile here, because it
      // returns without a value and this function returns a list.
      ADD_FAILURE() << "malformed line: " << line;
      continue;
    }
    // The split is at the first tab and everything after it is the hash, so a trailing blank or
    // carriage return would become part of it and make the comparison fail. "a\t12" gives the name
    // "a" and the hash "12".
    cases.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return cases;
}

// Each vector has an input, the canonical text and the stored file. The decoded input has to lead
// to both texts and to the listed hash, and the stored file has to verify when it is read back.
TEST(ManifestVectors, DecodeHashAndStoreByteForByte) {
  const std::vector<VectorCase> cases = manifestVectors();
  // Without a lower bound, a missing or empty list would let the loop below run zero times and the
  // test pass.
  ASSERT_GE(cases.size(), 7u);
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = BRAKMOR_VECTORS_DIR "/manifests/" + c.name;
    Result<Manifest> decoded = decodeManifest(testsupport::readFile(prefix + ".input.json").value_or(""));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(computeManifestHash(*decoded).value(), c.hash);

    // Working on copies keeps the decoded record as it was read, since the canonical form needs
    // the hash and mark cleared and the stored form needs them set.
    Manifest canonical = *decoded;
    canonical.ContentHash.clear();
    canonical.Complete = false;
    EXPECT_EQ(json::jsonMarshalCompact(canonical).value(), testsupport::readFile(prefix + ".canonical.json"));

    Manifest sealed = *decoded;
    sealed.ContentHash = c.hash;
    sealed.Complete = true;
    const std::string stored = testsupport::readFile(prefix + ".manifest.json").value_or("");
    EXPECT_EQ(encodeManifest(sealed).value(), stored);

    Result<Manifest> reread = decodeManifest(stored);
    ASSERT_TRUE(reread) << reread.error().Message();
    const Status verified = VerifyManifest(*reread);
    EXPECT_TRUE(verified) << verified.error().Message();
  }
}

// The checks run in the order version, mark, presence of the hash, match. Records with several
// faults at once prove the order: the first case breaks the version, the mark and the hash
// together and must be refused for its version.
TEST(ManifestVerification, ChecksVersionMarkPresenceAndMatchInThatOrder) {
  const Manifest sealed = [] {
    Manifest m = testsupport::buildManifest("backup-1", {{"/a", {"A", "B"}}});
    testsupport::sealManifest(m);
    return m;
  }();
  ASSERT_TRUE(VerifyManifest(sealed));
  // Gives the changed record a hash that matches again, so the version is the one thing left that
  // could refuse it.
  const auto resealed = [](Manifest m) {
    testsupport::sealManifest(m);
    return m;
  };

  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string message;  // empty: verifies
    // Null where the record verifies, and also for the instant that cannot be written, where the
    // message alone is compared.
    const Sentinel* identity;
  };
  // The version has an upper bound only: 2 is refused even with a matching hash, while 0 and -1
  // pass. The comparison of hashes is exact, so upper case and a trailing blank both count as a
  // mismatch.
  const Case cases[] = {
      {"version 2 before anything else",
       [](Manifest& m) {
         m.ManifestVersion = 2;
         m.Complete = false;
         m.ContentHash.clear();
       },
       kVersion2, &ErrUnsupportedRepositoryVersion},
      {"version 2 with a matching hash",
       [&](Manifest& m) {
         m.ManifestVersion = 2;
         m = resealed(m);
       },
       kVersion2, &ErrUnsupportedRepositoryVersion},
      {"version 0 passes",
       [&](Manifest& m) {
         m.ManifestVersion = 0;
         m = resealed(m);
       },
       "", nullptr},
      {"negative version passes",
       [&](Manifest& m) {
         m.ManifestVersion = -1;
         m = resealed(m);
       },
       "", nullptr},
      {"incomplete though the hash matches", [](Manifest& m) { m.Complete = false; }, kIncomplete,
       &ErrBackupIncomplete},
      {"incomplete and without hash",
       [](Manifest& m) {
         m.Complete = false;
         m.ContentHash.clear();
       },
       kIncomplete, &ErrBackupIncomplete},
      {"complete without hash", [](Manifest& m) { m.ContentHash.clear(); }, kMissingHash, &ErrBackupIncomplete},
      {"one chunk offset changed", [](Manifest& m) { (*m.Entries)[0].Chunks[1].LogicalOffset += 1; }, kMismatch,
       &ErrManifestCorrupted},
      {"stored hash in upper case",
       [](Manifest& m) {
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF, and char may be signed.
         std::transform(m.ContentHash.begin(), m.ContentHash.end(), m.ContentHash.begin(),
                        [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
       },
       kMismatch, &ErrManifestCorrupted},
      {"a stray blank after the hash", [](Manifest& m) { m.ContentHash += " "; }, kMismatch, &ErrManifestCorrupted},
      {"an instant that cannot be written", [](Manifest& m) { m.CompletedAt = civil(10000, 1, 1, 0, 0, 0, 0, 0); },
       "das manifest konnte nicht für die prüfsumme serialisiert werden: das jahr 10000 liegt außerhalb von 0 bis 9999",
       nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts from its own copy, so no change carries over into the next.
    Manifest m = sealed;
    c.change(m);
    const Status verified = VerifyManifest(m);
    if (c.message.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().Message();
      continue;
    }
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().Message(), c.message) << c.name;
    if (c.identity != nullptr) {
      EXPECT_TRUE(verified.error().Is(*c.identity)) << c.name;
    }
  }
}

// A manifest with members this reader does not know still verifies: decoding drops them, and the
// hash is taken over what was decoded.
TEST(ManifestVerification, UnknownMembersAreDroppedAndNotCovered) {
  Manifest m = testsupport::buildManifest("backup-1", {{"/a", {"A"}}});
  testsupport::sealManifest(m);
  std::string file = encodeManifest(m).value();
  // Two characters are the brace and the line feed, so an insertion at index 2 lands just before
  // the first member. The inserted text ends in a comma and a line feed to keep the document
  // valid.
  ASSERT_EQ(file.substr(0, 2), "{\n");
  file.insert(2, "  \"zusatz\": {\"tief\": [1, {\"x\": null}, \"\\u00fc\"]}, \"Chunk_Anzahl\": 3,\n");
  Result<Manifest> decoded = decodeManifest(file);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  const Status verified = VerifyManifest(*decoded);
  EXPECT_TRUE(verified) << verified.error().Message();
}

TEST(ManifestCoding, UnreadableDocumentsAreCorruptManifests) {
  // Covers missing input, a wrong kind at the top level, a cut object, a second value after the
  // first, and wrong kinds deeper down. Whole numbers have to be written as such, so 1.0 and 1e0
  // are refused, as is 9223372036854775808, one more than int64_t holds. A bare null is missing
  // from the list on purpose of its meaning: it decodes, as a later test shows.
  const std::string documents[] = {
      "",
      "   ",
      "nicht json",
      "[]",
      R"([{"manifest_version":1}])",
      "1",
      R"("text")",
      "true",
      "{",
      "{} {}",
      R"({"manifest_version":"1"})",
      R"({"manifest_version":1.0})",
      R"({"manifest_version":1e0})",
      R"({"manifest_version":9223372036854775808})",
      R"({"entries":{}})",
      R"({"entries":[1]})",
      R"({"entries":[{"chunks":{}}]})",
      R"({"entries":[{"chunks":[{"offset":"0"}]}]})",
      R"({"source":[]})",
      R"({"source":{"attributes":{"a":1}}})",
      R"({"complete":"true"})",
      R"({"self_contained_restore":1})",
      R"({"started_at":"2024-03-07"})",
      R"({"started_at":0})",
      R"({"immutable_until":"gestern"})",
      R"({"statistics":{"stored_bytes":-1.5}})",
  };
  for (const std::string& document : documents) {
    Result<Manifest> decoded = decodeManifest(document);
    ASSERT_FALSE(decoded) << document;
    EXPECT_EQ(decoded.error().Message(), kUnreadable) << document;
    EXPECT_TRUE(decoded.error().Is(ErrManifestCorrupted)) << document;
  }
}

TEST(ManifestCoding, FloodsOfEmptyValuesAreCorruptManifestsAndFailFast) {
  // 32 MiB of "{}" would decode into some 11 million entries of a few hundred
  // bytes each; the reader refuses them before it takes the memory.
  constexpr std::size_t kBytes = std::size_t{32} << 20;
  // Repeats the element with commas until one more would reach the limit, then adds a last one
  // without a comma and the tail. The result is at least kBytes - 1 long and exceeds kBytes by
  // less than one element. With "{}" each round adds 3 bytes.
  const auto flood = [&](std::string head, std::string_view element, std::string_view tail) {
    while (head.size() + element.size() + 1 + tail.size() < kBytes) head.append(element).append(",");
    // append returns a reference to the local head, but the deduced return type of the lambda is a
    // plain std::string, so the caller gets a copy and no dangling reference.
    return head.append(element).append(tail);
  };
  const std::string documents[] = {
      flood(R"({"manifest_version":1,"entries":[)", "{}", "]}"), flood(R"({"entries":[)", "null", "]}"),
      flood(R"({"entries":[{"path":"/a","chunks":[)", "{}", "]}]}"),
      flood(R"({"entries":[)", "{}", ""),  // never closed: refused while it is read
  };
  for (const std::string& document : documents) {
    // Cut to 40 characters, because a failure would otherwise print the whole 32 MiB document.
    SCOPED_TRACE(document.substr(0, 40));
    const auto started = std::chrono::steady_clock::now();
    Result<Manifest> decoded = decodeManifest(document);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Message(), kUnreadable);
    EXPECT_TRUE(decoded.error().Is(ErrManifestCorrupted));
    // A generous bound that slow machines should meet; the clock is steady, so setting the system
    // time cannot disturb it.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// Many small files, one chunk each, sealed: the most entries per byte that
// backups write.
Manifest manySmallFiles(int count) {
  Manifest m = base();
  m.Entries.emplace();
  for (int i = 0; i < count; ++i) {
    const std::string path = "/home/anna/projekte/datei-" + std::to_string(i) + ".txt";
    // Sizes run from 100 to 4099 and then start over, so entry 4000 has 100 bytes again.
    const int64_t size = 100 + i % 4000;
    // The index also serves as the nanoseconds, which varies the length of the fractions: entry 61
    // is written as 15:45:01.000000061+01:00. The paths differ, so each entry gets a chunk
    // identifier of its own.
    ManifestEntry e = entry(path, "file", size, civil(2024, 3, 7, 15, 45, i % 60, i, 60),
                            {reference(sha256Hex(path), 0, size, size)});
    e.Mode = "0644";
    m.Entries->push_back(std::move(e));
  }
  // Has to come after the last entry is added, since any later change to the entries would make
  // the hash wrong.
  m.ContentHash = computeManifestHash(m).value();
  m.Complete = true;
  return m;
}

TEST(ManifestCoding, ALargeManifestOfSmallFilesReadsAndVerifiesAsWritten) {
  const Manifest m = manySmallFiles(20000);
  // The hash by its definition, over a copy: the document is far larger than
  // the pieces the hash is taken in.
  Manifest canonical = m;
  canonical.ContentHash.clear();
  canonical.Complete = false;
  const std::string canonicalBytes = json::jsonMarshalCompact(canonical).value();
  // Makes sure the document really exceeds 1 MiB; with a small one the comparison below would not
  // exercise hashing in pieces.
  ASSERT_GT(canonicalBytes.size(), std::size_t{1} << 20);
  EXPECT_EQ(m.ContentHash, sha256Hex(canonicalBytes));

  // As a container carries it and as the repository stores it.
  for (const std::string& document : {json::jsonMarshalCompact(m).value(), encodeManifest(m).value()}) {
    Result<Manifest> decoded = decodeManifest(document);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    const Status verified = VerifyManifest(*decoded);
    EXPECT_TRUE(verified) << verified.error().Message();
    // The decoded record is compared in its written form, which includes the hash, the mark and
    // all entries.
    EXPECT_EQ(json::jsonMarshalCompact(*decoded).value(), json::jsonMarshalCompact(m).value());
  }
}

// A bare null, with blanks around it, is no error of decoding but gives the zero record. Its
// version 0 passes the first check, so verification stops at the missing mark.
TEST(ManifestCoding, NullIsAnEmptyRecordThatVerificationCallsIncomplete) {
  Result<Manifest> decoded = decodeManifest(" null\n");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->ManifestVersion, 0);
  EXPECT_FALSE(decoded->Entries.has_value());
  const Status verified = VerifyManifest(*decoded);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().Message(), kIncomplete);
}

// An Instant can hold years that the text form, with its four digits, cannot. Both ways of writing
// fail on the same limit, and each puts its own text in front of the shared cause, so the message
// tells whether the file or the hash was being made.
TEST(ManifestCoding, AnInstantOutsideTheYearsCannotBeEncoded) {
  Manifest m = base();
  m.StartedAt = civil(-1, 12, 31, 0, 0, 0, 0, 0);
  Result<std::string> encoded = encodeManifest(m);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().Message(),
            "das manifest konnte nicht erzeugt werden: das jahr -1 liegt außerhalb von 0 bis 9999");
  Result<std::string> hash = computeManifestHash(m);
  ASSERT_FALSE(hash);
  EXPECT_EQ(
      hash.error().Message(),
      "das manifest konnte nicht für die prüfsumme serialisiert werden: das jahr -1 liegt außerhalb von 0 bis 9999");
}

TEST(ManifestViews, CountAndOrderChunkReferencesAcrossEntries) {
  // B appears twice with different offsets and stored lengths, so the test can tell which of the
  // two references is kept.
  Manifest m = base();
  m.Entries = std::vector<ManifestEntry>{
      entry("/1", "file", 20, Instant(), {reference("A", 0, 10, 10), reference("B", 10, 10, 10)}),
      entry("/leer", "directory", 0, Instant()),
      entry("/2", "file", 30, Instant(), {reference("B", 0, 5, 9), reference("A", 5, 2, 2), reference("C", 7, 23, 23)}),
  };
  // Repeats count here: 2 + 0 + 3 references, of which 3 have distinct identifiers.
  EXPECT_EQ(m.TotalChunkCount(), 5);
  EXPECT_EQ(m.UniqueChunkIdentifiers(), (std::unordered_set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(collectOrderedChunkIdentifiers(m), (std::vector<std::string>{"A", "B", "C"}));
  const auto references = m.UniqueChunkReferences();
  ASSERT_EQ(references.size(), 3u);
  EXPECT_EQ(references.at("A").LogicalOffset, 0);
  EXPECT_EQ(references.at("B").LogicalOffset, 10);  // the first B, from /1
  EXPECT_EQ(references.at("B").StoredLength, 10);
  EXPECT_EQ(references.at("C").LogicalOffset, 7);

  // First appearance, not sorted order.
  m.Entries = std::vector<ManifestEntry>{
      entry("/1", "file", 1, Instant(), {reference("C", 0, 1, 1)}),
      entry("/2", "file", 3, Instant(), {reference("A", 0, 1, 1), reference("C", 1, 1, 1), reference("B", 2, 1, 1)}),
  };
  EXPECT_EQ(collectOrderedChunkIdentifiers(m), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(m.TotalChunkCount(), 4);

  // An absent list and an empty one hash differently but are the same to these views: no chunks
  // and no error.
  for (const bool present : {false, true}) {
    Manifest none = base();
    if (present) none.Entries.emplace();
    EXPECT_EQ(none.TotalChunkCount(), 0);
    EXPECT_TRUE(none.UniqueChunkIdentifiers().empty());
    EXPECT_TRUE(none.UniqueChunkReferences().empty());
    EXPECT_TRUE(collectOrderedChunkIdentifiers(none).empty());
  }
}

// Manifests in a repository directory, through a seam that records every call.
class ManifestStoreTest : public testsupport::RepositoryFixture {
 protected:
  std::string manifestFile(std::string_view id) const {
    return root_ + "/manifests/" + std::string(id) + ".manifest.json";
  }

  // root_ and fs_ belong to the base class, which is constructed before this member. Creating the
  // repository leaves no recorded call, which the tests that count calls rely on.
  LocalRepository repo_{root_, Descriptor::Defaults(), logging::Logger(), fs_};
};

TEST_F(ManifestStoreTest, ReadsAVerifiedManifestAndItsChunksFromAFixture) {
  // Four references to three distinct contents: "eins", "zwei" and the empty text are written, and
  // the second "zwei" is deduplicated. In /b the empty chunk starts at offset 4, after the four
  // bytes of "zwei".
  const Manifest written =
      testsupport::writeBackup(root_, "backup-1", {{"/a", {"eins", "zwei"}}, {"/b", {"zwei", ""}}});
  EXPECT_EQ(testsupport::permissionBits(manifestFile("backup-1")), 0600);

  Result<Manifest> read = repo_.ReadManifest(ctx_, "backup-1");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(encodeManifest(*read).value(), encodeManifest(written).value());
  EXPECT_EQ(read->Statistics.ChunksWritten, 3);
  EXPECT_EQ(read->Statistics.ChunksDeduplicated, 1);
  EXPECT_EQ((*read->Entries)[1].Chunks[1].LogicalOffset, 4);
  for (const std::string& id : collectOrderedChunkIdentifiers(*read)) {
    Result<std::string> chunk = repo_.ReadChunk(ctx_, id);
    EXPECT_TRUE(chunk) << chunk.error().Message();
  }
}

// The manifest itself is complete and its hash matches; the name of the file is the sole thing
// that contradicts it. Reading therefore has to compare the two identifiers as well as verify the
// hash.
TEST_F(ManifestStoreTest, AManifestOfAnotherBackupUnderThisNameIsDamaged) {
  Manifest other = testsupport::buildManifest("backup-9", {});
  testsupport::sealManifest(other);
  testsupport::writeRawManifestFile(root_, "backup-1", encodeManifest(other).value());
  Result<Manifest> read = repo_.ReadManifest(ctx_, "backup-1");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrManifestCorrupted));
  EXPECT_EQ(read.error().Message(),
            "das manifest ist beschädigt: die kennung im manifest (backup-9) passt nicht zum dateinamen (backup-1)");
}

TEST_F(ManifestStoreTest, ReportsMissingUnreadableAndDamagedFiles) {
  Manifest m = testsupport::buildManifest("kaputt", {{"/a", {"A"}}});
  // Set before sealing, so the hash matches and the version alone is the reason for the refusal.
  m.ManifestVersion = 2;
  testsupport::sealManifest(m);
  testsupport::writeManifestFile(root_, m);

  const Manifest fine = testsupport::buildManifest("x", {{"/a", {"A"}}});
  // std::pair{...} turns the string literals into pointers, which gives the three pairs one type
  // although the names differ in length; the braced list needs that.
  for (const auto& [id, damage] : {std::pair{"falsch", testsupport::ManifestDamage::kWrongHash},
                                   std::pair{"offen", testsupport::ManifestDamage::kIncomplete},
                                   std::pair{"ohne", testsupport::ManifestDamage::kMissingHash}}) {
    Manifest damaged = fine;
    // The identifier has to agree with the file name, otherwise the reader could report that
    // mismatch instead of the damage under test.
    damaged.BackupID = id;
    testsupport::writeDamagedManifestFile(root_, damaged, damage);
  }
  testsupport::writeRawManifestFile(root_, "abgeschnitten", encodeManifest(fine).value().substr(0, 40));
  testsupport::writeRawManifestFile(root_, "leer", "");
  testsupport::writeManifestFile(root_, testsupport::buildManifest("gesperrt", {}));
  // The fault is tied to this path and not to a call number, so the other files stay readable and
  // the second read at the end of the test fails as well.
  fs_.FailPath(FsOp::kReadFile, manifestFile("gesperrt"), EACCES);

  struct Case {
    std::string id;
    std::string message;
    const Sentinel* identity;
  };
  // backup-7 was never written and is reported as not found. A file that exists but cannot be
  // opened is neither missing nor damaged, so gesperrt has no sentinel to check.
  const Case cases[] = {
      {"backup-7", "das backup ist im repository nicht vorhanden (kennung backup-7)", &ErrBackupNotFound},
      {"gesperrt", "das manifest konnte nicht gelesen werden: read " + manifestFile("gesperrt") + ": permission denied",
       nullptr},
      {"abgeschnitten", kUnreadable, &ErrManifestCorrupted},
      {"leer", kUnreadable, &ErrManifestCorrupted},
      {"kaputt", kVersion2, &ErrUnsupportedRepositoryVersion},
      {"falsch", kMismatch, &ErrManifestCorrupted},
      {"offen", kIncomplete, &ErrBackupIncomplete},
      {"ohne", kMissingHash, &ErrBackupIncomplete},
  };
  for (const Case& c : cases) {
    Result<Manifest> read = repo_.ReadManifest(ctx_, c.id);
    ASSERT_FALSE(read) << c.id;
    EXPECT_EQ(read.error().Message(), c.message) << c.id;
    if (c.identity != nullptr) {
      EXPECT_TRUE(read.error().Is(*c.identity)) << c.id;
    }
  }
  // The system's error number has to survive the wrapping in the repository's own message.
  EXPECT_EQ(repo_.ReadManifest(ctx_, "gesperrt").error().Errno(), EACCES);
}

TEST_F(ManifestStoreTest, AnInvalidIdentifierNeverReachesTheFileSystem) {
  // The directory has to exist for manifests/../x.manifest.json to resolve. Together with the file
  // below, an unchecked ../x would find something to read instead of failing for another reason.
  stdfs::create_directories(root_ + "/manifests");
  testsupport::writeFile(root_ + "/x.manifest.json", "{}");  // where ../x would lead
  // Covers path separators of both kinds, dots, the empty text, a blank and a name of 65
  // characters. The s suffix gives the literals the same type as the last element, as the braced
  // list demands.
  for (const std::string& id : {"../x"s, ".."s, ""s, "a/b"s, "a\\b"s, "a b"s, std::string(65, 'a')}) {
    Result<Manifest> read = repo_.ReadManifest(ctx_, id);
    ASSERT_FALSE(read) << id;
    EXPECT_TRUE(read.error().Is(ErrInvalidBackupIdentifier)) << id;
    EXPECT_EQ(read.error().Message(), validateBackupIdentifier(id).error().Message()) << id;
  }
  EXPECT_EQ(repo_.ReadManifest(ctx_, "../x").error().Message(),
            "die backup-kennung ist ungültig: die kennung enthält unzulässige zeichen");
  // The recorded calls prove that the identifier was refused before the file system was asked at
  // all.
  EXPECT_TRUE(fs_.Calls().empty());
}

TEST_F(ManifestStoreTest, ListsOnlyManifestFilesInByteOrder) {
  const std::string dir = root_ + "/manifests";
  // A directory whose name looks like a manifest, which the listing has to leave out.
  stdfs::create_directories(dir + "/x.manifest.json");
  // The suffix has to match in case and stand at the very end, and something has to come before
  // it: ".manifest.json" alone would give an empty identifier and is left out.
  for (const char* name : {"backup-1.manifest.json", ".manifest.json", "backup-2.MANIFEST.JSON", "notes.txt",
                           "a.manifest.json", "a-1.manifest.json", "a_b.manifest.json", "B-1.manifest.json",
                           "mit leerzeichen.manifest.json", "backup-3.manifest.json.tmp", ".tmp-123"}) {
    // The files are empty, since listing goes by names and does not read them.
    testsupport::writeFile(dir + "/" + name, "");
  }
  // Although it leads to a directory, the link is listed: the entry's own type counts and not its
  // target's.
  stdfs::create_directory_symlink(dir + "/x.manifest.json", dir + "/verweis.manifest.json");

  // The order is that of the identifiers, not of the file names. "a" comes before "a-1", while
  // "a-1.manifest.json" would come before "a.manifest.json", because - (0x2d) is smaller than the
  // dot (0x2e). Capital B precedes every small letter.
  Result<std::vector<std::string>> ids = repo_.listManifestBackupIDs();
  ASSERT_TRUE(ids) << ids.error().Message();
  // Not validated: the name with a blank is listed and left to ReadManifest.
  EXPECT_EQ(*ids, (std::vector<std::string>{"B-1", "a", "a-1", "a_b", "backup-1", "mit leerzeichen", "verweis"}));
  // A single directory listing has to be enough, without a further call for each file.
  EXPECT_EQ(fs_.Calls().size(), 1u);
  EXPECT_EQ(fs_.Count(FsOp::kListDirectory), 1);
}

TEST_F(ManifestStoreTest, AMissingDirectoryListsNothingAndAnUnreadableOneFails) {
  Result<std::vector<std::string>> none = repo_.listManifestBackupIDs();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  stdfs::create_directories(root_ + "/manifests");
  // The listing of the missing directory above was the first call, so the fault has to be set on
  // the second.
  fs_.FailCall(FsOp::kListDirectory, 2, EACCES);
  Result<std::vector<std::string>> failed = repo_.listManifestBackupIDs();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "das manifestverzeichnis konnte nicht gelesen werden: readdir " + root_ + "/manifests: permission denied");
  EXPECT_EQ(failed.error().Errno(), EACCES);
}

TEST_F(ManifestStoreTest, ListsAHundredThousandManifestsInOnePass) {
  constexpr int kCount = 100000;
  const std::string dir = root_ + "/manifests";
  stdfs::create_directories(dir);
  std::vector<std::string> expected;
  expected.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    // Descending numbers, so the directory's order and the result's differ.
    std::string id = "backup-" + std::to_string(kCount - i);
    const std::string path = dir + "/" + id + ".manifest.json";
    // Created directly and not through fs_, so the calls counted below are those of the listing.
    // Each descriptor is closed at once, as a hundred thousand open ones would exceed the usual
    // limit of a process.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
    expected.push_back(std::move(id));
  }
  // Sorting is by bytes and not by number, so backup-10 comes before backup-2, just as the listing
  // is expected to return them.
  std::sort(expected.begin(), expected.end());

  // The clock starts after the files exist, so the time to create them does not count against the
  // bound.
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<std::string>> ids = repo_.listManifestBackupIDs();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, expected);
  EXPECT_EQ(fs_.Calls().size(), 1u);
  // Linear work takes a fraction of a second even under the sanitizers; a
  // quadratic pass over 10^10 pairs would not finish in this bound.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
}  // namespace brakmor::store
