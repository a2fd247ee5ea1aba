#include "container/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "json/json.h"

namespace brakmor::container {

namespace {

// Declared lengths are not trusted: buffers grow as bytes arrive, asking the
// source for at most a mebibyte at a time and holding at most about twice
// what was delivered.
constexpr std::size_t kFirstStep = std::size_t{64} * 1024;
constexpr std::size_t kLargestStep = std::size_t{1024} * 1024;

// How reading a wanted number of bytes went.
struct Fill {
  std::size_t count = 0;
  // When fewer than wanted came in: the source's error, or that the buffer
  // could not grow; neither means the source ended.
  std::optional<Error> failure;
  bool outOfMemory = false;
};

// Reads until size bytes are in, the source ends, the source fails or
// cancel (when given) is cancelled, which is looked at before every read of
// the source: at least once a mebibyte.
Fill fill(ByteSource& source, char* buffer, std::size_t size, const Context* cancel) {
  Fill result;
  while (result.count < size) {
    if (cancel != nullptr && cancel->Cancelled()) {
      result.failure = Error(ErrCanceled);
      return result;
    }
    auto got = source.Read(buffer + result.count, size - result.count);
    if (!got) {
      result.failure = got.error();
      return result;
    }
    if (*got == 0) return result;
    if (*got > size - result.count) {
      result.failure = Error::Plain("die quelle lieferte mehr byte als verlangt");
      return result;
    }
    result.count += *got;
  }
  return result;
}

// Makes room for step more bytes at the end of out. Capacity doubles as
// bytes arrive; the growth that would reach the declared end (target)
// allocates exactly that end instead (the string's own growth rule would
// overshoot), so a whole section is held without slack.
void growBy(std::string& out, std::size_t step, uint64_t target) {
  const std::size_t start = out.size();
  if (start + step > out.capacity()) {
    const uint64_t doubled = std::max<uint64_t>(start + step, uint64_t{2} * out.capacity());
    if (doubled >= target) {
      std::string exact;
      exact.reserve(static_cast<std::size_t>(target));
      exact.append(out);
      out.swap(exact);
    } else {
      out.reserve(static_cast<std::size_t>(doubled));
    }
  }
  out.resize(start + step);
}

// Appends length bytes to out, handing each piece to consume as it arrives.
// Returns false, with shortfall telling why, when the source ended or failed
// or memory ran out first.
template <class Consume>
bool readGrowing(ByteSource& source, uint64_t length, std::string& out, Fill& shortfall, const Context* cancel,
                 Consume&& consume) {
  const uint64_t target = out.size() + length;
  try {
    // A source that really holds the declared bytes gets them in one
    // allocation: no growing, no copy of what is already in.
    if (const std::optional<uint64_t> held = source.RemainingBytes(); held && *held >= length && length > 0) {
      out.reserve(static_cast<std::size_t>(target));
    }
    for (uint64_t remaining = length; remaining > 0;) {
      const std::size_t step =
          static_cast<std::size_t>(std::min<uint64_t>(remaining, std::clamp(out.size(), kFirstStep, kLargestStep)));
      const std::size_t start = out.size();
      growBy(out, step, target);
      Fill piece = fill(source, out.data() + start, step, cancel);
      out.resize(start + piece.count);
      consume(std::string_view(out.data() + start, piece.count));
      if (piece.count < step) {
        shortfall = std::move(piece);
        return false;
      }
      remaining -= step;
    }
  } catch (const std::bad_alloc&) {
    // The target is below the string's largest size, so no length error.
    shortfall.outOfMemory = true;
    return false;
  }
  return true;
}

uint64_t bigEndian(const char* bytes, std::size_t width) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Looks at every byte whatever differs, so the time taken does not tell where
// a forged digest first goes wrong.
// A cancellation that stopped a read is reported as itself, never as a
// container that ended early.
bool canceled(const Fill& got) { return got.failure && got.failure->Is(ErrCanceled); }

bool sameBytes(std::string_view a, std::string_view b) {
  unsigned difference = a.size() == b.size() ? 0 : 1;
  const std::size_t length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= x ^ y;
  }
  return difference == 0;
}

std::string_view digestBytes(const Sha256Digest& digest) {
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

Result<std::unique_ptr<Reader>> NewReader(ByteSource& source) {
  std::unique_ptr<Reader> reader(new Reader(source, nullptr));
  if (Status status = reader->readContainerHeader(); !status) return status.error();
  return reader;
}

Result<std::unique_ptr<Reader>> NewReader(ByteSource& source, const Context& ctx) {
  std::unique_ptr<Reader> reader(new Reader(source, &ctx));
  if (Status status = reader->readContainerHeader(); !status) return status.error();
  return reader;
}

void Reader::digest(std::string_view bytes) {
  contentDigest_.Update(bytes);
  bytesRead_ += static_cast<int64_t>(bytes.size());
}

Status Reader::readContainerHeader() {
  std::array<char, HeaderPreambleLength> preamble{};
  Fill got = fill(source_, preamble.data(), 8, cancel_);
  if (canceled(got)) return ErrCanceled;
  if (got.count != 8) return ErrNotAContainer;
  if (std::string_view(preamble.data(), 8) != ContainerMagic) return ErrNotAContainer;
  digest(std::string_view(preamble.data(), 8));

  got = fill(source_, preamble.data() + 8, 2, cancel_);
  if (canceled(got)) return ErrCanceled;
  if (got.count != 2) return ErrTruncatedContainer;
  digest(std::string_view(preamble.data() + 8, 2));
  formatVersion_ = static_cast<uint16_t>(bigEndian(preamble.data() + 8, 2));
  if (!IsVersionReadable(formatVersion_)) return describeVersionMismatch(formatVersion_);

  got = fill(source_, preamble.data() + 10, 4, cancel_);
  if (canceled(got)) return ErrCanceled;
  if (got.count != 4) return ErrTruncatedContainer;
  digest(std::string_view(preamble.data() + 10, 4));
  const uint64_t headerLength = bigEndian(preamble.data() + 10, 4);
  if (headerLength > MaximumHeaderLength) {
    return Error(ErrNotAContainer)
        .Detail(": der header ist mit " + std::to_string(headerLength) + " byte unplausibel groß");
  }

  std::string document;
  Fill shortfall;
  if (!readGrowing(source_, headerLength, document, shortfall, cancel_, [](std::string_view) {})) {
    if (canceled(shortfall)) return ErrCanceled;
    return shortfall.outOfMemory ? Error(ErrOutOfMemory) : Error(ErrTruncatedContainer);
  }
  digest(document);
  // The decoder's own text is left out: to the user the header is simply unreadable.
  if (!json::jsonUnmarshal(document, header_)) return Error(ErrNotAContainer).Detail(": der header ist unlesbar");
  return Ok();
}

Result<std::optional<Section>> Reader::NextSection() {
  return NextSection([](const SectionOutline&) { return Destination::Hold(); });
}

Result<std::optional<Section>> Reader::NextSection(const Router& route) {
  if (failure_) return *failure_;
  if (footer_) return std::optional<Section>();
  std::string content;
  auto outline = readSection(route, content);
  if (!outline) {
    failure_ = outline.error();
    return outline.error();
  }
  if (!outline->has_value()) return std::optional<Section>();
  SectionOutline& read = **outline;
  return std::optional<Section>(Section{read.Type, read.Flags, std::move(content), std::move(read.Digest)});
}

Result<std::optional<SectionOutline>> Reader::SkipSection() {
  if (failure_) return *failure_;
  if (footer_) return std::optional<SectionOutline>();
  std::string unused;
  auto outline = readSection([](const SectionOutline&) { return Destination::Skip(); }, unused);
  if (!outline) failure_ = outline.error();
  return outline;
}

template <class Consume>
Status Reader::passContent(uint64_t length, ByteSink* sink, Consume&& consume) {
  if (!skipBuffer_) skipBuffer_ = std::make_unique<char[]>(kSkipStep);
  for (uint64_t remaining = length; remaining > 0;) {
    const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(remaining, kSkipStep));
    const Fill piece = fill(source_, skipBuffer_.get(), step, cancel_);
    const std::string_view bytes(skipBuffer_.get(), piece.count);
    consume(bytes);
    if (canceled(piece)) return ErrCanceled;
    if (piece.count < step) return ErrTruncatedContainer;
    if (sink != nullptr) {
      if (WriteOutcome passed = sink->Write(bytes); passed.count != bytes.size()) {
        if (!passed.status) return passed.status.error();
        return Error::Plain("die weitergabe des abschnitts brach ab");
      }
    }
    remaining -= step;
  }
  return Ok();
}

Result<std::optional<SectionOutline>> Reader::readSection(const Router& route, std::string& content) {
  std::array<char, SectionHeaderLength> head{};
  Fill got = fill(source_, head.data(), head.size(), cancel_);
  if (canceled(got)) return ErrCanceled;
  // The footer is recognised by its magic at a section boundary, however the
  // read went on behind it.
  if (got.count >= FooterMagic.size() && std::string_view(head.data(), FooterMagic.size()) == FooterMagic) {
    if (Status status = readFooter(head.data(), got.count); !status) return status.error();
    return std::optional<SectionOutline>();
  }
  if (got.count < head.size()) {
    if (got.failure) return got.failure->Prefixed("der container konnte nicht gelesen werden");
    return ErrTruncatedContainer;
  }
  digest(std::string_view(head.data(), head.size()));

  const SectionType type{static_cast<uint8_t>(head[0])};
  const SectionFlags flags{static_cast<uint8_t>(head[1])};
  const uint64_t length = bigEndian(head.data() + 2, 8);
  if (length > MaximumSectionLength) {
    return Error(ErrSectionTooLarge).Detail(": " + std::to_string(length) + " byte");
  }

  const Destination destination = route(SectionOutline{type, flags, length, std::string()});
  const bool hold = destination.kind == Destination::Kind::Hold;
  // A whole section's digest is checked and a manifest's is kept; only the
  // digest of a streamed section that nobody holds is of no use to anyone.
  const bool streamed = flags.Has(SectionFlagStreamed);
  const bool wantDigest = hold || !streamed || type == SectionManifest;
  Sha256 sectionDigest;
  // Each piece enters the digests as it arrives; an error ends the reader,
  // so nothing is gained by holding the content digest back until the check.
  auto consume = [&](std::string_view piece) {
    if (wantDigest) sectionDigest.Update(piece);
    contentDigest_.Update(piece);
  };
  if (hold) {
    Fill shortfall;
    if (!readGrowing(source_, length, content, shortfall, cancel_, consume)) {
      if (canceled(shortfall)) return ErrCanceled;
      if (shortfall.outOfMemory) return Error(ErrSectionTooLarge).Detail(": " + std::to_string(length) + " byte");
      return ErrTruncatedContainer;
    }
  } else if (Status passed = passContent(length, destination.sink, consume); !passed) {
    return passed.error();
  }
  bytesRead_ += static_cast<int64_t>(length);

  std::optional<Sha256Digest> computed;
  if (wantDigest) computed = sectionDigest.Finish();
  if (!streamed) {
    const std::string_view stored(head.data() + 10, 32);
    if (!sameBytes(stored, digestBytes(*computed))) {
      Sha256Digest storedDigest{};
      std::memcpy(storedDigest.data(), stored.data(), storedDigest.size());
      return Error(ErrCorruptSection)
          .Detail(": " + type.String() + " (erwartet " + toHex(storedDigest) + ", tatsächlich " + toHex(*computed) +
                  ")");
    }
  }

  if (!isKnownSectionType(type) && flags.Has(SectionFlagRequired)) {
    return Error(ErrUnknownRequiredSection)
        .Detail(": Abschnittstyp " + std::to_string(type.code) + ". Bitte Brakmor aktualisieren");
  }

  ++sectionsRead_;
  SectionOutline outline{type, flags, length, computed ? toHex(*computed) : std::string()};
  if (type == SectionManifest) manifestDigest_ = outline.Digest;
  return std::optional<SectionOutline>(std::move(outline));
}

Status Reader::readFooter(const char* head, std::size_t headLength) {
  // What came in behind the magic with the section-sized read is used first.
  const std::size_t afterMagic = headLength - FooterMagic.size();
  std::array<char, 4> lengthField{};
  const std::size_t lengthInHand = std::min<std::size_t>(afterMagic, lengthField.size());
  std::memcpy(lengthField.data(), head + FooterMagic.size(), lengthInHand);
  const Fill lengthRead = fill(source_, lengthField.data() + lengthInHand, lengthField.size() - lengthInHand, cancel_);
  if (canceled(lengthRead)) return ErrCanceled;
  if (lengthRead.count != lengthField.size() - lengthInHand) return ErrTruncatedContainer;
  const uint64_t footerLength = bigEndian(lengthField.data(), lengthField.size());
  if (footerLength > MaximumFooterLength) return Error(ErrNoValidFooter).Detail(": der footer ist unplausibel groß");

  const std::size_t documentInHand =
      std::min<std::size_t>(afterMagic - lengthInHand, static_cast<std::size_t>(footerLength));
  std::string document(head + FooterPreambleLength, documentInHand);
  Fill shortfall;
  if (!readGrowing(source_, footerLength - documentInHand, document, shortfall, cancel_, [](std::string_view) {})) {
    if (canceled(shortfall)) return ErrCanceled;
    return shortfall.outOfMemory ? Error(ErrOutOfMemory) : Error(ErrTruncatedContainer);
  }

  ContainerFooter footer;
  if (!json::jsonUnmarshal(document, footer)) return Error(ErrNoValidFooter).Detail(": der footer ist unlesbar");
  if (!footer.Complete) return ErrNoValidFooter;

  // No byte of the footer has entered the digest.
  const std::string contentHash = toHex(contentDigest_.Finish());
  if (!sameBytes(footer.ContentHash, contentHash)) {
    return Error(ErrContainerChecksumMismatch)
        .Detail(" (erwartet " + footer.ContentHash + ", tatsächlich " + contentHash + ")");
  }
  if (footer.SectionCount != sectionsRead_) {
    return Error(ErrContainerChecksumMismatch)
        .Detail(": der footer nennt " + std::to_string(footer.SectionCount) + " abschnitte, gelesen wurden " +
                std::to_string(sectionsRead_));
  }
  if (!sameBytes(footer.ManifestHash, manifestDigest_)) {
    return Error(ErrContainerChecksumMismatch).Detail(": die prüfsumme des manifests stimmt nicht");
  }
  footer_ = std::move(footer);
  return Ok();
}

}  // namespace brakmor::container
