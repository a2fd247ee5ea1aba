// The container writer: turns a header record and a series of sections into
// a container on a byte sink, keeping the content hash, manifest hash and
// section count for the footer itself.
//
// Calling order: NewWriter (writes the header block at once), then sections
// one at a time, then Close (writes the footer). Small sections are handed
// over whole (WriteSection), JSON ones already encoded by the caller; a
// section too large to hold is announced with its length (BeginSectionStream)
// and its content passed straight through to the sink in pieces, so exporting
// gigabytes keeps only digests in memory. A document the caller can produce
// twice but would rather not hold is measured and digested in a first pass and
// written in pieces in the second (BeginMeasuredSection): the bytes are those
// of WriteSection. A section in pieces must be finished before the next
// section and before Close; the writer does not check that.
//
// The writer uses the sink but never owns or closes it, and must outlive its
// stream writers. After a failed write the bytes already on the sink stay
// there and the counters keep exactly what the sink accepted; the caller
// discards the incomplete container. One thread of control, no locks.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instant.h"
#include "base/sha256.h"
#include "base/sha256_behind.h"
#include "container/byte_stream.h"
#include "container/format.h"

namespace brakmor::container {

using TimeSource = std::function<Instant()>;

class ContainerWriter;

// One section in pieces, from BeginSectionStream or BeginMeasuredSection
// until a Finish succeeds.
class SectionStreamWriter {
 public:
  // Appends content, straight to the sink. Refuses, writing nothing, bytes
  // that would exceed the declared length. The count is what the sink
  // accepted, also on a sink error.
  WriteOutcome Write(std::string_view bytes);
  // The same for bytes the caller is done with: where the content hash is
  // taken behind (ContainerWriter::HashContentBehind), they move to it
  // instead of being copied.
  WriteOutcome WriteOwned(std::string&& bytes);
  // Ends the section once exactly the declared length (and, for a measured
  // section, the declared digest) has been written; a second Finish succeeds
  // without doing anything.
  Status Finish();

 private:
  friend class ContainerWriter;
  SectionStreamWriter(ContainerWriter& containerWriter, SectionType type, int64_t declaredLength,
                      std::optional<Sha256Digest> declaredDigest = std::nullopt)
      : containerWriter_(&containerWriter),
        declaredLength_(declaredLength),
        sectionType_(type),
        declaredDigest_(declaredDigest) {}

  // A streamed section has no digest of its own: its header carries zeros,
  // readers vouch for streamed content through the content hash alone, and
  // hashing a terabyte twice over for a value nobody reads would double the
  // cost. A measured section's content is digested again, so that a second
  // pass that differs from the first is refused rather than written as a
  // section whose digest does not match.
  WriteOutcome write(std::string_view bytes, std::string* owned);

  ContainerWriter* containerWriter_;
  int64_t declaredLength_;
  int64_t writtenLength_ = 0;
  SectionType sectionType_;
  std::optional<Sha256Digest> declaredDigest_;
  Sha256 contentDigest_;
  bool isFinished_ = false;
};

class ContainerWriter {
 public:
  ContainerWriter(const ContainerWriter&) = delete;
  ContainerWriter& operator=(const ContainerWriter&) = delete;

  // One whole section; the manifest section sets the footer's manifest hash.
  Status WriteSection(SectionType type, SectionFlags flags, std::string_view content);

  // Writes the section header of a streamed section (flags plus
  // SectionFlagStreamed, 32 zero digest bytes); the section counts once its
  // stream is finished.
  Result<SectionStreamWriter> BeginSectionStream(SectionType type, SectionFlags flags, int64_t declaredLength);

  // Writes the header of a whole section (flags as given, the digest in the
  // header) whose content follows in pieces; once its stream is finished the
  // section counts as WriteSection's would, a manifest section setting the
  // footer's manifest hash.
  Result<SectionStreamWriter> BeginMeasuredSection(SectionType type, SectionFlags flags, int64_t length,
                                                   const Sha256Digest& digest);

  // Writes the footer. Fails without writing anything while no manifest
  // section has been written; a failed Close leaves the writer open. Once
  // footer bytes have gone out, the content hash is fixed: a retried Close
  // repeats the same footer, and sections written after it are not covered.
  Status Close();

  // Bytes the sink accepted before the footer; the footer is never counted.
  int64_t BytesWritten() const { return bytesWritten_; }

  // From here on the content hash is taken on a thread of its own, with at
  // most budget bytes waiting for it, so that writing and hashing overlap.
  void HashContentBehind(std::size_t budget);

  // Replaces the clock that stamps the footer's completion time.
  void SetTimeSource(TimeSource timeSource) { timeSource_ = std::move(timeSource); }

 private:
  friend class SectionStreamWriter;
  friend Result<std::unique_ptr<ContainerWriter>> NewWriter(ByteSink& sink, const ContainerHeader& header);

  explicit ContainerWriter(ByteSink& sink) : sink_(sink) {}

  Status writeContainerHeader(const ContainerHeader& header);
  Status writeSectionHeader(SectionType type, SectionFlags flags, int64_t length, const Sha256Digest& digest);
  Status writeAndDigest(std::string_view bytes);
  // Counts the first count bytes of what was handed to the sink.
  void account(std::string_view accepted);
  void account(std::string&& accepted);
  void completeSection(SectionType type);

  ByteSink& sink_;
  Sha256 contentDigest_;
  // Takes over from contentDigest_ once HashContentBehind is asked.
  std::unique_ptr<Sha256Behind> contentBehind_;
  int64_t bytesWritten_ = 0;
  int64_t sectionCount_ = 0;
  std::string manifestHash_;
  std::bitset<256> writtenSectionTypes_;
  bool isClosed_ = false;
  TimeSource timeSource_ = [] { return Instant::NowUtc(); };
  // Set once Close has taken the content hash: the digest cannot be read
  // twice, and a Close retried after a failed footer write needs it again.
  std::optional<std::string> contentHash_;
};

// Writes the header block to the sink and returns the writer, or the error of
// that first write.
Result<std::unique_ptr<ContainerWriter>> NewWriter(ByteSink& sink, const ContainerHeader& header);

}  // namespace brakmor::container
