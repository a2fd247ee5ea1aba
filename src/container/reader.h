// The container reader: takes a container from a byte source, checks its
// header block at once, then hands out one section after another, each only
// once its whole content is in and, unless it was streamed, matches its
// section digest. At the footer it checks the content hash, the section count
// and the manifest hash against everything read, and only then signals the
// end. Reaching the end signal means the container was complete and
// untouched; any error means it was not.
//
// A streamed section is vouched for by the content hash alone, which is
// checked at the footer: a caller that acts on such content before the end
// signal checks what it takes from it.
//
// Calling order: NewReader, then NextSection or SkipSection, in any mix,
// until the end signal or the first error; after either, both repeat that
// outcome. The reader uses the source but never owns or closes it, and never
// reads past the
// footer document. Memory grows with the bytes the source really delivers,
// whatever lengths the file declares: one section in hand plus the digests.
// One thread of control, no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sha256.h"
#include "container/byte_stream.h"
#include "container/format.h"

namespace brakmor::container {

// What a section is, without its content.
struct SectionOutline {
  SectionType Type;
  SectionFlags Flags;
  uint64_t Length = 0;
  std::string Digest;
};

// Where a section's content goes, chosen from its outline (type, flags,
// length; no digest yet) before any of the content is read: held in the
// section handed out, handed on piece by piece to a sink and not kept, or only
// digested. Pass and Skip read any length in constant memory.
struct Destination {
  enum class Kind { Hold, Pass, Skip };
  Kind kind = Kind::Hold;
  ByteSink* sink = nullptr;  // for Pass

  static Destination Hold() { return {}; }
  static Destination Pass(ByteSink& sink) { return {Kind::Pass, &sink}; }
  static Destination Skip() { return {Kind::Skip, nullptr}; }
};
using Router = std::function<Destination(const SectionOutline&)>;

class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next section; std::nullopt, the end signal, once the footer has been
  // read and passed every check; or the error that ends the reading.
  Result<std::optional<Section>> NextSection();

  // NextSection with the content sent where route says; the section handed
  // out holds its content only when route chose Hold. A sink that fails ends
  // the reading with its error. BytesRead() tells route where the content
  // starts in the source.
  Result<std::optional<Section>> NextSection(const Router& route);

  // Reads and checks the next section exactly as NextSection does, but keeps
  // none of its content: the bytes pass through the digests in fixed-size
  // pieces, so a section of any length passes in constant memory. For callers
  // that only look at what a container holds (inspect). The outline's Digest
  // is left empty for a streamed section, whose section digest is checked by
  // nobody.
  Result<std::optional<SectionOutline>> SkipSection();

  const ContainerHeader& Header() const { return header_; }
  uint16_t FormatVersion() const { return formatVersion_; }
  // True after the end signal: a footer passed every check and says complete.
  bool IsComplete() const { return footer_.has_value() && footer_->Complete; }
  // The footer, once it has passed every check.
  const std::optional<ContainerFooter>& Footer() const { return footer_; }
  // Bytes consumed before the footer magic, all of them in the content hash.
  int64_t BytesRead() const { return bytesRead_; }

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(ByteSource& source);
  friend Result<std::unique_ptr<Reader>> NewReader(ByteSource& source, const Context& ctx);

  Reader(ByteSource& source, const Context* cancel) : source_(source), cancel_(cancel) {}

  Status readContainerHeader();
  // Reads one section, its content sent where route says (held content into
  // content).
  Result<std::optional<SectionOutline>> readSection(const Router& route, std::string& content);
  // Reads length bytes of content in fixed-size pieces, each handed to
  // consume and then, when given, to sink.
  template <class Consume>
  Status passContent(uint64_t length, ByteSink* sink, Consume&& consume);
  Status readFooter(const char* head, std::size_t headLength);
  void digest(std::string_view bytes);

  ByteSource& source_;
  const Context* cancel_;  // null: never cancelled
  ContainerHeader header_;
  uint16_t formatVersion_ = 0;
  Sha256 contentDigest_;
  int64_t sectionsRead_ = 0;
  int64_t bytesRead_ = 0;
  std::string manifestDigest_;
  std::optional<ContainerFooter> footer_;
  // Pieces of skipped content pass through here; made on first use.
  static constexpr std::size_t kSkipStep = std::size_t{256} * 1024;
  std::unique_ptr<char[]> skipBuffer_;
  // The first error; the reader is spent after it.
  std::optional<Error> failure_;
};

// Reads and checks the header block and returns the reader, or the error of
// that check (ErrNotAContainer, ErrUnsupportedContainerVersion or
// ErrTruncatedContainer).
Result<std::unique_ptr<Reader>> NewReader(ByteSource& source);
// The same reader, which stops with ErrCanceled once ctx is cancelled: it
// looks before every read of the source, so at least once a mebibyte of
// content, and a source that reports ErrCanceled itself ends it the same way.
Result<std::unique_ptr<Reader>> NewReader(ByteSource& source, const Context& ctx);

}  // namespace brakmor::container
