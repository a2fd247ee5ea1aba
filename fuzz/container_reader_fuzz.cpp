// Feeds arbitrary bytes to the container reader. It must never crash, hang or
// allocate far beyond the input, whatever lengths the bytes declare, and:
// - reading in odd-sized pieces gives the same sections and the same error as
//   reading in one go;
// - every error wraps one of the format's errors (a memory source never fails);
// - every section's digest is the SHA-256 of its content;
// - skipping sections instead of reading them ends the same way and sees the
//   same sections (without the digest of a streamed one, manifests aside);
// - a container that reaches the end signal is complete, and written again
//   by the writer from what was read, it reads back to the same sections;
// - imported into a scratch repository, from a file (read twice) and as a
//   stream (spooled), it ends the same way both times; a refused container
//   leaves no manifest, no catalog entry, no temporary or spool file and no
//   chunk file whose bytes differ from its name, and an accepted one was
//   accepted by the reader too.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "container/byte_stream.h"
#include "container/format.h"
#include "container/reader.h"
#include "container/writer.h"
#include "io/file_system.h"
#include "ops/import.h"
#include "store/catalog.h"
#include "store/local_repository.h"

namespace {

using namespace brakmor::container;

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Delivers 1 to 7 bytes per read, so that every boundary of the format falls
// somewhere inside a read.
class PiecewiseSource : public ByteSource {
 public:
  explicit PiecewiseSource(std::string_view bytes) : bytes_(bytes) {}
  brakmor::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    const std::size_t count = std::min({size, bytes_.size() - position_, 1 + reads_++ % 7});
    if (count > 0) std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
};

struct Outcome {
  std::vector<Section> sections;
  std::optional<std::string> error;  // absent: the end signal was reached
  std::optional<ContainerHeader> header;
  std::optional<ContainerFooter> footer;
};

bool wrapsFormatError(const brakmor::Error& error) {
  for (const brakmor::Sentinel* sentinel :
       {&ErrNotAContainer, &ErrUnsupportedContainerVersion, &ErrTruncatedContainer, &ErrCorruptSection,
        &ErrUnknownRequiredSection, &ErrMissingRequiredSection, &ErrNoValidFooter, &ErrContainerChecksumMismatch,
        &ErrSectionTooLarge, &ErrContainerClosed}) {
    if (error.Is(*sentinel)) return true;
  }
  return false;
}

Outcome readAll(ByteSource& source, std::size_t inputSize) {
  Outcome outcome;
  auto reader = NewReader(source);
  if (!reader) {
    if (!wrapsFormatError(reader.error())) die("header error without a format error", reader.error().Message());
    outcome.error = reader.error().Message();
    return outcome;
  }
  outcome.header = (*reader)->Header();
  for (;;) {
    auto next = (*reader)->NextSection();
    if (!next) {
      if (!wrapsFormatError(next.error())) die("section error without a format error", next.error().Message());
      if ((*reader)->IsComplete()) die("complete after an error", next.error().Message());
      auto again = (*reader)->NextSection();
      if (again || again.error().Message() != next.error().Message()) die("error not repeated", "");
      outcome.error = next.error().Message();
      return outcome;
    }
    if (!next->has_value()) break;
    Section& section = **next;
    if (section.Digest != brakmor::sha256Hex(section.Content)) die("digest differs from content", section.Digest);
    outcome.sections.push_back(std::move(section));
    if (outcome.sections.size() > inputSize / SectionHeaderLength) die("more sections than bytes allow", "");
  }
  if (!(*reader)->IsComplete() || !(*reader)->Footer()) die("end signal without a complete footer", "");
  if (static_cast<uint64_t>((*reader)->BytesRead()) > inputSize) die("read more bytes than given", "");
  auto again = (*reader)->NextSection();
  if (!again || again->has_value()) die("end signal not repeated", "");
  outcome.footer = *(*reader)->Footer();
  return outcome;
}

bool sameSections(const std::vector<Section>& a, const std::vector<Section>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Type != b[i].Type || a[i].Flags != b[i].Flags || a[i].Content != b[i].Content ||
        a[i].Digest != b[i].Digest) {
      return false;
    }
  }
  return true;
}

// Writes what was read as a new container and reads it back.
void rewrite(const Outcome& read) {
  // The writer takes the manifest hash from whole manifest sections only.
  auto lastManifest = std::find_if(read.sections.rbegin(), read.sections.rend(),
                                   [](const Section& s) { return s.Type == SectionManifest; });
  if (lastManifest == read.sections.rend() || lastManifest->Flags.Has(SectionFlagStreamed)) return;
  StringByteSink sink;
  auto writer = NewWriter(sink, *read.header);
  if (!writer) return;  // a header that grew past its limit when written compactly
  for (const Section& section : read.sections) {
    if (section.Flags.Has(SectionFlagStreamed)) {
      auto stream =
          (*writer)->BeginSectionStream(section.Type, section.Flags, static_cast<int64_t>(section.Content.size()));
      if (!stream) die("streamed section refused", stream.error().Message());
      const std::string_view content = section.Content;
      for (std::size_t at = 0; at < content.size(); at += 5) {
        if (auto written = stream->Write(content.substr(at, 5)); !written.status) {
          die("stream write failed", written.status.error().Message());
        }
      }
      if (auto finished = stream->Finish(); !finished) die("stream finish failed", finished.error().Message());
    } else if (auto written = (*writer)->WriteSection(section.Type, section.Flags, section.Content); !written) {
      die("section refused", written.error().Message());
    }
  }
  if (auto closed = (*writer)->Close(); !closed) die("close failed", closed.error().Message());

  StringSource source(sink.Bytes());
  const Outcome again = readAll(source, sink.Bytes().size());
  if (again.error) die("rewritten container does not read", *again.error);
  if (!sameSections(read.sections, again.sections)) die("rewritten container reads differently", "");
}

