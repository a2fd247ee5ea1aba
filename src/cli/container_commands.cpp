#include "cli/container_commands.h"

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "base/text.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "cli/metrics_output.h"
#include "cli/open_repository.h"
#include "cli/progress_display.h"
#include "container/reader.h"
#include "io/atomic_file.h"
#include "io/file_system.h"
#include "io/path.h"
#include "ops/export.h"
#include "ops/import.h"

namespace brakmor::cli {
namespace {

using FileSink = container::WholeWriteSink<io::File>;
using PendingFileSink = container::WholeWriteSink<io::PendingFile>;
using FileSource = container::ReadingSource<io::File>;

// A source that advances a meter by the bytes read through it.
class MeteredSource final : public container::ByteSource {
 public:
  MeteredSource(container::ByteSource& inner, ProgressMeter& meter) : inner_(inner), meter_(meter) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    Result<std::size_t> got = inner_.Read(buffer, size);
    if (got) meter_.AdvanceRead(static_cast<int64_t>(*got));
    return got;
  }
  std::optional<uint64_t> RemainingBytes() const override { return inner_.RemainingBytes(); }

 private:
  container::ByteSource& inner_;
  ProgressMeter& meter_;
};

// A regular file tells its size, so the reader can hold a section it really
// contains in one allocation.
std::optional<uint64_t> sizeOf(io::File& file) {
  Result<io::FileInfo> info = file.Stat();
  if (!info || info->type != io::FileInfo::Type::Regular || info->size < 0) return std::nullopt;
  return static_cast<uint64_t>(info->size);
}

constexpr uint32_t kContainerFileMode = 0600;
constexpr std::size_t kSectionNameWidth = 20;

// Opened without waiting, its reads stopped by Ctrl-C: a FIFO that no
// writer opens waits in the first read, where a cancellation is heard.
Result<std::unique_ptr<io::File>> openContainerFile(io::FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<io::File>> opened = fs.OpenInput(path, commandContext());
  if (!opened) return opened.error().Prefixed("die containerdatei konnte nicht geöffnet werden");
  return opened;
}

// The value of --in and --out that names a standard stream.
constexpr std::string_view kStandardStream = "-";

// The container named by --in: "-" is standard input, read as a pipe is
// (its reads stopped by Ctrl-C too), but never a terminal, from which no
// container can come.
Result<std::unique_ptr<io::File>> openContainerInput(io::FileSystem& fs, const std::string& in) {
  if (in != kStandardStream) return openContainerFile(fs, in);
  Result<std::unique_ptr<io::File>> opened = fs.OpenStandardInput(commandContext());
  if (!opened) return opened.error().Prefixed("die standardeingabe konnte nicht geöffnet werden");
  if ((*opened)->IsTerminal()) {
    return Error::Plain(
        "die standardeingabe ist ein terminal: --in - liest den container aus einer pipe oder umleitung");
  }
  return opened;
}

// How far standard input may be trusted to be read again: it is read on from
// where it stands, so it is always read once, as a pipe is.
std::optional<uint64_t> sizeOfInput(io::File& file, const std::string& in) {
  return in == kStandardStream ? std::nullopt : sizeOf(file);
}

// Reads what is left of an input that is no regular file, so the writer of
// a pipe can finish instead of meeting a closed one.
Status drainInput(io::File& file) {
  Result<io::FileInfo> info = file.Stat();
  if (info && info->type == io::FileInfo::Type::Regular) return Ok();
  std::vector<char> buffer(std::size_t{256} * 1024);
  for (;;) {
    Result<std::size_t> got = file.Read(buffer.data(), buffer.size());
    if (!got) return got.error().Prefixed("der rest des containers konnte nicht gelesen werden");
    if (*got == 0) return Ok();
  }
}

// export --out -: the container is streamed to standard output as it is
// written, with no temporary name to move and nothing to flush on a pipe.
// Standard output then carries the container alone, so the result lines go
// to standard error. A reader that goes away (EPIPE, SIGPIPE being ignored)
// ends the export with an error; what it read is no whole container.
Status exportToStandardOutput(const std::string& path, const std::string& backupID, const Streams& io,
                              const logging::Logger& logger) {
  io::FileSystem& fs = io::DefaultFileSystem();
  Result<std::unique_ptr<io::File>> opened = fs.OpenStandardOutput();
  if (!opened) return opened.error().Prefixed("die standardausgabe konnte nicht geöffnet werden");
  io::File& target = **opened;
  if (target.IsTerminal()) {
    return Error::Plain(
        "die standardausgabe ist ein terminal: --out - schreibt den container in eine pipe oder umleitung");
  }
  Result<OpenRepository> repo = openRepository(path, store::OpenMode::Shared, logger);
  if (!repo) return repo.error();

  FileSink sink(target);
  ProgressMeter meter;
  ProgressDisplay display(io, "export", meter);
  const Result<int64_t> written = ops::ExportBackup(commandContext(), **repo, backupID, sink, kVersionText, &meter);
  display.Stop();
  const auto outputFailed = [](const Error& cause) {
    return cause.Prefixed("der container konnte nicht vollständig in die standardausgabe geschrieben werden");
  };
  // A refused write already reads "der container konnte nicht geschrieben
  // werden: write <standardausgabe>: ...".
  if (!written) return written.error();
  // A file the shell opened for the output is flushed like a container
  // written by name; a pipe holds nothing to flush.
  if (Result<io::FileInfo> info = target.Stat(); info && info->type == io::FileInfo::Type::Regular) {
    if (Status synced = target.Sync(); !synced) return outputFailed(synced.error());
  }
  if (Status closed = target.Close(); !closed) return outputFailed(closed.error());

  io.err.Write("Backup " + backupID + " als Container geschrieben.\n\n");
  io.err.Write("  Datei:  Standardausgabe\n");
  io.err.Write("  Größe:  " + formatBytes(*written) + "\n");
  return Ok();
}

// Left-aligned in a field of width characters, not bytes: the section names
// carry umlauts. A longer text stays whole.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t length = countCodePoints(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

// Every text of the header is the container's word, shown through displaySafe.
void printHeader(const container::Reader& reader, OutputWriter& out) {
  const container::ContainerHeader& header = reader.Header();
  out.Write("  Formatversion:   " + std::to_string(reader.FormatVersion()) + "\n");
  out.Write("  Backup:          " + displaySafe(header.BackupID) + "\n");
  out.Write("  Kette:           " + displaySafe(header.ChainID) + "\n");
  if (!header.ParentBackupID.empty()) out.Write("  Elternbackup:    " + displaySafe(header.ParentBackupID) + "\n");
  out.Write("  Quelle:          " + displaySafe(header.SourceID) + " (" + displaySafe(header.SourceType) + ")\n");
  out.Write("  Erzeugt am:      " + formatRFC3339Seconds(header.CreatedAt) + "\n");
  out.Write("  Erzeugt mit:     " + displaySafe(header.CreatedByVersion) + "\n");
  if (header.Encryption.IsEncrypted()) {
    out.Write("  Verschlüsselt:   " + displaySafe(header.Encryption.Algorithm) + " (Schlüssel " +
              displaySafe(header.Encryption.KeyVersion) + ")\n");
  } else {
    out.Write("  Verschlüsselt:   nein\n");
  }
}

constexpr std::string_view kInspectFailed = "der container hat die prüfung nicht bestanden";
constexpr std::string_view kInspectIncomplete = "der container ist unvollständig";

// inspect's result as one document once the container is read through; it
// fails as the text does, after the document, keeping the cause's identity.
Status inspectAsJson(container::Reader& reader, ProgressDisplay& display, OutputWriter& out) {
  InspectFindings findings;
  findings.FormatVersion = reader.FormatVersion();
  findings.Header = reader.Header();
  std::optional<Error> failure;
  for (;;) {
    Result<std::optional<container::SectionOutline>> next = reader.SkipSection();
    if (!next) {
      if (next.error().Is(ErrCanceled)) return next.error();
      findings.Problem = next.error().Message();
      failure = next.error().Restated(std::string(kInspectFailed));
      break;
    }
    if (!next->has_value()) break;
    findings.Sections.push_back(InspectSection{(*next)->Type.String(), static_cast<int64_t>((*next)->Length)});
  }
  display.Stop();
  findings.Complete = reader.IsComplete();
  if (reader.Footer()) findings.CompletedAt = reader.Footer()->CompletedAt;
  if (!failure && !findings.Complete) {
    findings.Problem = std::string(container::ErrNoValidFooter.message);
    failure = Error(container::ErrNoValidFooter).Restated(std::string(kInspectIncomplete));
  }
  if (Status shown = writeDocument(out, inspectDocument(findings)); !shown) return shown;
  if (failure) return *failure;
  return Ok();
}

}  // namespace

