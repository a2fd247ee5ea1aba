#include "ops/repair.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/sha256.h"
#include "container/byte_stream.h"
#include "container/reader.h"
#include "io/atomic_file.h"
#include "io/path.h"
#include "json/json.h"
#include "ops/import.h"
#include "ops/scan.h"
#include "store/catalog.h"
#include "store/chunk_store.h"
#include "store/layout.h"
#include "store/manifest.h"

namespace brakmor::ops {

using store::LocalRepository;
using store::Manifest;

namespace {

// A second repair within the same second finds the first one's name taken.
constexpr int kQuarantineNamesPerSecond = 100;

bool chunkDamage(std::string_view kind) {
  return kind == kFindingMissingChunk || kind == kFindingCorruptedChunk || kind == kFindingUnreadableChunk;
}

bool manifestDamage(std::string_view kind) {
  return kind == kFindingMissingManifest || kind == kFindingUnusableManifest;
}

// The scan of the damage: a deep one that files nothing.
Result<ScanReport> scanDamage(const Context& ctx, const LocalRepository& repository, const std::string& backupID,
                              unsigned workers, ProgressMeter* meter) {
  DeepScanOptions options;
  options.Record = false;
  options.OnlyBackup = backupID;
  return Scan(ctx, repository, ScanDepth::Deep, options, nullptr, workers, meter);
}

// What one run works on: the result and where each item sits in it.
class Ledger {
 public:
  explicit Ledger(RepairResult& result) : result_(result) {}

  // Takes in a scan's findings; returns the indexes of the chunk items it
  // added.
  std::vector<std::size_t> collect(const ScanReport& scan) {
    std::vector<std::size_t> added;
    for (const ScanFinding& finding : scan.Findings) {
      if (finding.Severity != kSeverityCritical) continue;
      if (chunkDamage(finding.Kind) && !finding.ExpectedDigest.empty()) {
        // Every stored chunk is named by its content's hash; a reference
        // that expects another digest cannot be met by any stored copy.
        unrepairable(finding, "Der Chunk " + finding.ChunkIdentifier +
                                  " lässt sich aus keiner Kopie wiederherstellen: sein Verweis erwartet den Digest " +
                                  finding.ExpectedDigest + ", nicht seine Kennung.");
      } else if (chunkDamage(finding.Kind) && store::validateChunkIdentifier(finding.ChunkIdentifier)) {
        const auto [known, fresh] = chunks_.emplace(finding.ChunkIdentifier, result_.Chunks.size());
        if (!fresh) {
          mergeBackups(result_.Chunks[known->second].AffectedBackupIDs, finding.AffectedBackupIDs);
          continue;
        }
        result_.Chunks.push_back(
            RepairItem{finding.Kind, finding.ChunkIdentifier, finding.BackupID, finding.AffectedBackupIDs, {}, {}});
        added.push_back(known->second);
      } else if (manifestDamage(finding.Kind) && store::validateBackupIdentifier(finding.BackupID)) {
        if (manifests_.emplace(finding.BackupID, result_.Manifests.size()).second) {
          result_.Manifests.push_back(RepairItem{finding.Kind, "", finding.BackupID, {finding.BackupID}, {}, {}});
        }
      } else {
        unrepairable(finding, finding.Message);
      }
    }
    return added;
  }

  // The open item for a chunk or a manifest, or null.
  RepairItem* openChunk(const std::string& identifier) { return open(chunks_, result_.Chunks, identifier); }
  RepairItem* openManifest(const std::string& backupID) { return open(manifests_, result_.Manifests, backupID); }
  int64_t openCount() const {
    const auto open = [](const RepairItem& item) { return !item.Repaired(); };
    return std::count_if(result_.Chunks.begin(), result_.Chunks.end(), open) +
           std::count_if(result_.Manifests.begin(), result_.Manifests.end(), open);
  }
  bool anyOpen() const {
    const auto open = [](const RepairItem& item) { return !item.Repaired(); };
    return std::any_of(result_.Chunks.begin(), result_.Chunks.end(), open) ||
           std::any_of(result_.Manifests.begin(), result_.Manifests.end(), open);
  }