// Skips every section; the error, or nothing at the end signal.
std::optional<std::string> skipAll(ByteSource& source, const Outcome& read) {
  auto reader = NewReader(source);
  if (!reader) return reader.error().Message();
  for (std::size_t i = 0;; ++i) {
    auto next = (*reader)->SkipSection();
    if (!next) return next.error().Message();
    if (!next->has_value()) {
      if (i != read.sections.size() || !(*reader)->IsComplete()) die("skipping ends at another place", "");
      return std::nullopt;
    }
    const SectionOutline& outline = **next;
    if (i >= read.sections.size()) die("skipping sees more sections", "");
    const Section& section = read.sections[i];
    const bool digestLeftOut = outline.Flags.Has(SectionFlagStreamed) && outline.Type != SectionManifest;
    if (outline.Type != section.Type || outline.Flags != section.Flags || outline.Length != section.Content.size() ||
        outline.Digest != (digestLeftOut ? std::string() : section.Digest)) {
      die("skipping sees another section", "");
    }
  }
}

namespace stdfs = std::filesystem;

// A repository made once per process, on a memory file system where there
// is one, so the flushes of a store cost nothing; emptied after every import.
class ScratchRepository {
 public:
  ScratchRepository() {
    const stdfs::path base = stdfs::exists("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
    root_ = base / ("brakmor-import-fuzz-" + std::to_string(::getpid()));
    stdfs::remove_all(root_);
    auto created = brakmor::store::Create(ctx_, root_.string(), brakmor::logging::Logger(), {});
    if (!created) die("scratch repository not created", created.error().Message());
    repository_ = std::move(*created);
    containerFile_ = root_.string() + "-container";
  }
  ~ScratchRepository() {
    repository_.reset();
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
    stdfs::remove(containerFile_, ignored);
  }

  // The import's error, or nothing when it took the backup; the repository is
  // checked and emptied afterwards.
  std::optional<std::string> import(std::string_view input, bool fromFile) {
    brakmor::Result<brakmor::ops::ImportResult> imported = fromFile ? importFile(input) : importStream(input);
    const std::optional<std::string> error =
        imported ? std::nullopt : std::optional<std::string>(imported.error().Message());
    checkAndEmpty(error.has_value());
    return error;
  }

 private:
  brakmor::Result<brakmor::ops::ImportResult> importStream(std::string_view input) {
    StringSource source(input);
    return brakmor::ops::ImportBackup(ctx_, *repository_, source);
  }
  brakmor::Result<brakmor::ops::ImportResult> importFile(std::string_view input) {
    std::ofstream(containerFile_, std::ios::binary | std::ios::trunc)
        .write(input.data(), std::streamsize(input.size()));
    auto file = brakmor::io::DefaultFileSystem().OpenForReading(containerFile_);
    if (!file) die("container file not opened", file.error().Message());
    ReadingSource<brakmor::io::File> source(**file, input.size());
    return brakmor::ops::ImportBackup(ctx_, *repository_, source, file->get());
  }

  void checkAndEmpty(bool refused) {
    if (!stdfs::is_empty(root_ / "staging")) die("a spool file stayed behind", "");
    for (const auto& entry : stdfs::recursive_directory_iterator(root_ / "chunks")) {
      if (entry.is_directory()) continue;
      const std::string name = entry.path().filename().string();
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (brakmor::sha256Hex(bytes) != name) die("a chunk file differs from its name", name);
    }
    const bool manifests = !stdfs::is_empty(root_ / "manifests");
    if (refused && manifests) die("a refused container left a manifest", "");
    if (!refused && !manifests) die("an accepted container left no manifest", "");
    if (refused) {
      auto catalog = repository_->Catalog(ctx_);
      if (catalog && !catalog->Entries.empty()) die("a refused container reached the catalog", "");
    }
    for (const char* folder : {"chunks", "manifests"}) {
      for (const auto& entry : stdfs::directory_iterator(root_ / folder)) stdfs::remove_all(entry.path());
    }
    stdfs::remove(root_ / "indexes" / "catalog.json");
  }

  brakmor::Context ctx_;
  stdfs::path root_;
  std::string containerFile_;
  std::unique_ptr<brakmor::store::LocalRepository> repository_;
};

// Imports both ways: they must agree, and a container the reader refuses is
// refused.
void importBothWays(std::string_view input, const Outcome& read) {
  static ScratchRepository scratch;
  const std::optional<std::string> fromStream = scratch.import(input, false);
  const std::optional<std::string> fromFile = scratch.import(input, true);
  if (fromStream != fromFile) die("a file and a stream import differently", fromFile.value_or("accepted"));
  if (!fromStream && read.error) die("imported what the reader refuses", *read.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  StringSource whole(input);
  const Outcome inOneGo = readAll(whole, size);
  PiecewiseSource pieces(input);
  const Outcome inPieces = readAll(pieces, size);
  if (inOneGo.error != inPieces.error) die("piecewise reading ends differently", inPieces.error.value_or("end"));
  if (!sameSections(inOneGo.sections, inPieces.sections)) die("piecewise reading gives other sections", "");
  PiecewiseSource skipped(input);
  if (skipAll(skipped, inOneGo) != inOneGo.error) die("skipping ends differently", inOneGo.error.value_or("end"));
  if (!inOneGo.error) rewrite(inOneGo);
  importBothWays(input, inOneGo);
  return 0;
}