Status runExport(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  std::string backupID;
  std::string out;
  Result<std::string> path = parsePathFlag("export", arguments, io.err, [&](FlagSet& flags) {
    flags.StringVar(&backupID, "backup", "", "Kennung des zu exportierenden Backups");
    flags.StringVar(&out, "out", "", "Zieldatei des Containers");
    defineJsonFlag(flags, arguments);
  });
  if (!path) return path.error();
  if (backupID.empty() || out.empty()) return usageError("--backup und --out sind erforderlich");
  if (out == kStandardStream) {
    // Standard output carries the container: no document can go there.
    if (jsonOutput()) return usageError("--json und --out - lassen sich nicht verbinden");
    return exportToStandardOutput(*path, backupID, io, logger);
  }

  Result<OpenRepository> repo = openRepository(*path, store::OpenMode::Shared, logger);
  if (!repo) return repo.error();

  // Whatever already has this name, a dangling link included, stays
  // untouched: refused here before any work, and again by the final move,
  // which never replaces.
  io::FileSystem& fs = (*repo)->fileSystem();
  const auto taken = [&out] { return Error::Plain("die datei " + quote(out) + " existiert bereits"); };
  if (fs.StatNoFollow(out)) return taken();

  // Written under a hidden name beside the target and moved there only once
  // whole and flushed: a killed export leaves no partial container under the
  // name, and the same export can simply be run again. The name is short,
  // not derived from the target's, so every name the file system takes can
  // be the target.
  std::string hiddenPrefix = ".brakmor-export";
  hiddenPrefix.append(io::kTemporaryFilePrefix);
  Result<std::unique_ptr<io::PendingFile>> pending = io::PendingFile::Create(fs, out, hiddenPrefix);
  if (!pending) {
    // Named by the target: the temporary name means nothing to the user.
    const Error& cause = pending.error();
    const Error named = cause.Errno() != 0 ? Error::FromErrno(cause.Errno()).Prefixed("create " + out) : cause;
    return named.Prefixed("die zieldatei konnte nicht angelegt werden");
  }
  io::PendingFile& file = **pending;
  PendingFileSink sink(file);
  ProgressMeter meter;
  ProgressDisplay display(io, "export", meter);
  const Result<int64_t> written = ops::ExportBackup(commandContext(), **repo, backupID, sink, kVersionText, &meter);
  if (!written) return written.error();
  // The flush of a large container takes a moment of its own.
  meter.Begin("Container sichern", nullptr);
  Status placed = file.Place(kContainerFileMode);
  display.Stop();
  if (!placed) {
    if (file.placed()) {
      // In place but not known to be durable: a container reported as failed
      // must not stay behind to be mistaken for a good one.
      (void)fs.Remove(out);
    } else if (placed.error().Errno() == EEXIST) {
      return taken();
    }
    return placed.error().Prefixed("die zieldatei konnte nicht geschrieben werden");
  }

  if (jsonOutput()) return writeDocument(io.out, exportDocument(backupID, out, *written));
  io.out.Write("Backup " + backupID + " als Container geschrieben.\n\n");
  io.out.Write("  Datei:  " + out + "\n");
  io.out.Write("  Größe:  " + formatBytes(*written) + "\n");
  return Ok();
}

