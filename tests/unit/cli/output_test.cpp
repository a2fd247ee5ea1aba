#include "cli/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

namespace brakmor::cli {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = kKiB * 1024;
constexpr int64_t kGiB = kMiB * 1024;
constexpr int64_t kTiB = kGiB * 1024;
constexpr int64_t kPiB = kTiB * 1024;
constexpr int64_t kEiB = kPiB * 1024;

TEST(FormatBytes, Table) {
  const struct {
    int64_t count;
    std::string_view text;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25 exactly: tie to the even digit
      {1536, "1.5 KiB"},
      {1792, "1.8 KiB"},  // 1.75 exactly: tie to the even digit
      {1048575, "1024.0 KiB"},
      {kMiB, "1.0 MiB"},
      {kPiB, "1.0 PiB"},
      {kEiB, "1.0 EiB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
      // Beyond the rows above.
      {-1024, "-1024 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
      {1, "1 B"},
      {1025, "1.0 KiB"},
      {1126, "1.1 KiB"},
      {2304, "2.2 KiB"},  // 2.25
      {2816, "2.8 KiB"},  // 2.75
      {10 * kMiB + kMiB / 4, "10.2 MiB"},
      {kMiB - 1 + kMiB, "2.0 MiB"},
      {kGiB, "1.0 GiB"},
      {3 * kGiB + kGiB / 2, "3.5 GiB"},
      {kTiB, "1.0 TiB"},
      {kTiB * 1023, "1023.0 TiB"},
      {kPiB - 1, "1024.0 TiB"},
      {kEiB - 1, "1.0 EiB"},  // converts to exactly 2^60 as a double
      {kEiB - kTiB, "1024.0 PiB"},
      {kEiB * 4, "4.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.count), c.text) << c.count;
}

TEST(FormatBoolean, GermanWords) {
  EXPECT_EQ(formatBoolean(true), "ja");
  EXPECT_EQ(formatBoolean(false), "nein");
}

TEST(FormatDecimal, RoundsLikePrintf) {
  EXPECT_EQ(formatDecimal(0.0, 1), "0.0");
  EXPECT_EQ(formatDecimal(85.25, 1), "85.2");
  EXPECT_EQ(formatDecimal(0.125, 2), "0.12");
  EXPECT_EQ(formatDecimal(12.345678, 2), "12.35");
  EXPECT_EQ(formatDecimal(-1.5, 0), "-2");
  const std::string huge = formatDecimal(1e300, 1);
  EXPECT_EQ(huge.size(), 303u);
  EXPECT_EQ(huge.substr(0, 2), "10");
  EXPECT_EQ(huge.substr(huge.size() - 2), ".0");
}

TEST(FileDescriptorWriter, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Far more than a pipe holds, so the writer must wait for the reader and
  // continue after partial writes.
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  {
    FileDescriptorWriter writer(fds[1]);
    writer.Write(payload);
    writer.Write("");
    writer.Write("ende\n");
    EXPECT_TRUE(writer.Err());
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), payload.size() + 5);
  EXPECT_TRUE(received == payload + "ende\n");
}

TEST(FileDescriptorWriter, RemembersTheFirstFailure) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileDescriptorWriter writer(fd);
  writer.Write("x");  // EBADF: not open for writing
  ::close(fd);
  writer.Write("y");
  const Status status = writer.Err();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Errno(), EBADF);
}

TEST(StringWriter, CollectsInOrder) {
  StringWriter writer;
  writer.Write("a");
  writer.Write("");
  writer.Write("bc\n");
  EXPECT_EQ(writer.Contents(), "abc\n");
  EXPECT_TRUE(writer.Err());
}

TEST(ColumnAligner, PadsEveryColumnButTheLastToItsWidestCellInCodePoints) {
  ColumnAligner table;
  table.Write("BACKUP\tQUELLE\tSCHUTZ\n");
  table.Write("abcdef\tBüro\t-\n");
  table.Write(std::string(20, 'x') + "\t\t2025-01-31\n");
  StringWriter out;
  ASSERT_TRUE(table.Flush(out));
  // Identifiers of 6 and 20 characters: the second column starts at 22 on every
  // line; "Büro" counts four, not five; an empty cell is filled like any other.
  EXPECT_EQ(out.Contents(),
            "BACKUP                QUELLE  SCHUTZ\n"
            "abcdef                Büro    -\n" +
                std::string(20, 'x') + "          2025-01-31\n");
  StringWriter again;
  ASSERT_TRUE(table.Flush(again));
  EXPECT_EQ(again.Contents(), "");  // flushed lines are not written twice
}

// A table longer than the pieces it is written in comes out whole and in
// order, aligned over all its lines; a reader that goes away ends it.
TEST(ColumnAligner, ALongTableIsWrittenInPiecesAlignedOverAllItsLines) {
  ColumnAligner table;
  table.Reserve(5001, 2, 16);
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "n" + std::to_string(i);
    table.Write(name + "\t" + std::string(i % 40, 'v') + "\n");
    expected += name + std::string(7 - name.size(), ' ') + std::string(i % 40, 'v') + "\n";
  }
  table.Write("langer-name\tende\n");  // the widest first cell comes last
  std::string widened;
  for (std::size_t start = 0; start < expected.size();) {
    const std::size_t end = expected.find('\n', start);
    std::string line = expected.substr(start, end - start);
    line.insert(line.find_first_not_of("n0123456789"), std::string(13 - 7, ' '));
    widened += line + "\n";
    start = end + 1;
  }
  widened += "langer-name  ende\n";
  ASSERT_GT(widened.size(), std::size_t{2} * 64 * 1024);
  StringWriter out;
  ASSERT_TRUE(table.Flush(out));
  EXPECT_TRUE(out.Contents() == widened);

  for (int i = 0; i < 5000; ++i) table.Write(std::string(30, 'z') + "\tx\n");
  FileDescriptorWriter closed(-1);
  const Status refused = table.Flush(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Errno(), EBADF);
}

}  // namespace
}  // namespace brakmor::cli