  void problem(const std::string& path, const Error& error) {
    result_.SourceProblems.push_back(RepairSourceProblem{path, error.Message()});
  }
  // A source that failed once is not tried again in the same run.
  bool failed(const std::string& path) const {
    return std::any_of(result_.SourceProblems.begin(), result_.SourceProblems.end(),
                       [&](const RepairSourceProblem& problem) { return problem.Path == path; });
  }
  void rejected() { ++result_.RejectedCopies; }

  void conclude() {
    std::set<std::string> incomplete = unrepairable_;
    for (const RepairItem& item : result_.Chunks) {
      if (!item.Repaired()) incomplete.insert(item.AffectedBackupIDs.begin(), item.AffectedBackupIDs.end());
    }
    for (const RepairItem& item : result_.Manifests) {
      if (!item.Repaired()) incomplete.insert(item.BackupID);
    }
    result_.IncompleteBackups.assign(incomplete.begin(), incomplete.end());
  }

 private:
  // The scan of a restored manifest finds again what the first one found.
  void unrepairable(const ScanFinding& finding, std::string message) {
    if (unrepairableMessages_.insert(message).second) result_.Unrepairable.push_back(std::move(message));
    unrepairable_.insert(finding.AffectedBackupIDs.begin(), finding.AffectedBackupIDs.end());
    if (!finding.BackupID.empty()) unrepairable_.insert(finding.BackupID);
  }
  static void mergeBackups(std::vector<std::string>& into, const std::vector<std::string>& more) {
    for (const std::string& id : more) {
      if (std::find(into.begin(), into.end(), id) == into.end()) into.push_back(id);
    }
  }
  static RepairItem* open(const std::unordered_map<std::string, std::size_t>& index, std::vector<RepairItem>& items,
                          const std::string& key) {
    const auto found = index.find(key);
    if (found == index.end() || items[found->second].Repaired()) return nullptr;
    return &items[found->second];
  }

