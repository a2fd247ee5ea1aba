// The catalog: the repository's index of its backups, one row per backup with
// what a listing needs, kept in indexes/catalog.json so listing need not read
// every manifest. Derived data: the manifests are the truth and the catalog
// can be rebuilt from them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "io/file_system.h"
#include "store/manifest.h"

namespace brakmor::store {

class LocalRepository;

inline constexpr int64_t kCatalogVersion = 1;

struct CatalogEntry {
  std::string BackupID;
  std::string ChainID;
  std::string ParentBackupID;
  store::BackupType BackupType;
  store::ConsistencyLevel ConsistencyLevel;
  std::string SourceType;
  std::string SourceID;
  std::string SourceName;
  Instant StartedAt;
  Instant CompletedAt;
  int64_t LogicalBytes = 0;
  int64_t StoredBytes = 0;
  int64_t ChunkCount = 0;
  int64_t EntryCount = 0;
  std::optional<Instant> ImmutableUntil;
  bool SelfContainedRestore = false;
  std::string ManifestHash;

  template <class F, class Self>
  static void jsonFields(F& f, Self& e);
};

// The manifest folder as a stat found it right before the catalog's names
// were last compared with its listing (io::DirectoryStamp), and the clock
// read just after that stat. A load that finds the folder with the same
// stamp may take the names as compared, without listing the folder again
// (manifestFolderUnchanged says when).
struct ManifestFolderState {
  int64_t Device = 0;
  int64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNanoseconds = 0;  // since the Unix epoch
  int64_t ChangedNanoseconds = 0;
  Instant TakenAt;

  template <class F, class Self>
  static void jsonFields(F& f, Self& s);
};

struct Catalog {
  int64_t CatalogVersion = 0;
  std::string RepositoryID;
  std::vector<CatalogEntry> Entries;  // always written, [] when empty
  Instant GeneratedAt;
  bool RebuiltFromManifests = false;
  // Manifest files (by name) that the last rebuild could not take in. They
  // are known to be damaged, so a load does not rebuild again for them.
  std::vector<std::string> SkippedManifests;
  // Backups the catalog knew whose manifest file had gone when a load healed
  // it. An unmounted or moved manifest folder looks exactly like this, so the
  // names stay until someone rebuilds on purpose: pruning must not take the
  // missing manifests for dropped backups.
  std::vector<std::string> MissingManifests;
  // Absent wherever the names were not compared with a listing right after
  // the stat (written by an older release, or changed without a listing):
  // the next load lists the folder.
  std::optional<ManifestFolderState> ManifestFolder;

  template <class F, class Self>
  static void jsonFields(F& f, Self& c);
};

// The state to record for a stamp whose stat was followed by the clock
// reading takenAt; none when the stamp's numbers do not fit the record.
std::optional<ManifestFolderState> manifestFolderState(const io::DirectoryStamp& stamp, const Instant& takenAt);
// Whether the folder, stamped again now (none: untrusted or not stamped), is
// provably as it was when recorded: the same stamp, and the recorded times
// older than the stat by more than the file system's granularity, so that
// a change made after that stat cannot have kept them. A change within the
// same tick (the "racy" case), a clock that stands before the recorded
// reading and every other doubt say no.
bool manifestFolderUnchanged(const ManifestFolderState& recorded, const std::optional<io::DirectoryStamp>& stamp,
                             const Instant& now);
// The folder state a catalog as this program writes it records as its last
// member, read from the end of its bytes alone; none where there is none or
// it does not read. A guess for what to begin early: the whole decoding
// decides.
std::optional<ManifestFolderState> trailingManifestFolder(std::string_view bytes);

// The bytes of the catalog file (indented, one final line feed).
Result<std::string> encodeCatalog(const Catalog& catalog);
// A catalog from bytes; version, identity and entries are not checked here.
Result<Catalog> decodeCatalog(std::string_view bytes);
// The same through the JSON dialect's general reader alone, whatever the
// layout: what decodeCatalog's faster reading of its own layout must equal.
Result<Catalog> decodeCatalogGenerally(std::string_view bytes);
// Replaces the catalog file of the repository durably. Takes no lock itself:
// callers hold the catalog mutex, except creation, when nobody else can see
// the handle yet.
Status writeCatalog(const LocalRepository& repository, const Catalog& catalog);
// The same for bytes encoded before, in pieces.
Status writeCatalogBytes(const LocalRepository& repository, std::span<const std::string_view> pieces);
// Every backup name the catalog knows of: its entries, the manifests it
// skipped and those it misses; ascending, each once.
std::vector<std::string> namesKnownTo(const Catalog& catalog);
// Those of them that are not in names (ascending).
std::vector<std::string> namesKnownToButNotIn(const Catalog& catalog, const std::vector<std::string>& names);
// "a, b, c, d, e und 4 weitere": the first five names and a count of the rest.
std::string namedBackupsText(const std::vector<std::string>& names);

// What the catalog file says, as it lies on disk (never healed), of backups
// whose manifest cannot be used: the names it knows of that no manifest file
// backs, and the manifests it skipped as damaged whose file is still there
// (both ascending). A catalog that is missing, not decodable or another
// repository's knows of nothing; one that cannot be read gives the error.
struct UnusableManifests {
  std::vector<std::string> Missing;
  std::vector<std::string> Damaged;
  bool empty() const { return Missing.empty() && Damaged.empty(); }
};
Result<UnusableManifests> unusableManifestsKnownToCatalog(const LocalRepository& repository,
                                                          const std::vector<std::string>& manifestIDs);

// The catalog row of a manifest; no field is checked or normalised.
CatalogEntry catalogEntryFromManifest(const Manifest& manifest);
// The same row from an outline of the manifest.
CatalogEntry catalogEntryFromOutline(const ManifestOutline& outline);
// Which check refused a manifest: decoding or identity, VerifyManifest, or
// none, because its bytes could not be read (an I/O error met on the way).
enum class ManifestRowFailure { Damaged, Unverified, Unreadable };
// The row of the manifest file of backupID, read and checked as ReadManifest
// does (decoded, the identity, VerifyManifest), with the same errors; on an
// error, failure says which check refused it. Memory stays bounded whatever
// the manifest's size.
Result<CatalogEntry> catalogRowOfManifest(const io::FileBytes& bytes, std::string_view backupID,
                                          ManifestRowFailure& failure);

// A catalog file taken apart without decoding its rows into records: the
// catalog without its rows, and each row as its text in the file with what
// places it. Only for bytes exactly as encodeCatalog writes them, with the
// rows in catalog order; otherwise there is none.
struct CatalogOutline {
  struct Row {
    std::string_view Text;  // from the line feed before its "{" to its "}"
    std::string BackupID;
    Instant CompletedAt;
  };
  store::Catalog Head;  // Entries empty
  std::vector<Row> Rows;
};
std::optional<CatalogOutline> outlineCatalog(std::string_view bytes);
// The bytes encodeCatalog gives for the outlined catalog, with Head as it is
// now and `entry` among the rows in catalog order, replacing the row of its
// backup: Pieces, to be written one after the other, hold them; they refer to
// the texts here and to the rows' texts, which must still be readable.
struct CatalogText {
  std::string Head;
  std::string Row;
  std::vector<std::string_view> Pieces;
};
Result<CatalogText> encodeCatalogOutlineWith(const CatalogOutline& outline, const CatalogEntry& entry);

// Catalog order: latest completion first (the same point in time, whatever
// the zone offset, counts as equal), then ascending identifier; stable.
void sortCatalogEntries(std::vector<CatalogEntry>& entries);

}  // namespace brakmor::store