Status runImport(Arguments arguments, const Streams& io, const logging::Logger& logger) {
  std::string in;
  bool skipExisting = false;
  Result<std::string> path = parsePathFlag("import", arguments, io.err, [&](FlagSet& flags) {
    flags.StringVar(&in, "in", "", "Einzulesende Containerdatei");
    flags.BoolVar(&skipExisting, "skip-existing", false,
                  "Ein Backup, das schon gleich vorhanden ist, melden statt ablehnen");
    defineJsonFlag(flags, arguments);
    defineMetricsFlag(flags, arguments, "import");
  });
  if (!path) return path.error();
  if (in.empty()) return usageError("--in ist erforderlich");

  Result<unsigned> workers = commandWorkers();
  if (!workers) return workers.error();

  // The input is opened and its header read before the lock is taken: an
  // input that never comes (a FIFO without a writer, a stalled pipe) never
  // holds the repository locked.
  Result<std::unique_ptr<io::File>> file = openContainerInput(io::DefaultFileSystem(), in);
  if (!file) return file.error();
  // A regular file is read a second time for the chunks; anything else (a
  // pipe) is spooled inside the repository.
  const std::optional<uint64_t> size = sizeOfInput(**file, in);
  FileSource fileSource(**file, size);
  ProgressMeter meter;
  meter.Begin("Container prüfen", nullptr, 0, size ? static_cast<int64_t>(*size) : 0);
  MeteredSource source(fileSource, meter);
  ProgressDisplay display(io, "import", meter);
  Result<std::unique_ptr<container::Reader>> reader = container::NewReader(source, commandContext());
  if (!reader) return reader.error();

  // The repository is closed, its lock released, as soon as the import is
  // done with it.
  const Result<ops::ImportResult> imported = [&]() -> Result<ops::ImportResult> {
    Result<OpenRepository> repo = openRepository(*path, store::OpenMode::Exclusive, logger);
    if (!repo) return repo.error();
    return ops::ImportBackup(commandContext(), **repo, **reader, size ? file->get() : nullptr, *workers, &meter,
                             skipExisting ? ops::ImportExisting::SkipSame : ops::ImportExisting::Refuse);
  }();
  display.Stop();
  if (!imported) return imported.error();

  const ops::ImportResult& r = *imported;
  recordMetrics(importMetrics(r, metricsRepositoryID()));
  if (r.AlreadyPresent) {
    // The lock is released already: a pipe's rest may take a while.
    if (Status drained = drainInput(**file); !drained) return drained;
    if (jsonOutput()) return writeDocument(io.out, importDocument(r));
    io.out.Write("Backup " + displaySafe(r.BackupID) + " ist bereits vorhanden; nichts importiert.\n");
    return Ok();
  }
  if (jsonOutput()) return writeDocument(io.out, importDocument(r));
  io.out.Write("Container eingelesen.\n\n");
  io.out.Write("  Backup:              " + displaySafe(r.BackupID) + "\n");
  io.out.Write("  Neue Chunks:         " + std::to_string(r.NewChunks) + " (" + formatBytes(r.NewBytes) + ")\n");
  io.out.Write("  Bereits vorhanden:   " + std::to_string(r.ExistingChunks) + "\n");
  if (!r.SourceRepositoryID.empty()) {
    io.out.Write("  Ursprungs-Repo:      " + displaySafe(r.SourceRepositoryID) + "\n");
  }
  return Ok();
}