  RepairResult& result_;
  std::unordered_map<std::string, std::size_t> chunks_;
  std::unordered_map<std::string, std::size_t> manifests_;
  std::set<std::string> unrepairable_;
  std::set<std::string> unrepairableMessages_;
};

// Flushes a file or a folder where it lies; anything else (a FIFO, a link)
// holds nothing to flush.
Status flushInPlace(io::FileSystem& fs, const std::string& path) {
  Result<io::FileInfo> info = fs.StatNoFollow(path);
  if (!info) return info.error();
  const bool regular = info->type == io::FileInfo::Type::Regular;
  if (!regular && info->type != io::FileInfo::Type::Directory) return Ok();
  Result<std::unique_ptr<io::File>> opened = regular ? fs.OpenRegularForReading(path) : fs.OpenDirectory(path);
  if (!opened) return opened.error().Prefixed(path + " konnte nicht geöffnet werden");
  if (Status synced = (*opened)->Sync(); !synced)
    return synced.error().Prefixed(path + " konnte nicht gesichert werden");
  return (*opened)->Close();
}

// Moves what lies at path into the quarantine folder under name.<seconds>,
// durably: the folder's new entry and the old folder's lost one are both
// flushed before the caller puts anything in path's place.
Result<std::string> quarantine(LocalRepository& repository, const std::string& path, const std::string& name) {
  io::FileSystem& fs = repository.fileSystem();
  const std::string folder = io::joinPath(repository.RootPath(), kQuarantineDirectory);
  if (Status made = io::ensureDirectory(fs, folder); !made) {
    return made.error().Prefixed("der quarantäne-ordner konnte nicht angelegt werden");
  }
  // A protected file cannot be renamed.
  if (Status released = repository.releaseStoredChunk(path); !released) {
    return released.error().Prefixed("der schutz von " + path + " konnte nicht aufgehoben werden");
  }
  // The damaged content is kept as it is: flushed before it takes its new
  // name, as every file this program renames.
  if (Status flushed = flushInPlace(fs, path); !flushed) return flushed.error();
  const std::string stem = name + "." + std::to_string(repository.now().UnixSeconds());
  for (int number = 1; number <= kQuarantineNamesPerSecond; ++number) {
    std::string target = io::joinPath(folder, number == 1 ? stem : stem + "-" + std::to_string(number));
    Status moved = fs.RenameNoReplace(path, target);
    if (!moved && moved.error().Errno() == EEXIST) continue;
    if (!moved) return moved.error().Prefixed(path + " konnte nicht in die quarantäne verschoben werden");
    if (Status synced = io::syncDirectory(fs, folder); !synced) return synced.error();
    if (Status synced = io::syncDirectory(fs, io::parentDirectory(path)); !synced) return synced.error();
    return target;
  }
  return Error::Plain(path +
                      " konnte nicht in die quarantäne verschoben werden: alle namen dieser sekunde sind belegt");
}

// Whatever lies at path goes into quarantine first; nothing there is no
// fault.
Status clearPlace(LocalRepository& repository, const std::string& path, const std::string& name, RepairItem& item) {
  Result<io::FileInfo> there = repository.fileSystem().StatNoFollow(path);
  if (!there) {
    if (there.error().Errno() == ENOENT) return Ok();
    return there.error().Prefixed(path + " konnte nicht geprüft werden");
  }
  Result<std::string> moved = quarantine(repository, path, name);
  if (!moved) return moved.error();
  item.QuarantinePath = std::move(*moved);
  return Ok();
}

// Puts a verified chunk in place of the damaged one, stored as an import
// stores it.
Status installChunk(const Context& ctx, LocalRepository& repository, RepairItem& item, std::string_view bytes) {
  if (Status held = repository.checkLockHeld(); !held) return held;
  Result<std::string> path = repository.chunkPath(item.ChunkIdentifier);
  if (!path) return path.error();
  if (Status cleared = clearPlace(repository, *path, item.ChunkIdentifier, item); !cleared) return cleared;
  Result<LocalRepository::StoredChunk> stored = repository.writeChunk(ctx, bytes);
  if (!stored) return stored.error();
  if (!stored->stored) return Error::Plain("der chunk " + item.ChunkIdentifier + " erschien während der reparatur");
  return Ok();
}

Status installManifest(LocalRepository& repository, RepairItem& item, const Manifest& manifest) {
  if (Status held = repository.checkLockHeld(); !held) return held;
  const std::string path = repository.manifestPath(item.BackupID);
  const std::string name = item.BackupID + std::string(store::kManifestSuffix);
  if (Status cleared = clearPlace(repository, path, name, item); !cleared) return cleared;
  return storeManifestFile(repository, path, manifest);
}

// Where the good copies go: into the repository (apply), or only counted.
struct Intake {
  const Context& ctx;
  LocalRepository& repository;
  RepairResult& result;
  Ledger& ledger;
  bool apply = false;
  ProgressMeter* meter = nullptr;

  // A copy that does not hash to its identifier (or a manifest that does
  // not verify) is never used; the log says where it lies.
  void reject(const RepairItem& item, const std::string& where) {
    ledger.rejected();
    repository.logger().Warn("eine kopie in der quelle ist beschädigt und wird nicht verwendet",
                             {{item.ChunkIdentifier.empty() ? "backup_id" : "chunk_id",
                               item.ChunkIdentifier.empty() ? item.BackupID : item.ChunkIdentifier},
                              {"source", where}});
  }

