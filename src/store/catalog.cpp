#include "store/catalog.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include "base/text.h"
#include "io/atomic_file.h"
#include "json/json.h"
#include "store/layout.h"
#include "store/local_repository.h"

namespace brakmor::store {

template <class F, class Self>
void CatalogEntry::jsonFields(F& f, Self& e) {
  f.field("backup_id", e.BackupID);
  f.field("chain_id", e.ChainID);
  f.field("parent_backup_id", e.ParentBackupID, json::OmitEmpty);
  f.field("backup_type", e.BackupType);
  f.field("consistency_level", e.ConsistencyLevel);
  f.field("source_type", e.SourceType);
  f.field("source_id", e.SourceID);
  f.field("source_name", e.SourceName);
  f.field("started_at", e.StartedAt);
  f.field("completed_at", e.CompletedAt);
  f.field("logical_bytes", e.LogicalBytes);
  f.field("stored_bytes", e.StoredBytes);
  f.field("chunk_count", e.ChunkCount);
  f.field("entry_count", e.EntryCount);
  f.field("immutable_until", e.ImmutableUntil, json::OmitEmpty);
  f.field("self_contained_restore", e.SelfContainedRestore, json::OmitEmpty);
  f.field("manifest_hash", e.ManifestHash);
}

template <class F, class Self>
void ManifestFolderState::jsonFields(F& f, Self& s) {
  f.field("device", s.Device);
  f.field("inode", s.Inode);
  f.field("size", s.Size);
  f.field("modified_ns", s.ModifiedNanoseconds);
  f.field("changed_ns", s.ChangedNanoseconds);
  f.field("taken_at", s.TakenAt);
}

template <class F, class Self>
void Catalog::jsonFields(F& f, Self& c) {
  f.field("catalog_version", c.CatalogVersion);
  f.field("repository_id", c.RepositoryID);
  f.field("entries", c.Entries);
  f.field("generated_at", c.GeneratedAt);
  f.field("rebuilt_from_manifests", c.RebuiltFromManifests);
  f.field("skipped_manifests", c.SkippedManifests, json::OmitEmpty);
  f.field("missing_manifests", c.MissingManifests, json::OmitEmpty);
  f.field("manifest_folder", c.ManifestFolder, json::OmitEmpty);
}

std::optional<ManifestFolderState> manifestFolderState(const io::DirectoryStamp& stamp, const Instant& takenAt) {
  constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (stamp.device > kLargest || stamp.inode > kLargest) return std::nullopt;
  ManifestFolderState state;
  state.Device = static_cast<int64_t>(stamp.device);
  state.Inode = static_cast<int64_t>(stamp.inode);
  state.Size = stamp.size;
  state.ModifiedNanoseconds = stamp.modifiedNanoseconds;
  state.ChangedNanoseconds = stamp.changedNanoseconds;
  state.TakenAt = takenAt.Utc();
  return state;
}

namespace {

// Nanoseconds since the Unix epoch; none where they do not fit.
std::optional<int64_t> unixNanoseconds(const Instant& instant) {
  int64_t whole = 0;
  int64_t sum = 0;
  if (__builtin_mul_overflow(instant.UnixSeconds(), int64_t{1'000'000'000}, &whole) ||
      __builtin_add_overflow(whole, int64_t{instant.Nanosecond()}, &sum)) {
    return std::nullopt;
  }
  return sum;
}

// Whether time lies more than granularity before reference.
bool wellBefore(int64_t time, std::chrono::nanoseconds granularity, int64_t reference) {
  int64_t until = 0;
  if (granularity.count() <= 0 || __builtin_add_overflow(time, int64_t{granularity.count()}, &until)) return false;
  return until < reference;
}

}  // namespace

bool manifestFolderUnchanged(const ManifestFolderState& recorded, const std::optional<io::DirectoryStamp>& stamp,
                             const Instant& now) {
  if (!stamp) return false;
  const std::optional<ManifestFolderState> current = manifestFolderState(*stamp, recorded.TakenAt);
  if (!current || current->Device != recorded.Device || current->Inode != recorded.Inode ||
      current->Size != recorded.Size || current->ModifiedNanoseconds != recorded.ModifiedNanoseconds ||
      current->ChangedNanoseconds != recorded.ChangedNanoseconds) {
    return false;
  }
  // A change made after the recorded stat gets times from the file system's
  // clock, at most one granularity behind the moment of the change. Times
  // older than the stat by more than that cannot be given to such a change,
  // so equal ones prove there was none; nearer times could be shared by a
  // change in the same tick. A reading later than now means a clock that
  // was wrong then or is now: neither vouches for anything.
  const std::optional<int64_t> takenAt = unixNanoseconds(recorded.TakenAt);
  const std::optional<int64_t> reading = unixNanoseconds(now);
  return takenAt && reading && *takenAt <= *reading &&
         wellBefore(recorded.ChangedNanoseconds, stamp->granularity, *takenAt) &&
         wellBefore(recorded.ModifiedNanoseconds, stamp->granularity, *takenAt);
}

Result<std::string> encodeCatalog(const Catalog& catalog) {
  Result<std::string> bytes = json::jsonMarshalIndent(catalog);
  if (!bytes) return bytes.error().Prefixed("der katalog konnte nicht erzeugt werden");
  return bytes;
}

Result<Catalog> decodeCatalogGenerally(std::string_view bytes) {
  Catalog catalog;
  if (Status read = json::jsonUnmarshal(bytes, catalog); !read) {
    return read.error().Prefixed("der katalog ist unlesbar");
  }
  return catalog;
}

namespace {

// The catalog's bytes as encodeCatalog writes them, with its rows read by
// the reader of that one layout (see canonicalCatalog); none otherwise.
std::optional<Catalog> decodeCanonicalCatalog(std::string_view bytes);

}  // namespace

Result<Catalog> decodeCatalog(std::string_view bytes) {
  // Bytes in this program's own layout decode to what the general reader
  // makes of them, many times faster; every other form, and every error,
  // is the general reader's.
  if (std::optional<Catalog> canonical = decodeCanonicalCatalog(bytes)) return std::move(*canonical);
  return decodeCatalogGenerally(bytes);
}

Status writeCatalog(const LocalRepository& repository, const Catalog& catalog) {
  Result<std::string> bytes = encodeCatalog(catalog);
  if (!bytes) return bytes.error();
  const std::string_view whole = *bytes;
  return writeCatalogBytes(repository, std::span(&whole, 1));
}

Status writeCatalogBytes(const LocalRepository& repository, std::span<const std::string_view> pieces) {
  io::FileSystem& fs = repository.fileSystem();
  if (Status made = io::ensureDirectory(fs, joinPath(repository.RootPath(), kIndexesDirectory)); !made) {
    return made.error().Prefixed("das katalogverzeichnis konnte nicht angelegt werden");
  }
  if (Status written = io::writeFileAtomically(fs, repository.catalogPath(), pieces, 0600); !written) {
    return written.error().Prefixed("der katalog konnte nicht geschrieben werden");
  }
  return Ok();
}

std::vector<std::string> namesKnownTo(const Catalog& catalog) {
  std::vector<std::string> names = catalog.MissingManifests;
  for (const CatalogEntry& entry : catalog.Entries) names.push_back(entry.BackupID);
  names.insert(names.end(), catalog.SkippedManifests.begin(), catalog.SkippedManifests.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> namesKnownToButNotIn(const Catalog& catalog, const std::vector<std::string>& names) {
  const std::vector<std::string> known = namesKnownTo(catalog);
  std::vector<std::string> absent;
  std::set_difference(known.begin(), known.end(), names.begin(), names.end(), std::back_inserter(absent));
  return absent;
}

std::string namedBackupsText(const std::vector<std::string>& names) {
  constexpr std::size_t kNamed = 5;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  if (names.size() > kNamed) text += " und " + std::to_string(names.size() - kNamed) + " weitere";
  return text;
}

Result<UnusableManifests> unusableManifestsKnownToCatalog(const LocalRepository& repository,
                                                          const std::vector<std::string>& manifestIDs) {
  Result<std::unique_ptr<io::FileBytes>> bytes = repository.fileSystem().ReadFileBytes(repository.catalogPath());
  if (!bytes) {
    if (bytes.error().Errno() == ENOENT) return UnusableManifests{};
    return bytes.error().Prefixed("der katalog konnte nicht gelesen werden");
  }
  // Only the names matter: a catalog in this program's own layout gives them
  // from its outline, without decoding every row (a scan of many backups
  // would otherwise pay for a second reading of the catalog).
  Catalog catalog;
  if (std::optional<CatalogOutline> outline = outlineCatalog((*bytes)->bytes())) {
    catalog = std::move(outline->Head);
    catalog.Entries.resize(outline->Rows.size());
    for (std::size_t i = 0; i < outline->Rows.size(); ++i) {
      catalog.Entries[i].BackupID = std::move(outline->Rows[i].BackupID);
    }
  } else if (Result<Catalog> decoded = decodeCatalog((*bytes)->bytes())) {
    catalog = std::move(*decoded);
  } else {
    return UnusableManifests{};
  }
  if (Status intact = (*bytes)->intact(); !intact)
    return intact.error().Prefixed("der katalog konnte nicht gelesen werden");
  bytes->reset();
  if (catalog.RepositoryID != repository.Descriptor().RepositoryID) return UnusableManifests{};
  UnusableManifests unusable;
  unusable.Missing = namesKnownToButNotIn(catalog, manifestIDs);
  std::vector<std::string> skipped = catalog.SkippedManifests;
  std::sort(skipped.begin(), skipped.end());
  skipped.erase(std::unique(skipped.begin(), skipped.end()), skipped.end());
  std::set_intersection(skipped.begin(), skipped.end(), manifestIDs.begin(), manifestIDs.end(),
                        std::back_inserter(unusable.Damaged));
  return unusable;
}

namespace {

bool comesBefore(const Instant& aCompleted, std::string_view aID, const Instant& bCompleted, std::string_view bID) {
  if (aCompleted == bCompleted) return aID < bID;
  return aCompleted > bCompleted;
}

// Reads the members of one record in the indented layout at `depth`, taking
// each value only in the form the writer gives it: any other form (another
// spacing, key spelling or order, an escape, an empty member that OmitEmpty
// leaves out) stops it. Texts with escapes stop it too; they are rare, and
// the caller then decodes the file as a whole.
class CanonicalMembers {
 public:
  CanonicalMembers(std::string_view in, std::size_t pos, int depth) : in_(in), pos_(pos), depth_(depth) {}

  // Starts the next record of the same kind at pos.
  void restart(std::size_t pos) {
    pos_ = pos;
    first_ = true;
    ok_ = true;
    index_ = 0;
  }

  template <class V>
  void field(std::string_view key, V& value, json::Omit omit = json::Always) {
    if (!ok_) return;
    const std::string& prefix = memberPrefix(key);
    ++index_;
    if (!startsHere(prefix)) {
      // Absent: right only where OmitEmpty leaves the member out.
      ok_ = omit == json::OmitEmpty;
      return;
    }
    pos_ += prefix.size();
    first_ = false;
    ok_ = readValue(value) && (omit == json::Always || !json::detail::isEmptyMember(value));
  }

  // The closing bracket of a record with at least one member.
  bool close() {
    if (!ok_ || first_) return false;
    prefix_.assign("\n");
    prefix_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    prefix_ += '}';
    if (!startsHere(prefix_)) return false;
    pos_ += prefix_.size();
    return true;
  }
  std::size_t position() const { return pos_; }

 private:
  // What stands before the value of the member: the comma unless it is the
  // first, the line break, the indentation and the key. Made once per member
  // and whether it comes first.
  const std::string& memberPrefix(std::string_view key) {
    std::vector<std::string>& made = prefixes_[first_ ? 0 : 1];
    if (made.size() <= index_) made.resize(index_ + 1);
    std::string& prefix = made[index_];
    if (prefix.empty()) {
      prefix.assign(first_ ? "" : ",");
      prefix += '\n';
      prefix.append(static_cast<std::size_t>(depth_ + 1) * 2, ' ');
      appendJsonText(prefix, key);
      prefix += ": ";
    }
    return prefix;
  }

  // Whether the input goes on with expected at pos. The keys before the
  // values are a few dozen bytes: compared eight at a time, in place.
  bool startsHere(std::string_view expected) const {
    const std::size_t n = expected.size();
    if (in_.size() - pos_ < n) return false;
    const char* here = in_.data() + pos_;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t a = 0;
      uint64_t b = 0;
      std::memcpy(&a, here + i, 8);
      std::memcpy(&b, expected.data() + i, 8);
      if (a != b) return false;
    }
    for (; i < n; ++i) {
      if (here[i] != expected[i]) return false;
    }
    return true;
  }

  static bool plain(unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  }

  // plain() of every byte, eight at a time.
  static bool allPlain(std::string_view text) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHigh = 0x8080808080808080;
    const auto hasZero = [](uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, text.data() + i, 8);
      // A byte from 0x80, or below 0x20 (0x20 taken away borrows into its top bit).
      if ((w & kHigh) != 0 || ((w - 0x20 * kOnes) & ~w & kHigh) != 0) return false;
      for (const char c : {'"', '\\', '<', '>', '&'}) {
        if (hasZero(w ^ (static_cast<uint64_t>(static_cast<unsigned char>(c)) * kOnes))) return false;
      }
    }
    for (; i < text.size(); ++i) {
      if (!plain(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  }

  // The instant of a text in the one layout the writer gives a UTC instant,
  // "YYYY-MM-DDThh:mm:ss[.f]Z" with a fraction of one to nine digits not
  // ending in 0, every field within its range: what parsing and writing
  // again would confirm, without either. None for any other text.
  static std::optional<Instant> plainUtcInstant(std::string_view text) {
    const auto number = [&](std::size_t at, std::size_t width, int& out) {
      out = 0;
      for (std::size_t i = at; i < at + width; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
      }
      return true;
    };
    CivilTime civil;
    int year = 0;
    if (text.size() < 20 || text.back() != 'Z' || !number(0, 4, year) || text[4] != '-' || !number(5, 2, civil.month) ||
        text[7] != '-' || !number(8, 2, civil.day) || text[10] != 'T' || !number(11, 2, civil.hour) ||
        text[13] != ':' || !number(14, 2, civil.minute) || text[16] != ':' || !number(17, 2, civil.second)) {
      return std::nullopt;
    }
    civil.year = year;
    const std::size_t digits = text.size() - 20;
    if (digits > 0) {
      int fraction = 0;
      if (digits < 2 || digits > 10 || text[19] != '.' || text[text.size() - 2] == '0' ||
          !number(20, digits - 1, fraction)) {
        return std::nullopt;
      }
      for (std::size_t i = digits - 1; i < 9; ++i) fraction *= 10;
      civil.nanosecond = fraction;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (civil.month < 1 || civil.month > 12 || civil.hour > 23 || civil.minute > 59 || civil.second > 59) {
      return std::nullopt;
    }
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int days = kDays[civil.month - 1] + (civil.month == 2 && leap ? 1 : 0);
    if (civil.day < 1 || civil.day > days) return std::nullopt;
    return Instant::FromCivil(civil, 0);
  }

  // A text in quotes without escapes, which the writer would write as it is.
  bool readText(std::string_view& inner) {
    if (pos_ >= in_.size() || in_[pos_] != '"') return false;
    const std::size_t end = in_.find('"', pos_ + 1);
    if (end == std::string_view::npos) return false;
    inner = in_.substr(pos_ + 1, end - pos_ - 1);
    // Bytes the writer copies as they are need no second look; others (UTF-8,
    // controls) are compared with what it writes for them. A backslash is
    // not plain and never what the writer gives for the text it stands in.
    if (!allPlain(inner)) {
      if (inner.find('\\') != std::string_view::npos) return false;
      scratch_.clear();
      appendJsonText(scratch_, inner);
      if (scratch_ != in_.substr(pos_, end + 1 - pos_)) return false;
    }
    pos_ = end + 1;
    return true;
  }
  bool readValue(std::string& out) {
    std::string_view inner;
    if (!readText(inner)) return false;
    out.assign(inner);
    return true;
  }
  bool readValue(int64_t& out) {
    const char* begin = in_.data() + pos_;
    const char* end = in_.data() + in_.size();
    const auto [ptr, error] = std::from_chars(begin, end, out);
    if (error != std::errc() || ptr == begin) return false;
    // Plain digits only: no leading zero, no "-0".
    const std::string_view digits(begin, static_cast<std::size_t>(ptr - begin));
    const std::string_view magnitude = digits.substr(digits[0] == '-' ? 1 : 0);
    if (magnitude.empty() || (magnitude[0] == '0' && (magnitude.size() > 1 || digits[0] == '-'))) return false;
    if (ptr != end && (*ptr == '.' || *ptr == 'e' || *ptr == 'E')) return false;
    pos_ += digits.size();
    return true;
  }
  bool readValue(bool& out) {
    for (const bool flag : {true, false}) {
      const std::string_view word = flag ? "true" : "false";
      if (in_.substr(pos_, word.size()) == word) {
        out = flag;
        pos_ += word.size();
        return true;
      }
    }
    return false;
  }
  bool readValue(Instant& out) {
    std::string_view text;
    if (!readText(text)) return false;
    if (std::optional<Instant> plainUtc = plainUtcInstant(text)) {
      out = *plainUtc;
      return true;
    }
    Result<Instant> parsed = parseRFC3339(text);
    if (!parsed) return false;
    scratch_.clear();
    if (!appendRFC3339(scratch_, *parsed) || scratch_ != text) return false;
    out = *parsed;
    return true;
  }
  bool readValue(std::optional<Instant>& out) {
    if (in_.substr(pos_, 4) == "null") {
      pos_ += 4;
      out.reset();
      return true;
    }
    Instant instant;
    if (!readValue(instant)) return false;
    out = instant;
    return true;
  }

  std::string_view in_;
  std::size_t pos_;
  int depth_;
  bool first_ = true;
  bool ok_ = true;
  std::size_t index_ = 0;                 // of the member being read
  std::vector<std::string> prefixes_[2];  // by member, when first and when not
  std::string prefix_;
  std::string scratch_;
};

constexpr std::string_view kEntriesKey = "\n  \"entries\": [";
constexpr std::string_view kRowStart = "\n    {";
constexpr std::string_view kRowsEnd = "\n  ]";

// The rows between the brackets of the entries list, from pos (just after
// "["), in catalog order; pos ends after the "]". Each row is decoded into
// the record next() hands out, then given to done(record, its text).
template <class Next, class Done>
bool canonicalRows(std::string_view bytes, std::size_t& pos, Next&& next, Done&& done) {
  if (pos < bytes.size() && bytes[pos] == ']') {
    ++pos;
    return true;
  }
  CanonicalMembers members(bytes, pos, 2);
  std::string previousID;
  Instant previousCompleted;
  for (std::size_t row = 0;; ++row) {
    const std::size_t start = pos;
    if (bytes.substr(pos, kRowStart.size()) != kRowStart) return false;
    CatalogEntry& entry = next();
    members.restart(pos + kRowStart.size());
    CatalogEntry::jsonFields(members, entry);
    if (!members.close()) return false;
    pos = members.position();
    if (row > 0 && !comesBefore(previousCompleted, previousID, entry.CompletedAt, entry.BackupID)) return false;
    previousID = entry.BackupID;
    previousCompleted = entry.CompletedAt;
    done(entry, bytes.substr(start, pos - start));
    if (pos < bytes.size() && bytes[pos] == ',') {
      ++pos;
      continue;
    }
    if (bytes.substr(pos, kRowsEnd.size()) != kRowsEnd) return false;
    pos += kRowsEnd.size();
    return true;
  }
}

// A catalog exactly as encodeCatalog writes it, its rows in catalog order:
// the rows go through next and done (see canonicalRows), and the rest, which must be what
// the writer gives for the catalog without rows, is decoded and returned.
template <class Next, class Done>
std::optional<Catalog> canonicalCatalog(std::string_view bytes, Next&& next, Done&& done) {
  const std::size_t key = bytes.find(kEntriesKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::size_t pos = key + kEntriesKey.size();
  if (!canonicalRows(bytes, pos, next, done)) return std::nullopt;
  std::string rest;
  rest.reserve(key + kEntriesKey.size() + 1 + bytes.size() - pos);
  rest.append(bytes.substr(0, key + kEntriesKey.size())).append("]").append(bytes.substr(pos));
  Result<Catalog> head = decodeCatalogGenerally(rest);
  if (!head) return std::nullopt;
  Result<std::string> again = encodeCatalog(*head);
  if (!again || *again != rest) return std::nullopt;
  return std::move(*head);
}

std::optional<Catalog> decodeCanonicalCatalog(std::string_view bytes) {
  std::vector<CatalogEntry> entries;
  // No row takes less than 256 bytes of text (its keys alone take more):
  // room for as many as could be there, of which only what is used is touched.
  entries.reserve(bytes.size() / 256);
  // Each row is decoded in its place.
  std::optional<Catalog> catalog = canonicalCatalog(
      bytes, [&]() -> CatalogEntry& { return entries.emplace_back(); }, [](const CatalogEntry&, std::string_view) {});
  if (catalog) catalog->Entries = std::move(entries);
  return catalog;
}

}  // namespace

std::optional<ManifestFolderState> trailingManifestFolder(std::string_view bytes) {
  constexpr std::string_view kKey = "\n  \"manifest_folder\": ";
  constexpr std::size_t kTail = 512;  // the member takes some 250 bytes
  const std::size_t from = bytes.size() > kTail ? bytes.size() - kTail : 0;
  const std::size_t key = bytes.rfind(kKey);
  if (key == std::string_view::npos || key < from) return std::nullopt;
  const std::size_t open = key + kKey.size();
  const std::size_t close = bytes.find('}', open);
  if (close == std::string_view::npos) return std::nullopt;
  ManifestFolderState state;
  if (!json::jsonUnmarshal(bytes.substr(open, close + 1 - open), state)) return std::nullopt;
  return state;
}

void sortCatalogEntries(std::vector<CatalogEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    return comesBefore(a.CompletedAt, a.BackupID, b.CompletedAt, b.BackupID);
  });
}

std::optional<CatalogOutline> outlineCatalog(std::string_view bytes) {
  CatalogOutline outline;
  // Rows take a few hundred bytes of text: room that is never touched costs nothing.
  outline.Rows.reserve(bytes.size() / 128);
  // One record for every row, its texts' room used again: only the
  // identifier and the completion, which every row sets, are taken from it.
  CatalogEntry scratch;
  std::optional<Catalog> head = canonicalCatalog(
      bytes, [&]() -> CatalogEntry& { return scratch; },
      [&](CatalogEntry& entry, std::string_view text) {
        outline.Rows.push_back({text, std::move(entry.BackupID), entry.CompletedAt});
      });
  if (!head) return std::nullopt;
  outline.Head = std::move(*head);
  return outline;
}

Result<CatalogText> encodeCatalogOutlineWith(const CatalogOutline& outline, const CatalogEntry& entry) {
  CatalogText text;
  Result<std::string> head = encodeCatalog(outline.Head);
  if (!head) return head.error();
  text.Head = std::move(*head);
  Result<std::string> row = json::jsonMarshalIndentAt(entry, 2);
  if (!row) return row.error().Prefixed("der katalog konnte nicht erzeugt werden");
  text.Row = "\n    " + *row;
  const std::size_t split = text.Head.find(kEntriesKey) + kEntriesKey.size();
  std::vector<std::string_view>& pieces = text.Pieces;
  // Neighbouring rows of the file stay one piece, with the comma between them.
  const auto add = [&](std::string_view piece) {
    if (!pieces.empty() && pieces.back().data() + pieces.back().size() == piece.data()) {
      pieces.back() = std::string_view(pieces.back().data(), pieces.back().size() + piece.size());
    } else {
      pieces.push_back(piece);
    }
  };
  add(std::string_view(text.Head).substr(0, split));
  bool first = true;
  // A row of the file has "[" or "," before it there; the comma is taken from
  // the file so that the rows around it stay one piece.
  const auto put = [&](std::string_view rowText, bool fromFile) {
    if (!first) add(fromFile && rowText.data()[-1] == ',' ? std::string_view(rowText.data() - 1, 1) : ",");
    first = false;
    add(rowText);
  };
  bool placed = false;
  for (const CatalogOutline::Row& old : outline.Rows) {
    if (old.BackupID == entry.BackupID) continue;
    if (!placed && comesBefore(entry.CompletedAt, entry.BackupID, old.CompletedAt, old.BackupID)) {
      put(text.Row, false);
      placed = true;
    }
    put(old.Text, true);
  }
  if (!placed) put(text.Row, false);
  add(kRowsEnd);
  // The head's text after its "[": "]" and what follows the list.
  add(std::string_view(text.Head).substr(split + 1));
  return text;
}

}  // namespace brakmor::store
