// Where a container's bytes go and where they come from. The container writer
// and reader never own a file: export hands the writer an open file, import
// and inspect hand the reader one, and tests use memory buffers or sinks that
// fail on purpose. Both interfaces are used by one thread at a time.
//
// A sink reports how many leading bytes of each write it accepted, also when
// it fails part-way, so the writer's byte count and content hash stay true to
// what really reached it. A source delivers up to the requested number of
// bytes per read and 0 only at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brakmor::container {

// The result of one sink write: the number of leading bytes accepted and, when
// fewer than all were accepted, the error that stopped the sink.
struct [[nodiscard]] WriteOutcome {
  std::size_t count = 0;
  Status status;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Accepts bytes in order. A count below bytes.size() comes with an error.
  virtual WriteOutcome Write(std::string_view bytes) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to size bytes into buffer; 0 only at the end of the source.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // How many bytes the source still holds, when it knows (a regular file
  // does). Only a hint: the reader takes a section the source really holds in
  // one allocation instead of growing towards it, and still stops at the
  // source's real end.
  virtual std::optional<uint64_t> RemainingBytes() const { return std::nullopt; }
};

// Collects everything in memory.
class StringByteSink : public ByteSink {
 public:
  WriteOutcome Write(std::string_view bytes) override;
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reads a buffer that the caller keeps alive for as long as the source is read.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override;
  std::optional<uint64_t> RemainingBytes() const override { return bytes_.size() - position_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// Adapts anything with `Status Write(std::string_view)` that writes all bytes
// or fails (a repository File, for one). A failed write is reported as no
// byte accepted: such a target cannot say how far it got, and the caller
// discards a container whose write failed.
template <class Target>
class WholeWriteSink : public ByteSink {
 public:
  explicit WholeWriteSink(Target& target) : target_(target) {}
  WriteOutcome Write(std::string_view bytes) override {
    Status status = target_.Write(bytes);
    if (!status) return {0, std::move(status)};
    return {bytes.size(), Ok()};
  }

 private:
  Target& target_;
};

// Adapts anything with `Result<std::size_t> Read(char*, std::size_t)` that
// returns 0 only at its end (a repository File, for one). totalBytes is the
// target's size when known, read from its start.
template <class Target>
class ReadingSource : public ByteSource {
 public:
  explicit ReadingSource(Target& target, std::optional<uint64_t> totalBytes = std::nullopt)
      : target_(target), totalBytes_(totalBytes) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    Result<std::size_t> got = target_.Read(buffer, size);
    if (got) consumed_ += *got;
    return got;
  }
  std::optional<uint64_t> RemainingBytes() const override {
    if (!totalBytes_ || consumed_ > *totalBytes_) return std::nullopt;
    return *totalBytes_ - consumed_;
  }

 private:
  Target& target_;
  std::optional<uint64_t> totalBytes_;
  uint64_t consumed_ = 0;
};

}  // namespace brakmor::container
