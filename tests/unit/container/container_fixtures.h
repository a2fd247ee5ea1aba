// Byte sinks and sources that misbehave on purpose and a small export-shaped
// container made by the writer, shared by the container tests. Containers
// spelled out byte by byte come from support/container_bytes.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "base/sha256.h"
#include "container/byte_stream.h"
#include "container/format.h"
#include "container/writer.h"
#include "json/json.h"

namespace brakmor::container::testing {

// Accepts a budget of bytes in all; the write that exceeds it takes what
// still fits and fails with "datenträger voll".
class BudgetSink : public ByteSink {
 public:
  explicit BudgetSink(std::size_t budget) : budget_(budget) {}
  WriteOutcome Write(std::string_view bytes) override {
    const std::size_t count = std::min(bytes.size(), budget_ - bytes_.size());
    bytes_.append(bytes.substr(0, count));
    if (count < bytes.size()) return {count, Error::Plain("datenträger voll")};
    return {count, Ok()};
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::size_t budget_;
  std::string bytes_;
};

// Keeps every write separately, to show what went out when.
class RecordingSink : public ByteSink {
 public:
  WriteOutcome Write(std::string_view bytes) override {
    writes_.emplace_back(bytes);
    return {bytes.size(), Ok()};
  }
  const std::vector<std::string>& Writes() const { return writes_; }

 private:
  std::vector<std::string> writes_;
};

// Delivers at most `piece` bytes per read; after `failAfter` bytes every
// read fails with "lesefehler" instead of delivering more.
class PieceSource : public ByteSource {
 public:
  explicit PieceSource(std::string_view bytes, std::size_t piece = 1, std::size_t failAfter = SIZE_MAX)
      : bytes_(bytes), piece_(piece), failAfter_(failAfter) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (position_ >= failAfter_ && position_ < bytes_.size()) return Error::Plain("lesefehler");
    const std::size_t count = std::min({size, piece_, bytes_.size() - position_, failAfter_ - position_});
    if (count > 0) std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  std::size_t Position() const { return position_; }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t failAfter_;
  std::size_t position_ = 0;
};

inline Instant fixedCompletion() { return Instant::FromUnix(1709823600, 0); }  // 2024-03-07T15:00:00Z

inline ContainerHeader sampleHeader() {
  ContainerHeader header;
  header.BackupID = "b-1";
  header.ChainID = "c-1";
  header.SourceID = "s-1";
  header.SourceType = "files";
  header.CreatedAt = Instant::FromUnix(1709822702, 500000000, 3600);  // 2024-03-07T15:45:02.5+01:00
  header.CreatedByVersion = "v1.0.0-rc9";
  header.RepositoryID = "r-1";
  return header;
}

inline constexpr std::string_view kSampleManifest = "{\"backup_id\":\"b-1\",\"version\":1}";
inline constexpr std::string_view kSampleSource = "{\"source_type\":\"files\"}";
inline constexpr std::string_view kSampleChunkData = "alphabeta!";

inline ChunkIndex sampleIndex() {
  ChunkIndex index;
  index.Entries.push_back({sha256Hex("alpha"), 0, 5, 5});
  index.Entries.push_back({sha256Hex("beta!"), 5, 5, 5});
  return index;
}

// A container as export lays it out: manifest, source record and chunk
// index whole, chunk data streamed in two pieces. A failure to build it fails
// the calling test.
inline std::string sampleContainer() {
  StringByteSink sink;
  auto writer = NewWriter(sink, sampleHeader());
  if (!writer) {
    ADD_FAILURE() << writer.error().Message();
    return "";
  }
  (*writer)->SetTimeSource(fixedCompletion);
  const Result<std::string> index = json::jsonMarshalCompact(sampleIndex());
  bool ok = index.has_value();
  ok = ok && (*writer)->WriteSection(SectionManifest, SectionFlagRequired, kSampleManifest).has_value();
  ok = ok && (*writer)->WriteSection(SectionSourceInformation, SectionFlagRequired, kSampleSource).has_value();
  ok = ok && (*writer)->WriteSection(SectionChunkIndex, SectionFlagRequired, *index).has_value();
  auto stream = (*writer)->BeginSectionStream(SectionChunkData, SectionFlagRequired,
                                              static_cast<int64_t>(kSampleChunkData.size()));
  if (!ok || !stream) {
    ADD_FAILURE() << "the sample sections could not be written";
    return "";
  }
  ok = stream->Write(kSampleChunkData.substr(0, 5)).status.has_value() &&
       stream->Write(kSampleChunkData.substr(5)).status.has_value() && stream->Finish().has_value() &&
       (*writer)->Close().has_value();
  if (!ok) ADD_FAILURE() << "the sample chunk data could not be streamed";
  return ok ? sink.Bytes() : "";
}

// Offset of the footer magic in a container whose only "BRKFOOT1" is the footer's.
inline std::size_t footerStart(const std::string& container) { return container.rfind(FooterMagic); }

}  // namespace brakmor::container::testing
