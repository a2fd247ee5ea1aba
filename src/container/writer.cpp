/*
 * Serialises a container onto a byte sink: a header block, then sections made of a fixed-layout
 * header and their content, then a footer document. Whatever precedes the footer passes through
 * account, which feeds the accepted bytes to the running content hash and the byte count, whether
 * they come from writeAndDigest or from a section stream. A section counts, and can meet Close's
 * demand for a manifest, only after completeSection has seen it. Close turns these running values
 * into the footer and sends that to the sink past the accounting.
 */
#include "container/writer.h"

#include <algorithm>

#include "json/json.h"

namespace brakmor::container {

namespace {

// Starts at the highest byte and shifts down: with width 4, 300 becomes 00 00 01 2C. A value wider
// than width loses its upper bytes, so it has to fit.
void appendBigEndian(std::string& out, uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A sink that accepts fewer bytes than offered must say why; one that does
// not still has not taken them, and that is a failure too.
Status shortWriteError(const WriteOutcome& outcome, std::size_t offered) {
  // The sink's own error wins over the count, so its cause is reported even when the write was
  // short as well.
  if (!outcome.status) return outcome.status;
  if (outcome.count < offered) {
    return Error::Plain("nur " + std::to_string(outcome.count) + " von " + std::to_string(offered) +
                        " byte wurden angenommen");
  }
  return Ok();
}

// The part of bytes the sink reports as accepted, never more than it was offered.
std::string_view acceptedPart(std::string_view bytes, const WriteOutcome& outcome) {
  return bytes.substr(0, std::min(outcome.count, bytes.size()));
}

}  // namespace

Result<std::unique_ptr<ContainerWriter>> NewWriter(ByteSink& sink, const ContainerHeader& header) {
  // Plain new, because the constructor is private and std::make_unique is no friend of the class.
  std::unique_ptr<ContainerWriter> writer(new ContainerWriter(sink));
  if (Status status = writer->writeContainerHeader(header); !status) return status.error();
  return writer;
}

// Encoding and the size check come before the first write, so a header that is refused here leaves
// the sink untouched.
Status ContainerWriter::writeContainerHeader(const ContainerHeader& header) {
  auto document = json::jsonMarshalCompact(header);
  if (!document) return document.error().Prefixed("der container-header konnte nicht erzeugt werden");
  if (document->size() > MaximumHeaderLength) {
    return Error::Plain("der container-header ist mit " + std::to_string(document->size()) + " byte zu groß");
  }
  // Six bytes in one string: the version in the first two, the document length in the other four.
  // The loop cuts them apart again with substr.
  std::string lengths;
  appendBigEndian(lengths, ContainerFormatVersion, 2);
  appendBigEndian(lengths, document->size(), 4);
  for (std::string_view part : {ContainerMagic, std::string_view(lengths).substr(0, 2),
                                std::string_view(lengths).substr(2), std::string_view(*document)}) {
    if (Status status = writeAndDigest(part); !status) return status;
  }
  return Ok();
}

// Only one digest is live at a time. Once contentBehind_ exists, contentDigest_ has been moved
// from and must not be fed any more.
void ContainerWriter::account(std::string_view accepted) {
  if (contentBehind_) {
    contentBehind_->Add(accepted);
  } else {
    contentDigest_.Update(accepted);
  }
  bytesWritten_ += static_cast<int64_t>(accepted.size());
}

void ContainerWriter::account(std::string&& accepted) {
  // The size is read before the string may be moved away below.
  bytesWritten_ += static_cast<int64_t>(accepted.size());
  if (contentBehind_) {
    contentBehind_->Add(std::move(accepted));
  } else {
    contentDigest_.Update(accepted);
  }
}

// The running digest is moved in with all it has taken so far, the header block included, so the
// switch may come between any two writes. A second call changes nothing, not even the budget, and
// neither does one after Close has taken the hash.
void ContainerWriter::HashContentBehind(std::size_t budget) {
  if (contentBehind_ || contentHash_) return;
  contentBehind_ = std::make_unique<Sha256Behind>(std::move(contentDigest_), budget);
}

Status ContainerWriter::writeAndDigest(std::string_view bytes) {
  const WriteOutcome outcome = sink_.Write(bytes);
  // Accounted before the outcome is judged: if the sink takes 60 of 100 bytes, those 60 are hashed
  // and counted, and only then does the error go back.
  account(acceptedPart(bytes, outcome));
  if (Status status = shortWriteError(outcome, bytes.size()); !status) {
    return status.error().Prefixed("der container konnte nicht geschrieben werden");
  }
  return Ok();
}

Status ContainerWriter::writeSectionHeader(SectionType type, SectionFlags flags, int64_t length,
                                           const Sha256Digest& digest) {
  // Unsigned, so that a negative length is refused as well.
  if (static_cast<uint64_t>(length) > MaximumSectionLength) {
    return Error(ErrSectionTooLarge).Detail(": " + std::to_string(length) + " byte");
  }
  // Layout: one type byte, one flags byte, eight length bytes, then the digest. It goes out as a
  // single write and is part of the content hash like any content.
  std::string header;
  header.reserve(SectionHeaderLength);
  header.push_back(static_cast<char>(type.code));
  header.push_back(static_cast<char>(flags.bits));
  appendBigEndian(header, static_cast<uint64_t>(length), 8);
  header.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return writeAndDigest(header);
}

// Called only when the whole content is on the sink, so a section that broke off midway is neither
// counted nor accepted as the manifest.
void ContainerWriter::completeSection(SectionType type) {
  ++sectionCount_;
  writtenSectionTypes_.set(type.code);
}

Status ContainerWriter::WriteSection(SectionType type, SectionFlags flags, std::string_view content) {
  if (isClosed_) return ErrContainerClosed;
  // The digest stands in the header, ahead of the content, so the whole content is hashed before
  // the first byte goes out.
  const Sha256Digest digest = sha256(content);
  if (Status status = writeSectionHeader(type, flags, static_cast<int64_t>(content.size()), digest); !status) {
    return status;
  }
  if (Status status = writeAndDigest(content); !status) return status;
  // Set only after the content was written in full; a later manifest section would replace the
  // value.
  if (type == SectionManifest) manifestHash_ = toHex(digest);
  completeSection(type);
  return Ok();
}

Result<SectionStreamWriter> ContainerWriter::BeginSectionStream(SectionType type, SectionFlags flags,
                                                                int64_t declaredLength) {
  if (isClosed_) return ErrContainerClosed;
  if (static_cast<uint64_t>(declaredLength) > MaximumSectionLength) {
    return Error(ErrSectionTooLarge).Detail(": " + std::to_string(declaredLength) + " byte");
  }
  // The header goes out now and cannot be corrected later, so declaredLength is binding: the
  // stream refuses more bytes and its Finish refuses fewer.
  if (Status status = writeSectionHeader(type, flags | SectionFlagStreamed, declaredLength, Sha256Digest{}); !status) {
    return status.error();
  }
  return SectionStreamWriter(*this, type, declaredLength);
}

Result<SectionStreamWriter> ContainerWriter::BeginMeasuredSection(SectionType type, SectionFlags flags, int64_t length,
                                                                  const Sha256Digest& digest) {
  if (isClosed_) return ErrContainerClosed;
  if (Status status = writeSectionHeader(type, flags, length, digest); !status) return status.error();
  // Handing the digest on is what makes the stream a measured one: its writes then feed a section
  // digest, which Finish compares with this value.
  return SectionStreamWriter(*this, type, length, digest);
}

Status ContainerWriter::Close() {
  if (isClosed_) return ErrContainerClosed;
  if (!writtenSectionTypes_.test(SectionManifest.code)) {
    return Error(ErrMissingRequiredSection).Detail(": es fehlt der Abschnitt " + SectionManifest.String());
  }
  ContainerFooter footer;
  footer.ManifestHash = manifestHash_;
  footer.SectionCount = sectionCount_;
  footer.TotalBytes = bytesWritten_;
  footer.CompletedAt = timeSource_().Utc();
  footer.Complete = true;
  if (!contentHash_) {
    // Taking the content hash ends the running digest, so first make sure the
    // footer can be encoded at all; a Close that fails here can be retried.
    footer.ContentHash = std::string(64, '0');
    // Sixty-four zeros are as long as a SHA-256 digest in hex, so the trial encodes a document of
    // the same shape as the real one.
    if (auto trial = json::jsonMarshalCompact(footer); !trial) {
      return trial.error().Prefixed("der container-footer konnte nicht erzeugt werden");
    }
    // Takes whichever digest is live. Storing the result makes a retried Close skip this block.
    contentHash_ = toHex(contentBehind_ ? contentBehind_->Finish() : contentDigest_.Finish());
  }
  footer.ContentHash = *contentHash_;
  auto document = json::jsonMarshalCompact(footer);
  if (!document) return document.error().Prefixed("der container-footer konnte nicht erzeugt werden");

  // Straight to the sink: the footer is in neither the content hash nor the byte count.
  std::string length;
  appendBigEndian(length, document->size(), 4);
  for (std::string_view part : {FooterMagic, std::string_view(length), std::string_view(*document)}) {
    const WriteOutcome outcome = sink_.Write(part);
    if (Status status = shortWriteError(outcome, part.size()); !status) {
      return status.error().Prefixed("der container-footer konnte nicht geschrieben werden");
    }
  }
  // Set only after the last footer part was accepted in full, so any failure above leaves the
  // writer open.
  isClosed_ = true;
  return Ok();
}

WriteOutcome SectionStreamWriter::Write(std::string_view bytes) { return write(bytes, nullptr); }

// The same buffer goes in twice, as a view for the sink and as a string to be moved on, so write
// must be done with the view before it moves the string.
WriteOutcome SectionStreamWriter::WriteOwned(std::string&& bytes) { return write(bytes, &bytes); }

WriteOutcome SectionStreamWriter::write(std::string_view bytes, std::string* owned) {
  if (isFinished_) return {0, Error::Plain("der abschnitt " + sectionType_.String() + " wurde bereits abgeschlossen")};
  // Compared as a remainder so that no sum can overflow.
  if (bytes.size() > static_cast<uint64_t>(declaredLength_ - writtenLength_)) {
    return {0, Error::Plain("der abschnitt " + sectionType_.String() + " würde seine angekündigte länge von " +
                            std::to_string(declaredLength_) + " byte überschreiten")};
  }
  const WriteOutcome outcome = containerWriter_->sink_.Write(bytes);
  const std::string_view accepted = acceptedPart(bytes, outcome);
  // Only a measured section has a digest to compare with at Finish.
  if (declaredDigest_) contentDigest_.Update(accepted);
  // Both sizes are kept as numbers because the error check below still needs them after the buffer
  // may have moved away.
  const std::size_t acceptedCount = accepted.size();
  const std::size_t offered = bytes.size();
  writtenLength_ += static_cast<int64_t>(acceptedCount);
  // Owned bytes move on to the content hash: bytes and accepted are not
  // looked at again.
  if (owned != nullptr) {
    // Cut to what the sink accepted, so that the content hash never covers bytes that were not
    // written.
    owned->resize(acceptedCount);
    containerWriter_->account(std::move(*owned));
  } else {
    containerWriter_->account(accepted);
  }
  if (Status status = shortWriteError(outcome, offered); !status) {
    // A measured section fails in WriteSection's words, as the same bytes
    // written whole would.
    return {acceptedCount, status.error().Prefixed(declaredDigest_ ? "der container konnte nicht geschrieben werden"
                                                                   : "der abschnitt " + sectionType_.String() +
                                                                         " konnte nicht geschrieben werden")};
  }
  return {acceptedCount, Ok()};
}

Status SectionStreamWriter::Finish() {
  if (isFinished_) return Ok();
  // This can only mean too few bytes, since write bars too many. The stream stays open, so the
  // rest can still be written and Finish called again.
  if (writtenLength_ != declaredLength_) {
    return Error::Plain("der abschnitt " + sectionType_.String() + " wurde mit " + std::to_string(writtenLength_) +
                        " von " + std::to_string(declaredLength_) + " angekündigten byte geschrieben");
  }
  if (declaredDigest_) {
    if (contentDigest_.Finish() != *declaredDigest_) {
      return Error::Plain("der abschnitt " + sectionType_.String() +
                          " stimmt nicht mit der angekündigten prüfsumme überein");
    }
    // The declared digest has just been matched against the content, so the footer gets the same
    // manifest hash WriteSection would have set.
    if (sectionType_ == SectionManifest) containerWriter_->manifestHash_ = toHex(*declaredDigest_);
  }
  containerWriter_->completeSection(sectionType_);
  // Last, so that a refused Finish leaves the section open, while a repeated one returns early and
  // cannot count it twice.
  isFinished_ = true;
  return Ok();
}

}  // namespace brakmor::container