  Status takeChunk(RepairItem& item, std::string_view bytes, const std::string& source) {
    if (apply) {
      if (Status installed = installChunk(ctx, repository, item, bytes); !installed) return installed;
    }
    item.Source = source;
    if (meter != nullptr) meter->Advance(1, static_cast<int64_t>(bytes.size()));
    return Ok();
  }
  // The manifest has verified; it must also be the backup's.
  Status takeManifest(RepairItem& item, const Manifest& manifest, const std::string& source) {
    if (manifest.BackupID != item.BackupID) {
      reject(item, source);
      return Ok();
    }
    if (apply) {
      if (Status installed = installManifest(repository, item, manifest); !installed) return installed;
    }
    item.Source = source;
    if (meter != nullptr) meter->Advance(1);
    return Ok();
  }
};

// A source repository: opened shared, each open item looked up by its path.
Status fromRepository(Intake& intake, const std::string& path) {
  const Context& ctx = intake.ctx;
  Result<std::unique_ptr<LocalRepository>> opened =
      store::Open(ctx, path, store::OpenMode::Shared, intake.repository.logger(), intake.repository.fileSystem());
  if (!opened) {
    if (opened.error().Is(ErrCanceled)) return opened.error();
    intake.ledger.problem(path, opened.error().Prefixed("das quell-repository konnte nicht geöffnet werden"));
    return Ok();
  }
  const LocalRepository& source = **opened;
  if (source.RootPath() == intake.repository.RootPath()) {
    intake.ledger.problem(path, Error::Plain("die quelle ist das zu reparierende repository selbst"));
    return Ok();
  }
  RepairResult& result = intake.result;
  for (RepairItem& item : result.Manifests) {
    if (item.Repaired()) continue;
    if (!source.fileSystem().StatNoFollow(source.manifestPath(item.BackupID))) continue;
    Result<Manifest> manifest = source.ReadManifest(ctx, item.BackupID);
    if (!manifest) {
      if (manifest.error().Is(ErrCanceled)) return manifest.error();
      intake.reject(item, source.manifestPath(item.BackupID));
      continue;
    }
    if (Status taken = intake.takeManifest(item, *manifest, path); !taken) return taken;
  }
  for (RepairItem& item : result.Chunks) {
    if (item.Repaired()) continue;
    if (Status live = ctx.Err(); !live) return live;
    Result<LocalRepository::LoadedChunk> loaded = source.loadChunk(item.ChunkIdentifier);
    if (!loaded) return loaded.error();  // the identifier came from the scan and is valid
    // A chunk the source lacks (or cannot read) is simply not held there.
    if (!loaded->bytes) continue;
    if (loaded->actual != item.ChunkIdentifier) {
      intake.reject(item, loaded->path);
      continue;
    }
    const std::string& bytes = *loaded->bytes;
    if (Status taken = intake.takeChunk(item, bytes, path); !taken) return taken;
  }
  return Ok();
}

// Picks the open chunks out of a chunk data section as it streams past:
// one chunk's bytes at a time are gathered, hashed and handed to the intake.
// The index comes from the container, so its ranges are trusted for nothing
// but where to look; a range that overlaps the one before is passed over.
class ChunkPicker final : public container::ByteSink {
 public:
  ChunkPicker(Intake& intake, Ledger& ledger, std::string source)
      : intake_(intake), ledger_(ledger), source_(std::move(source)) {}

  // The chunks of the index still wanted, by offset; an empty plan needs no
  // reading of the section at all. An empty chunk needs no bytes either: it
  // is taken at once (its identifier still has to be the empty content's).
  Status plan(const std::vector<container::ChunkIndexEntry>& entries) {
    plan_.clear();
    for (const container::ChunkIndexEntry& entry : entries) {
      if (entry.ContainerOffset < 0 || entry.StoredLength < 0) continue;
      if (ledger_.openChunk(entry.Identifier) == nullptr) continue;
      if (entry.StoredLength > 0) {
        plan_.push_back(entry);
      } else if (Status taken = take(entry, {}); !taken) {
        return taken;
      }
    }
    std::sort(plan_.begin(), plan_.end(),
              [](const auto& a, const auto& b) { return a.ContainerOffset < b.ContainerOffset; });
    next_ = 0;
    position_ = 0;
    buffer_.clear();
    return Ok();
  }
  bool wanted() const { return !plan_.empty(); }
  // What storing a copy failed with: the repository's error, not the source's.
  const std::optional<Error>& storeFailure() const { return storeFailure_; }