Status runInspect(Arguments arguments, const Streams& io) {
  FlagSet flags{"inspect", io.err};
  std::string in;
  flags.StringVar(&in, "in", "", "Zu prüfende Containerdatei");
  defineJsonFlag(flags, arguments);
  if (Status parsed = flags.Parse(arguments); !parsed) return parsed;
  if (in.empty()) return usageError("--in ist erforderlich");
  if (Status nothingLeft = flags.RefuseArguments(); !nothingLeft) return nothingLeft;

  Result<std::unique_ptr<io::File>> file = openContainerInput(io::DefaultFileSystem(), in);
  if (!file) return file.error();
  const std::optional<uint64_t> size = sizeOfInput(**file, in);
  FileSource fileSource(**file, size);
  ProgressMeter meter;
  meter.Begin("Container prüfen", nullptr, 0, size ? static_cast<int64_t>(*size) : 0);
  MeteredSource source(fileSource, meter);
  ProgressDisplay display(io, "inspect", meter);
  Result<std::unique_ptr<container::Reader>> opened = container::NewReader(source, commandContext());
  if (!opened) return opened.error();
  container::Reader& reader = **opened;
  if (jsonOutput()) return inspectAsJson(reader, display, io.out);
  printHeader(reader, io.out);

  int64_t sections = 0;
  int64_t contentBytes = 0;
  for (;;) {
    // Only the sizes are shown: the content passes through the checks
    // without being held, whatever the section's length.
    Result<std::optional<container::SectionOutline>> next = reader.SkipSection();
    if (!next) {
      // Stopped by Ctrl-C: nothing is known about the container.
      if (next.error().Is(ErrCanceled)) return next.error();
      // The message can quote the footer, which is the container's word too.
      io.out.Write("\nDer Container ist NICHT verwendbar: " + displaySafe(next.error().Message()) + "\n");
      return next.error().Restated(std::string(kInspectFailed));
    }
    if (!next->has_value()) break;
    const container::SectionOutline& section = **next;
    const auto length = static_cast<int64_t>(section.Length);
    io.out.Write("  Abschnitt:       " + padded(section.Type.String(), kSectionNameWidth) + " " + formatBytes(length) +
                 "\n");
    ++sections;
    contentBytes += length;
  }

  display.Stop();
  io.out.Write("\n  Abschnitte:      " + std::to_string(sections) + "\n");
  io.out.Write("  Inhalt:          " + formatBytes(contentBytes) + "\n");
  if (!reader.IsComplete()) {
    io.out.Write("\nDer Container trägt keinen Abschlussvermerk und beschreibt kein vollständiges Backup.\n");
    return Error(container::ErrNoValidFooter).Restated(std::string(kInspectIncomplete));
  }
  io.out.Write("\nDer Container ist vollständig und unversehrt (abgeschlossen am " +
               formatRFC3339Seconds(reader.Footer()->CompletedAt) + ").\n");
  return Ok();
}

}  // namespace brakmor::cli
