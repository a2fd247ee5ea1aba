// Putting a row into a catalog without decoding it gives the bytes that
// decoding, changing, sorting and encoding the whole catalog gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "store/catalog.h"
#include "store/local_repository.h"
#include "support/backup_fixture.h"
#include "support/repository_fixture.h"
#include "support/scratch.h"

namespace brakmor::store {
namespace {

// The hour is wall-clock time in the zone that offsetHours names, so at(14, 2) is the same point
// in time as at(12): 14:00 at +02:00 is 12:00 UTC.
Instant at(int hour, int offsetHours = 0) {
  return Instant::FromCivil(CivilTime{.year = 2024, .month = 3, .day = 7, .hour = hour}, offsetHours * 3600);
}

// Rows differ just in identifier and completion time, the two values the catalog order depends on.
// Several tests search the encoded text for values set here, such as "kette", 12, "Quelle 1" and
// the start at(1); change one here and the search text has to change with it.
CatalogEntry row(std::string id, Instant completed) {
  CatalogEntry e;
  e.BackupID = std::move(id);
  e.ChainID = "kette";
  e.BackupType = "full";
  e.ConsistencyLevel = "crash_consistent";
  e.SourceType = "filesystem";
  e.SourceID = "quelle";
  e.SourceName = "Quelle 1";
  e.StartedAt = at(1);
  e.CompletedAt = completed;
  e.LogicalBytes = 12;
  e.StoredBytes = 7;
  e.ChunkCount = 3;
  e.EntryCount = 2;
  e.ManifestHash = std::string(64, 'c');
  return e;
}

// Keeps the rows in the order given, without sorting, so that a test can also build a catalog that
// is out of order. GeneratedAt and RebuiltFromManifests start with values that an append has to
// replace.
Catalog catalogOf(std::vector<CatalogEntry> rows) {
  Catalog c;
  c.CatalogVersion = kCatalogVersion;
  c.RepositoryID = "repo";
  c.Entries = std::move(rows);
  c.GeneratedAt = at(2);
  c.RebuiltFromManifests = true;
  return c;
}

// The catalog an import wrote before: decoded, changed, sorted, encoded.
std::string wholeWay(std::string_view bytes, const CatalogEntry& entry, const Instant& now) {
  Catalog c = *decodeCatalog(bytes);
  // A backup that gets a row is neither skipped nor missing any more, so its identifier leaves
  // both lists; other names stay.
  std::erase(c.SkippedManifests, entry.BackupID);
  std::erase(c.MissingManifests, entry.BackupID);
  bool found = false;
  for (CatalogEntry& e : c.Entries) {
    // The first row with the identifier is replaced in place; a further row with the same
    // identifier would stay as it is.
    if (e.BackupID == entry.BackupID && !found) {
      e = entry;
      found = true;
    }
  }
  if (!found) c.Entries.push_back(entry);
  // Sorting is needed after a replacement too, since the new row may carry another completion
  // time: b-1 going from 8 to 13 o'clock moves from the end to the front.
  sortCatalogEntries(c.Entries);
  c.GeneratedAt = now;
  c.RebuiltFromManifests = false;
  return *encodeCatalog(c);
}

// Makes the same changes as wholeWay, but just to the head of the outline; the row is handed to
// the encoder, which has to find its place. The result is nullopt both when the outline is refused
// and when encoding fails.
std::optional<std::string> outlineWay(std::string_view bytes, const CatalogEntry& entry, const Instant& now) {
  std::optional<CatalogOutline> outline = outlineCatalog(bytes);
  if (!outline) return std::nullopt;
  std::erase(outline->Head.SkippedManifests, entry.BackupID);
  std::erase(outline->Head.MissingManifests, entry.BackupID);
  outline->Head.GeneratedAt = now;
  outline->Head.RebuiltFromManifests = false;
  Result<CatalogText> text = encodeCatalogOutlineWith(*outline, entry);
  if (!text) return std::nullopt;
  std::string joined;
  // The encoder returns the text in pieces; joined in their order they have to be the complete
  // file.
  for (std::string_view piece : text->Pieces) joined += piece;
  return joined;
}

std::string encoded(const Catalog& c) { return *encodeCatalog(c); }

TEST(CatalogOutline, PutsTheRowWhereSortingTheWholeCatalogPutsIt) {
  // Sets optional members that row leaves out, a negative number and non-ASCII text. The row
  // serves both as an existing neighbour that must come through unchanged and as the new row
  // itself.
  CatalogEntry special = row("b-spezial", at(9));
  special.ParentBackupID = "b-0";
  special.ImmutableUntil = at(20);
  special.SelfContainedRestore = true;
  special.SourceName = "Größe ünd Maß";
  special.LogicalBytes = -5;
  Catalog lists = catalogOf({row("b-3", at(12)), row("b-1", at(10))});
  // b-2 is the backup put in below, so it has to vanish from both lists, while kaputt and weg have
  // to stay.
  lists.SkippedManifests = {"b-2", "kaputt"};
  lists.MissingManifests = {"b-2", "weg"};
  // Completed at 12, 9 and 8, latest first: a new row at 13 goes before all of them, one at 11
  // between b-3 and b-spezial, and one at 7 after b-1.
  const Catalog three = catalogOf({row("b-3", at(12)), special, row("b-1", at(8))});
  // The same point in time in another zone counts as equal: the identifier decides.
  const Catalog zones = catalogOf({row("b-1", at(12)), row("b-3", at(14, 2))});

  struct Case {
    std::string name;
    std::string bytes;
    CatalogEntry entry;
  };
  const Case cases[] = {
      {"empty list", encoded(catalogOf({})), row("b-2", at(11))},
      {"first", encoded(three), row("b-2", at(13))},
      {"between", encoded(three), row("b-2", at(11))},
      {"last", encoded(three), row("b-2", at(7))},
      {"replaces and moves", encoded(three), row("b-1", at(13))},
      {"replaces the special row", encoded(three), row("b-spezial", at(9))},
      {"the new row is special", encoded(catalogOf({row("b-3", at(12))})), special},
      {"skipped and missing names", encoded(lists), row("b-2", at(11))},
      {"equal times, other zones", encoded(zones), row("b-2", at(13, 1))},
  };
  for (const Case& c : cases) {
    // Differs from the at(2) in the input, so a head copied over without the new time would show
    // up in the comparison.
    const Instant now = at(23);
    const std::optional<std::string> outlined = outlineWay(c.bytes, c.entry, now);
    // Has to end the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(outlined.has_value()) << c.name;
    EXPECT_EQ(*outlined, wholeWay(c.bytes, c.entry, now)) << c.name;
  }
}

// Each refused text departs from an accepted one in a single respect, and the unchanged text is
// checked at the end, so that an outline refusing everything would not pass.
TEST(CatalogOutline, OnlyTakesBytesAsTheWriterGivesThemInCatalogOrder) {
  const Catalog sorted = catalogOf({row("b-3", at(12)), row("b-1", at(10))});
  const std::string canonical = encoded(sorted);
  // The quotes in this name cannot stand in a JSON string without escapes; the row itself is in
  // its right place, 11 after 12.
  CatalogEntry escaped = row("b-2", at(11));
  escaped.SourceName = "a<b & \"c\"";
  // Changes the first occurrence in a copy of the text. If the searched text is absent, find gives
  // npos and replace throws std::out_of_range, so a case cannot silently test the unchanged text.
  const auto swap = [&](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The first three break the order: completion descending, then identifier ascending, with no two
  // rows equal in both. The others keep the order and depart from the writer's text.
  const Case cases[] = {
      {"out of order", encoded(catalogOf({row("b-1", at(10)), row("b-3", at(12))}))},
      {"same time, identifiers out of order", encoded(catalogOf({row("b-3", at(12)), row("b-1", at(12))}))},
      {"a row twice", encoded(catalogOf({row("b-3", at(12)), row("b-3", at(12))}))},
      {"compact", *json::jsonMarshalCompact(sorted)},
      {"space at the end", canonical + " "},
      {"key in other letters", swap(canonical, "\"chain_id\"", "\"Chain_id\"")},
      {"unknown member", swap(canonical, "\"chain_id\"", "\"x\": 1,\n      \"chain_id\"")},
      {"empty member that is left out",
       swap(canonical, "\"chain_id\": \"kette\",", "\"chain_id\": \"kette\",\n      \"parent_backup_id\": \"\",")},
      {"number with a leading zero", swap(canonical, "\"logical_bytes\": 12", "\"logical_bytes\": 012")},
      {"instant in another form", swap(canonical, "2024-03-07T12:00:00Z", "2024-03-07T12:00:00.000Z")},
      {"text with escapes", encoded(catalogOf({row("b-3", at(12)), escaped}))},
      {"members in another order", swap(canonical, "\"catalog_version\": 1,\n  \"repository_id\": \"repo\"",
                                        "\"repository_id\": \"repo\",\n  \"catalog_version\": 1")},
      {"another indentation", swap(canonical, "\n    {", "\n   {")},
  };
  for (const Case& c : cases) EXPECT_FALSE(outlineCatalog(c.bytes).has_value()) << c.name;
  EXPECT_TRUE(outlineCatalog(canonical).has_value());
}

// The quick decoding of the writer's own layout gives what the general
// reader gives, for every form it takes and every form it leaves to it.
TEST(CatalogDecoding, GivesWhatTheGeneralReaderGives) {
  // Both name lists and the folder state are filled so that these members appear in the text and
  // are decoded too; the cases on manifest_folder below need it to be there.
  Catalog sorted = catalogOf({row("b-3", at(12)), row("b-1", at(10))});
  sorted.SkippedManifests = {"kaputt"};
  sorted.MissingManifests = {"fort"};
  sorted.ManifestFolder = ManifestFolderState{1, 2, 3, 4, 5, at(9)};
  const std::string canonical = encoded(sorted);
  // Starts from a fresh copy of the canonical text each time, so changes do not add up from case
  // to case.
  const auto swap = [&](std::string_view from, std::string_view to) {
    std::string text = canonical;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::vector<std::string> cases = {canonical, *json::jsonMarshalCompact(sorted),
                                    encoded(catalogOf({row("b-1", at(10)), row("b-3", at(12))}))};
  // Instants, in place of the first row's start.
  for (const std::string_view instant : {"2024-02-29T23:59:59.5Z",
                                         "2023-02-29T00:00:00Z",
                                         "2024-03-07T24:00:00Z",
                                         "2024-03-07T12:60:00Z",
                                         "2024-03-07T12:00:60Z",
                                         "2024-13-01T00:00:00Z",
                                         "2024-00-01T00:00:00Z",
                                         "2024-04-31T00:00:00Z",
                                         "2024-03-07T12:00:00.120Z",
                                         "2024-03-07T12:00:00.Z",
                                         "2024-03-07T12:00:00.1234567891Z",
                                         "0000-01-01T00:00:00Z",
                                         "9999-12-31T23:59:59.999999999Z",
                                         "1900-02-29T00:00:00Z",
                                         "2000-02-29T00:00:00Z",
                                         "2024-03-07T12:00:00+01:00",
                                         "2024-03-07T12:00:00-00:30",
                                         "2024-03-07T12:00:00z",
                                         "2024-03-07t12:00:00Z",
                                         "2024-03-07T12:00:00.000000001Z",
                                         "2024-3-07T12:00:00Z",
                                         "+024-03-07T12:00:00Z"}) {
    // The searched text is the at(1) that row sets as start. The list mixes real dates with
    // impossible ones: 29 February exists in 2024 and 2000, but not in 2023 or 1900.
    cases.push_back(swap("\"2024-03-07T01:00:00Z\"", "\"" + std::string(instant) + "\""));
  }
  // Texts: plain, escaped, UTF-8, broken UTF-8, controls; eight bytes and more.
  for (const std::string_view name : {"Quelle Nummer 12345678", "a<b", "x & y", "\\\"zitat\\\"", "Grüße aus Köln",
                                      "\xff\xfe kaputt", "tab\\there", "\x01", "12345678\x7f", "abcdefgh\\u0041"}) {
    // The name goes between the quotes raw, so backslash sequences are read as JSON escapes and
    // bytes such as \x01 or \xff stand in the text as they are. In two of the names the special
    // part follows only after eight plain bytes.
    cases.push_back(swap("\"Quelle 1\"", "\"" + std::string(name) + "\""));
  }
  cases.push_back(swap("\"logical_bytes\": 12", "\"logical_bytes\": -12"));
  // Greater than the largest 64-bit integer, signed or unsigned.
  cases.push_back(swap("\"logical_bytes\": 12", "\"logical_bytes\": 99999999999999999999"));
  cases.push_back(swap("\"manifest_folder\": {", "\"manifest_folder\": null, \"x\": {"));
  cases.push_back(
      swap("\n  \"manifest_folder\": {\n    \"device\": 1,", "\n  \"manifest_folder\": {\n    \"device\": \"1\","));
  // Text cut off in the middle, which both readers have to reject with the same message.
  cases.push_back(canonical.substr(0, canonical.size() / 2));
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    const Result<Catalog> read = decodeCatalogGenerally(bytes);
    const Result<Catalog> quick = decodeCatalog(bytes);
    // Both readers have to accept or both to reject. The check ends the test on a mismatch, since
    // the lines below take the error or the value from both results.
    ASSERT_EQ(static_cast<bool>(quick), static_cast<bool>(read));
    if (!read) {
      EXPECT_EQ(quick.error().Message(), read.error().Message());
      continue;
    }
    const Catalog& general = *read;
    EXPECT_EQ(encoded(*quick), encoded(general));
    ASSERT_EQ(quick->Entries.size(), general.Entries.size());
    for (std::size_t i = 0; i < general.Entries.size(); ++i) {
      // The zone offset is compared directly as well, for the field that the instant cases above
      // change.
      EXPECT_EQ(quick->Entries[i].StartedAt.OffsetSeconds(), general.Entries[i].StartedAt.OffsetSeconds());
    }
  }
}

// Through the repository: whatever the catalog file looked like, an append
// writes what the whole decoding wrote.
class CatalogAppendTest : public testsupport::RepositoryFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(createRepository()); }
  // The completion time is set before sealing, so the sealed manifest is the one written. The
  // catalog file is left alone; the test writes it itself.
  Manifest backup(const std::string& id, int hour) {
    Manifest m = testsupport::buildManifest(id, {{"/daten/" + id, {"inhalt " + id}}});
    m.CompletedAt = at(hour);
    testsupport::sealManifest(m);
    testsupport::storeChunk(root_, "inhalt " + id);
    testsupport::writeManifestFile(root_, m);
    return m;
  }
  std::string catalogPath() const { return dir_.file("indexes/catalog.json"); }
};

TEST_F(CatalogAppendTest, GivesTheBytesOfTheWholeDecoding) {
  const Manifest b1 = backup("b-1", 10);
  const Manifest b3 = backup("b-3", 12);
  const Manifest b2 = backup("b-2", 11);
  // b-2 has its manifest on disk but no row yet, and is listed as missing besides, so the append
  // has to add the row and clear the name.
  Catalog known = catalogOf({catalogEntryFromManifest(b3), catalogEntryFromManifest(b1)});
  // catalogOf fills in "repo"; a catalog that names another repository counts as foreign when it
  // is read.
  known.RepositoryID = descriptor_.RepositoryID;
  known.MissingManifests = {"b-2", "fort"};
  Catalog reversed = known;
  std::reverse(reversed.Entries.begin(), reversed.Entries.end());
  Catalog skipping = known;
  skipping.SkippedManifests = {"b-2"};
  // The reversed and the compact text are forms that outlineCatalog refuses, so the append has to
  // reach the same bytes for them without an outline.
  const std::string cases[] = {encoded(known), encoded(reversed), *json::jsonMarshalCompact(known), encoded(skipping)};
  for (const std::string& before : cases) {
    testsupport::writeFile(catalogPath(), before);
    restartLog({.level = "warn"});
    auto repo = openRepository(OpenMode::Shared);
    ASSERT_TRUE(repo->appendToCatalog(b2));
    const std::string after = testsupport::readFile(catalogPath()).value_or("");
    Result<Catalog> written = decodeCatalog(after);
    ASSERT_TRUE(written) << before;
    // The time of the append is not known to the test, so it is taken from the written file; every
    // other byte is compared with the expected text.
    EXPECT_EQ(after, wholeWay(before, catalogEntryFromManifest(b2), written->GeneratedAt)) << before;
    EXPECT_EQ(log(), "") << before;
  }
}

}  // namespace
}  // namespace brakmor::store