  container::WriteOutcome Write(std::string_view bytes) override {
    const std::size_t size = bytes.size();
    while (!bytes.empty() && next_ < plan_.size()) {
      const container::ChunkIndexEntry& entry = plan_[next_];
      const auto start = static_cast<uint64_t>(entry.ContainerOffset);
      const uint64_t end = start + static_cast<uint64_t>(entry.StoredLength);
      if (start < position_ - buffer_.size()) {  // overlaps the chunk before
        ++next_;
        continue;
      }
      if (position_ < start) {
        const auto skip = static_cast<std::size_t>(std::min<uint64_t>(start - position_, bytes.size()));
        bytes.remove_prefix(skip);
        position_ += skip;
        continue;
      }
      const auto take = static_cast<std::size_t>(std::min<uint64_t>(end - position_, bytes.size()));
      buffer_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      position_ += take;
      if (position_ == end) {
        if (Status done = finish(entry); !done) return {size - bytes.size(), done};
      }
    }
    position_ += bytes.size();
    return {size, Ok()};
  }

 private:
  Status finish(const container::ChunkIndexEntry& entry) {
    ++next_;
    const std::string bytes = std::move(buffer_);
    buffer_.clear();
    return take(entry, bytes);
  }

  Status take(const container::ChunkIndexEntry& entry, std::string_view bytes) {
    RepairItem* item = ledger_.openChunk(entry.Identifier);
    if (item == nullptr) return Ok();  // named twice, taken the first time
    if (store::computeChunkIdentifier(bytes) != entry.Identifier) {
      intake_.reject(*item, source_);
      return Ok();
    }
    Status taken = intake_.takeChunk(*item, bytes, source_);
    if (!taken) storeFailure_ = taken.error();
    return taken;
  }

  Intake& intake_;
  Ledger& ledger_;
  std::string source_;
  std::vector<container::ChunkIndexEntry> plan_;
  std::size_t next_ = 0;
  // Bytes of the section seen so far; buffer_ holds the tail that belongs
  // to the chunk being gathered.
  uint64_t position_ = 0;
  std::string buffer_;
  std::optional<Error> storeFailure_;
};

// A manifest section from this length on is not held: it is decoded from
// the container file, mapped, once the footer has vouched for the file, as
// import decodes one it has spooled.
constexpr uint64_t kHeldManifestBelow = uint64_t{4} << 20;

// Where a large manifest section lies in the container file.
struct ManifestPlace {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The section's bytes out of the mapped file, so the decoding lets go of
// the pages it has passed.
class SectionOfFile final : public io::FileBytes {
 public:
  SectionOfFile(const io::FileBytes& file, ManifestPlace place) : file_(file), place_(place) {}
  std::string_view bytes() const override { return file_.bytes().substr(place_.offset, place_.length); }
  void letGo(std::size_t begin, std::size_t end) const override {
    file_.letGo(place_.offset + begin, place_.offset + end);
  }
  Status intact() const override { return file_.intact(); }

 private:
  const io::FileBytes& file_;
  ManifestPlace place_;
};

// The large manifest section, read again from the file and decoded: the
// read's failure, or the manifest (none where the bytes do not decode). The file may have changed since
// the first read: what comes back still has to verify before it is used.
Result<std::optional<Manifest>> decodeManifestAt(io::FileSystem& fs, const std::string& path, ManifestPlace place) {
  Result<std::unique_ptr<io::FileBytes>> file = fs.ReadFileBytes(path);
  if (!file) return file.error().Prefixed("das manifest des containers konnte nicht gelesen werden");
  const uint64_t size = (*file)->bytes().size();
  if (place.offset > size || place.length > size - place.offset) {
    return Error::Plain("das manifest des containers konnte nicht gelesen werden: die datei wurde gekürzt");
  }
  Result<Manifest> decoded = store::decodeManifest(SectionOfFile(**file, place));
  if (Status intact = (*file)->intact(); !intact) {
    return intact.error().Prefixed("das manifest des containers konnte nicht gelesen werden");
  }
  if (!decoded) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(*decoded));
}

std::optional<uint64_t> regularSize(io::File& file) {
  Result<io::FileInfo> info = file.Stat();
  if (!info || info->type != io::FileInfo::Type::Regular || info->size < 0) return std::nullopt;
  return static_cast<uint64_t>(info->size);
}

// The manifest a container carries, caught as its sections pass: a small
// one is held, a large one only located, to be decoded from the file once
// the footer has vouched for it. The last manifest section counts. A copy
// that does not verify or names another backup than the header is rejected.
class ManifestCatch {
 public:
  ManifestCatch(Intake& intake, const std::string& path, std::string backupID, bool rereadable)
      : intake_(intake),
        path_(path),
        backupID_(std::move(backupID)),
        wanted_(intake.ledger.openManifest(backupID_) != nullptr),
        rereadable_(rereadable) {}

