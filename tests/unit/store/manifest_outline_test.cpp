// The bounded reading of a manifest for a catalog row gives exactly the row,
// or the refusal with its error, that decoding the whole manifest gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "io/file_system.h"
#include "json/json.h"
#include "store/catalog.h"
#include "store/manifest.h"
#include "support/backup_fixture.h"
#include "support/heap_probe.h"

namespace brakmor::store {
namespace {

// Bytes held in memory that note what reading lets go of.
class NotedBytes final : public io::FileBytes {
 public:
  explicit NotedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string_view bytes() const override { return bytes_; }
  void letGo(std::size_t, std::size_t end) const override { furthest_ = std::max(furthest_, end); }
  std::size_t furthest() const { return furthest_; }

 private:
  std::string bytes_;
  mutable std::size_t furthest_ = 0;
};

// What a catalog rebuild made of a manifest: the row as JSON, or which check
// refused it and the error's text.
std::string verdictOfWholeDecoding(std::string_view bytes, std::string_view id) {
  Result<Manifest> manifest = decodeManifest(bytes);
  if (!manifest) return "beschädigt: " + manifest.error().Message();
  if (Status same = checkManifestIdentity(*manifest, id); !same) return "beschädigt: " + same.error().Message();
  if (Status verified = VerifyManifest(*manifest); !verified) return "unvollständig: " + verified.error().Message();
  return *json::jsonMarshalCompact(catalogEntryFromManifest(*manifest));
}

std::string verdictOfOutline(const NotedBytes& bytes, std::string_view id) {
  Result<ManifestOutline> outline = outlineManifest(bytes);
  if (!outline) return "beschädigt: " + outline.error().Message();
  if (Status same = checkManifestIdentity(outline->Head, id); !same) return "beschädigt: " + same.error().Message();
  if (Status verified = verifyManifestOutline(*outline, bytes); !verified) {
    return "unvollständig: " + verified.error().Message();
  }
  return *json::jsonMarshalCompact(catalogEntryFromOutline(*outline));
}

std::string verdictOfRow(const NotedBytes& bytes, std::string_view id) {
  ManifestRowFailure failure = ManifestRowFailure::Damaged;
  Result<CatalogEntry> row = catalogRowOfManifest(bytes, id, failure);
  if (!row) {
    return (failure == ManifestRowFailure::Damaged ? "beschädigt: " : "unvollständig: ") + row.error().Message();
  }
  return *json::jsonMarshalCompact(*row);
}

Manifest sealed(std::vector<testsupport::FixtureEntry> entries) {
  Manifest m = testsupport::buildManifest("b-1", entries);
  testsupport::sealManifest(m);
  return m;
}

std::string encoded(const Manifest& m) { return *encodeManifest(m); }

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A manifest of many entries: larger than kOutlineFrom and than one step of
// letting go.
Manifest huge() {
  std::vector<testsupport::FixtureEntry> files;
  for (int i = 0; i < 8000; ++i) files.push_back({"/daten/datei-" + std::to_string(i), {"k" + std::to_string(i % 7)}});
  return sealed(files);
}

TEST(ManifestOutline, GivesTheRowsAndRefusalsOfTheWholeDecoding) {
  const Manifest valid = sealed({{"/a", {"x", "y", "x"}}, {"/leer", {}}, {"/b", {"z"}}});
  Manifest incomplete = valid;
  incomplete.Complete = false;
  Manifest noHash = valid;
  noHash.ContentHash.clear();
  Manifest future = valid;
  future.ManifestVersion = kSupportedManifestVersion + 1;
  Manifest badHash = valid;
  badHash.ContentHash.assign(64, 'a');
  Manifest absent = testsupport::buildManifest("b-1", {});
  absent.Entries.reset();
  testsupport::sealManifest(absent);
  const Manifest empty = sealed({});
  const std::string compact = *json::jsonMarshalCompact(valid);
  // The hash is over the decoded values, so another layout and order read the
  // same: here the identifier comes last, after a member nobody knows.
  std::string reordered = replaced(compact, "\"backup_id\":\"b-1\",", "");
  reordered.pop_back();
  reordered += ",\"Unbekannt\":[1,{\"x\":null}],\"BACKUP_ID\":\"b-1\"}";
  // Budget: each "{}" becomes a whole entry record, far more than its bytes.
  std::string flood = "{\"backup_id\":\"b-1\",\"entries\":[";
  for (int i = 0; i < 20000; ++i) flood += i == 0 ? "{}" : ",{}";
  flood += "]}";
  const std::string bigEntries = encoded(huge());

  struct Case {
    std::string name;
    std::string bytes;
    std::string id = "b-1";
  };
  const Case cases[] = {
      {"valid", encoded(valid)},
      {"valid, compact", compact},
      {"valid, members in another order", reordered},
      {"entries null", encoded(absent)},
      {"entries empty", encoded(empty)},
      {"a later entries list wins",
       replaced(compact, "\"entries\":", "\"entries\":[{\"path\":\"/weg\"}],\"Entries\":")},
      {"a later null entries wins", replaced(compact, "\"started_at\"", "\"entries\":null,\"started_at\"")},
      {"bad hash", encoded(badHash)},
      {"changed entry", replaced(encoded(valid), "\"/leer\"", "\"/voll\"")},
      {"incomplete", encoded(incomplete)},
      {"no hash", encoded(noHash)},
      {"unsupported version", encoded(future)},
      {"damaged json", encoded(valid).substr(0, encoded(valid).size() / 2)},
      {"damaged inside an entry", replaced(encoded(valid), "\"offset\": 0", "\"offset\": \"0\"")},
      {"entries not a list", replaced(compact, "\"entries\":[", "\"entries\":\"[\",\"x\":[")},
      {"wrong backup id", encoded(valid), "b-2"},
      {"beyond the memory budget", flood},
      {"huge", bigEntries},
  };
  for (const Case& c : cases) {
    const NotedBytes bytes(c.bytes);
    const std::string whole = verdictOfWholeDecoding(c.bytes, c.id);
    EXPECT_EQ(verdictOfOutline(bytes, c.id), whole) << c.name;
    EXPECT_EQ(verdictOfRow(bytes, c.id), whole) << c.name;
  }
  // The table holds rows and each kind of refusal.
  EXPECT_EQ(verdictOfWholeDecoding(encoded(valid), "b-1").front(), '{');
  EXPECT_EQ(verdictOfWholeDecoding(flood, "b-1"), "beschädigt: das manifest ist beschädigt: das manifest ist unlesbar");
  EXPECT_EQ(verdictOfWholeDecoding(encoded(badHash), "b-1"),
            "unvollständig: das manifest ist beschädigt: die prüfsumme des manifests stimmt nicht");
}

TEST(ManifestOutline, ALargeManifestIsReadOneEntryAtATimeAndLetGo) {
  const std::string text = encoded(huge());
  ASSERT_GT(text.size(), json::detail::kLetGoStep);
  const NotedBytes bytes(text);
  Result<ManifestOutline> outline = outlineManifest(bytes);
  ASSERT_TRUE(outline) << outline.error().Message();
  EXPECT_FALSE(outline->Head.Entries.has_value());
  EXPECT_EQ(outline->EntryCount, 8000);
  EXPECT_EQ(outline->ChunkCount, 8000);
  // The pages it has passed are offered back as it goes.
  EXPECT_GE(bytes.furthest(), json::detail::kLetGoStep);
  EXPECT_LE(bytes.furthest(), text.size());
}

// The row of a large manifest takes a small heap, whatever the manifest's
// size; decoding it whole takes more than the file (the measure's control).
TEST(ManifestOutline, TheRowOfALargeManifestTakesLittleHeap) {
#ifndef BRAKMOR_HEAP_PROBE
  GTEST_SKIP() << "heap use is measured under the address sanitizer only";
#else
  const NotedBytes bytes(encoded(huge()));
  using testsupport::HeapProbe;
  std::string verdict;
  const std::size_t bounded = HeapProbe::PeakOf([&] { verdict = verdictOfRow(bytes, "b-1"); });
  EXPECT_EQ(verdict.front(), '{') << verdict;
  EXPECT_LE(bounded, std::size_t{256} << 10);
  const std::size_t whole = HeapProbe::PeakOf([&] { (void)decodeManifest(bytes.bytes()); });
  EXPECT_GE(whole, bytes.bytes().size());
#endif
}

}  // namespace
}  // namespace brakmor::store
