// What every command handler shares for printing: the writers for standard
// output and standard error, the rendering of byte counts and booleans, and
// the program's name and version text.
//
// Handlers never print to the process streams directly; they write to the
// Streams they are given, so tests can capture the output. An OutputWriter
// remembers its first failure instead of returning it from every Write,
// because single result lines are not checked; a caller that must know asks
// Err().
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brakmor::cli {

inline constexpr std::string_view kProgramName = "brakmor-repo";
// Printed by the version request, recorded by create and export.
inline constexpr std::string_view kVersionText = BRAKMOR_VERSION_TEXT;

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  // Writes all of bytes, or records the failure.
  virtual void Write(std::string_view bytes) = 0;
  // The first failure of any Write so far, or no error.
  virtual Status Err() const = 0;
};

// Writes straight to a file descriptor it does not own (no buffering, so
// nothing is lost or reordered when the process ends). Thread-safe.
class FileDescriptorWriter final : public OutputWriter {
 public:
  explicit FileDescriptorWriter(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override;
  Status Err() const override;

 private:
  int fd_;
  mutable std::mutex mutex_;
  std::optional<Error> firstFailure_;
};

// The two standard streams of a command run, and the status line a long
// command shows at the foot of a terminal while it works. Anything written to
// either stream first erases a shown status line, so results, errors and log
// records stand on lines of their own and the terminal ends up showing
// exactly what a redirected run shows. Thread-safe.
class Console {
 public:
  Console(int outFd, int errFd);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  OutputWriter& out() { return out_; }
  OutputWriter& err() { return err_; }
  // Whether a status line may be shown: standard error is a terminal and
  // BRAKMOR_REPO_PROGRESS is not "0".
  bool StatusAllowed() const { return statusAllowed_; }
  // Shows text in place of the status line shown before, cut to the
  // terminal's width so that it never wraps; the line already shown is not
  // drawn again. Nothing where no status line is allowed.
  void ShowStatus(std::string_view text);
  void ClearStatus();

 private:
  class Stream final : public OutputWriter {
   public:
    Stream(Console& console, int fd) : console_(console), fd_(fd) {}
    void Write(std::string_view bytes) override;
    Status Err() const override;

   private:
    friend class Console;
    Console& console_;
    int fd_;
    std::optional<Error> firstFailure_;  // guarded by console_.mutex_
  };
  // Under mutex_.
  void clearLocked();

  mutable std::mutex mutex_;
  Stream out_;
  Stream err_;
  const bool statusAllowed_;
  bool statusShown_ = false;
  std::string shownStatus_;
};

// Collects everything written, for tests. Thread-safe; never fails.
class StringWriter final : public OutputWriter {
 public:
  void Write(std::string_view bytes) override;
  Status Err() const override { return Ok(); }
  std::string Contents() const;

 private:
  mutable std::mutex mutex_;
  std::string contents_;
};

// No error when everything written to out arrived, otherwise its first
// failure in the words a command ends with when its result could not be
// written: a result lost on a full disk is no success.
Status resultWritten(const OutputWriter& out);

// Marks an error whose message is the program's own text laid out over
// several lines (the usage text, the warning before a lock is broken): main()
// prints it as it is. Every other message goes out through displaySafe, since
// messages carry identifiers, paths and texts read from files. Made as
// Error(ErrPreformatted).Detail(text).
inline constexpr Sentinel ErrPreformatted{""};

// The two output streams of a command: results go to out; err carries the
// flag parser's texts and the log records.
struct Streams {
  OutputWriter& out;
  OutputWriter& err;
  // Where a long command may show its progress; null in tests and wherever
  // the streams are no console.
  Console* console = nullptr;
};

// The last line of a simulation (prune, forget without --apply).
inline constexpr std::string_view kApplyHint = "Zum tatsächlichen Ausführen: --apply ergänzen.\n";

// "%d B" below 1024, otherwise "%.1f <unit>" in the largest binary unit
// (KiB .. EiB) that keeps the number below 1024.
std::string formatBytes(int64_t count);

// Aligns tab-separated cells into columns, as tables are printed: each cell
// before a line's last tab is filled with blanks to the width of its column's
// widest cell (in code points) plus two; the last cell stays as it is. Lines
// are kept until Flush, which writes them all.
class ColumnAligner {
 public:
  // Room for lines more of about this shape, so a long table is not copied
  // as it grows.
  void Reserve(std::size_t lines, std::size_t cellsPerLine, std::size_t bytesPerLine);
  // One line of cells separated by tabs, ending with a line feed.
  void Write(std::string_view line);
  // Writes the aligned lines to out; resultWritten(out) is the result.
  Status Flush(OutputWriter& out);

 private:
  // Every cell's text back to back in text_; a cell ends where the next
  // begins. Widths are counted once, as the cell comes.
  struct Cell {
    std::size_t end = 0;
    std::size_t width = 0;
  };
  std::string text_;
  std::vector<Cell> cells_;
  std::vector<std::size_t> lineEnds_;  // one past each line's last cell
};

// "ja" or "nein".
std::string formatBoolean(bool value);

// "%.<digits>f" of value, rounded as the C library does (ties to even on the
// exact binary value).
std::string formatDecimal(double value, int digits);

}  // namespace brakmor::cli