  // at: where the section's content starts in the file.
  container::Destination route(const container::SectionOutline& outline, int64_t at) {
    if (!wanted_) return container::Destination::Skip();
    manifest_.reset();
    place_.reset();
    streamedLarge_ = false;
    if (outline.Length < kHeldManifestBelow) return container::Destination::Hold();
    if (rereadable_) {
      place_ = ManifestPlace{static_cast<uint64_t>(at), outline.Length};
    } else {
      streamedLarge_ = true;
    }
    return container::Destination::Skip();
  }

  void take(const container::Section& section) {
    if (!wanted_ || place_ || streamedLarge_) return;
    Result<Manifest> decoded = store::decodeManifest(section.Content);
    keep(decoded ? std::optional<Manifest>(std::move(*decoded)) : std::nullopt);
  }

  // After the footer: the manifest to take (none when there is none or it
  // was rejected), or what makes the source unusable.
  Result<std::optional<Manifest>> finish() {
    if (streamedLarge_) {
      return Error::Plain(
          "das manifest des containers ist zu groß, um es aus einem datenstrom zu übernehmen; die containerdatei "
          "selbst angeben");
    }
    if (place_) {
      Result<std::optional<Manifest>> decoded = decodeManifestAt(intake_.repository.fileSystem(), path_, *place_);
      if (!decoded) return decoded.error();
      keep(std::move(*decoded));
    }
    return std::move(manifest_);
  }

 private:
  void keep(std::optional<Manifest> decoded) {
    if (decoded && store::VerifyManifest(*decoded) && decoded->BackupID == backupID_) {
      manifest_ = std::move(*decoded);
    } else if (RepairItem* item = intake_.ledger.openManifest(backupID_); item != nullptr) {
      intake_.reject(*item, path_);
    }
  }

  Intake& intake_;
  const std::string& path_;
  const std::string backupID_;
  const bool wanted_;
  const bool rereadable_;
  std::optional<Manifest> manifest_;
  std::optional<ManifestPlace> place_;
  bool streamedLarge_ = false;
};

// A source container: read once, from front to back. Its manifest is taken
// only once the footer has vouched for the whole container (a large one is
// then decoded from the file, mapped, and never held as text); each chunk
// is vouched for by its own hash and taken as it passes.
Status fromContainer(Intake& intake, const std::string& path) {
  const Context& ctx = intake.ctx;
  Ledger& ledger = intake.ledger;
  const auto sourceFailed = [&](const Error& error) -> Status {
    if (error.Is(ErrCanceled)) return error;
    ledger.problem(path, error);
    return Ok();
  };
  Result<std::unique_ptr<io::File>> file = intake.repository.fileSystem().OpenInput(path, ctx);
  if (!file) return sourceFailed(file.error().Prefixed("die containerdatei konnte nicht geöffnet werden"));
  const std::optional<uint64_t> size = regularSize(**file);
  container::ReadingSource<io::File> bytes(**file, size);
  Result<std::unique_ptr<container::Reader>> opened = container::NewReader(bytes, ctx);
  if (!opened) return sourceFailed(opened.error());
  container::Reader& reader = **opened;
  const std::string backupID = reader.Header().BackupID;

  ChunkPicker picker(intake, ledger, path);
  ManifestCatch manifest(intake, path, backupID, size.has_value());
  bool indexSeen = false;
  const container::Router route = [&](const container::SectionOutline& outline) {
    if (outline.Type == container::SectionManifest) return manifest.route(outline, reader.BytesRead());
    if (outline.Type == container::SectionChunkIndex) return container::Destination::Hold();
    if (outline.Type == container::SectionChunkData && indexSeen && picker.wanted()) {
      return container::Destination::Pass(picker);
    }
    return container::Destination::Skip();
  };
  for (;;) {
    Result<std::optional<container::Section>> next = reader.NextSection(route);
    if (picker.storeFailure()) return *picker.storeFailure();
    if (!next) return sourceFailed(next.error().Prefixed("der container konnte nicht vollständig gelesen werden"));
    if (!next->has_value()) break;
    const container::Section& section = **next;
    if (section.Type == container::SectionChunkIndex) {
      container::ChunkIndex index;
      if (Status read = json::jsonUnmarshal(section.Content, index); !read) {
        return sourceFailed(read.error().Prefixed("das chunk-verzeichnis des containers ist unlesbar"));
      }
      if (Status planned = picker.plan(index.Entries); !planned) return planned;
      indexSeen = true;
    } else if (section.Type == container::SectionManifest) {
      manifest.take(section);
    }
  }
  if (!reader.IsComplete()) return sourceFailed(Error(container::ErrNoValidFooter));
  Result<std::optional<Manifest>> taken = manifest.finish();
  if (!taken) return sourceFailed(taken.error());
  if (*taken) {
    if (RepairItem* item = ledger.openManifest(backupID); item != nullptr) {
      return intake.takeManifest(*item, **taken, path);
    }
  }
  return Ok();
}

Status fromSources(Intake& intake, const RepairOptions& options) {
  for (const RepairSource& source : options.Sources) {
    if (!intake.ledger.anyOpen()) break;
    if (Status live = intake.ctx.Err(); !live) return live;
    if (intake.ledger.failed(source.Path)) continue;
    if (intake.meter != nullptr) {
      intake.meter->Begin(
          source.Kind == RepairSourceKind::Repository ? "Kopien im Repository suchen" : "Kopien im Container suchen",
          "Kopien", intake.ledger.openCount());
    }
    Status taken = source.Kind == RepairSourceKind::Repository ? fromRepository(intake, source.Path)
                                                               : fromContainer(intake, source.Path);
    if (!taken) return taken;
  }
  return Ok();
}

}  // namespace

Result<RepairResult> Repair(const Context& ctx, store::LocalRepository& repository, const RepairOptions& options,
                            ProgressMeter* meter) {
  const bool apply = options.Mode == RepairMode::Apply;
  if (apply && !repository.HoldsLock()) {
    return Error::Plain("das repository wurde nur lesend geöffnet und kann nicht repariert werden");
  }
  if (!options.BackupID.empty()) {
    if (Status valid = store::validateBackupIdentifier(options.BackupID); !valid) return valid.error();
  }
  RepairResult result;
  result.Applied = apply;
  Ledger ledger(result);
  Result<ScanReport> scan = scanDamage(ctx, repository, options.BackupID, options.Workers, meter);
  if (!scan) return scan.error();
  result.BackupsChecked = scan->BackupsChecked;
  ledger.collect(*scan);

  Intake intake{ctx, repository, result, ledger, apply, meter};
  if (Status taken = fromSources(intake, options); !taken) return taken.error();

  // A restored manifest names chunks no scan has looked at yet.
  std::vector<std::string> restored;
  for (const RepairItem& item : result.Manifests) {
    if (item.Repaired()) restored.push_back(item.BackupID);
  }
  result.RestoredManifestsUnchecked = !apply && !restored.empty();
  if (apply && !restored.empty()) {
    // The catalog takes the restored manifests in as every load does.
    if (Result<store::Catalog> catalog = repository.Catalog(ctx); !catalog) {
      if (catalog.error().Is(ErrCanceled)) return catalog.error();
      repository.logger().Warn("der katalog konnte nach der reparatur nicht geladen werden",
                               {{"error", catalog.error()}});
    }
    bool more = false;
    for (const std::string& backupID : restored) {
      Result<ScanReport> again = scanDamage(ctx, repository, backupID, options.Workers, meter);
      if (!again) return again.error();
      more = !ledger.collect(*again).empty() || more;
    }
    if (more) {
      if (Status taken = fromSources(intake, options); !taken) return taken.error();
    }
  }
  ledger.conclude();
  return result;
}

}  // namespace brakmor::ops
