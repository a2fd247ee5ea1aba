#include "io/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "io/path.h"
#include "io/write_all.h"

namespace brakmor::io {
namespace {

// A file is read into a buffer of its reported size; one that grew meanwhile
// grows the buffer by a quarter (at least this much) at a time, and spare
// room left at the end is given back.
constexpr std::size_t kReadStep = std::size_t{64} * 1024;
// One getdents64 call fills this much; a fan-out folder fits in one.
constexpr std::size_t kListingBufferSize = std::size_t{32} * 1024;
// Files from this size on are mapped by ReadFileBytes rather than copied.
constexpr std::size_t kMapFrom = std::size_t{4} << 20;

// A read of an input that waits for a writer looks at the cancellation this
// often (milliseconds): well within the second a cancellation may take.
constexpr int kInputWaitStep = 100;

// Name draws before a temporary file gives up; only reached when the directory
// is flooded with clashing names.
constexpr int kTemporaryAttempts = 10000;

Error systemError(int errnoValue, std::string_view op, std::string_view path) {
  std::string context;
  context.reserve(op.size() + 1 + path.size());
  context.append(op).append(" ").append(path);
  return Error::FromErrno(errnoValue).Prefixed(context);
}

// A NUL byte would end the name early at the system call, which would then
// act on another file than the one named.
std::optional<Error> nulInPath(std::string_view op, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return systemError(EINVAL, op, path);
}

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A call interrupted by a signal did nothing and is made again: the
// interruption handlers do not restart calls, so that a wait for input can
// look at the cancellation instead (see PosixFile::Read).
template <class Call, class... Arguments>
int retried(Call call, Arguments... arguments) {
  int rc;
  do {
    rc = call(arguments...);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileInfo::Type typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileInfo::Type::Regular;
  if (S_ISDIR(mode)) return FileInfo::Type::Directory;
  if (S_ISLNK(mode)) return FileInfo::Type::Symlink;
  if (S_ISFIFO(mode)) return FileInfo::Type::Fifo;
  return FileInfo::Type::Other;
}

// The type a listing reports for an entry; none when the file system leaves
// it open.
std::optional<FileInfo::Type> listedType(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileInfo::Type::Regular;
    case DT_DIR:
      return FileInfo::Type::Directory;
    case DT_LNK:
      return FileInfo::Type::Symlink;
    case DT_FIFO:
      return FileInfo::Type::Fifo;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return FileInfo::Type::Other;
  }
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.type = typeOfMode(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

int64_t nanosecondsOf(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<int64_t>(time.tv_nsec);
}

// How close two changes may lie and still carry the same times. The kernel
// stamps files from its coarse clock, one tick behind at most; twice its
// resolution and no less than 100 ms leaves room for a tick taken late. Times
// without any fraction come from a file system that keeps whole seconds
// (ext3, ext4 with small inodes): a second then.
std::chrono::nanoseconds timeGranularity(const struct stat& st) {
  using std::chrono::nanoseconds;
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) return std::chrono::seconds(1);
  nanoseconds granularity = std::chrono::milliseconds(100);
  struct timespec resolution;
  if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0) {
    granularity = std::max(granularity, 2 * nanoseconds(nanosecondsOf(resolution)));
  }
  return granularity;
}

uint32_t randomNumber() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

class PosixFile final : public File {
 public:
  PosixFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // An input whose reads give up once cancel is cancelled; waits says that
  // a read may wait for a writer (a pipe, a FIFO, a terminal, a socket).
  PosixFile(UniqueFd fd, std::string path, const Context& cancel, bool waits)
      : fd_(std::move(fd)), path_(std::move(path)), cancel_(&cancel), waits_(waits) {}

  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (!fd_.valid()) return systemError(EBADF, "read", path_);
    for (;;) {
      if (cancel_ != nullptr) {
        if (cancel_->Cancelled()) return Error(ErrCanceled);
        // Waiting in steps: the signal may have interrupted another thread
        // than this one, so EINTR alone cannot be relied on.
        if (waits_ && !readable()) continue;
      }
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      // Interrupted: the loop looks at the cancellation before reading on.
      if (errno == EINTR || (waits_ && errno == EAGAIN)) continue;
      return systemError(errno, "read", path_);
    }
  }

  Result<std::size_t> ReadAt(char* buffer, std::size_t size, uint64_t offset) override {
    if (!fd_.valid()) return systemError(EBADF, "read", path_);
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return systemError(EINVAL, "read", path_);
    if (cancel_ != nullptr && cancel_->Cancelled()) return Error(ErrCanceled);
    ssize_t n;
    do {
      n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return systemError(errno, "read", path_);
    return static_cast<std::size_t>(n);
  }

  Status Write(std::string_view bytes) override {
    if (!fd_.valid()) return systemError(EBADF, "write", path_);
    if (const int failed = writeAll(fd_.get(), bytes); failed != 0) return systemError(failed, "write", path_);
    return Ok();
  }

  Status Sync() override {
    if (!fd_.valid()) return systemError(EBADF, "sync", path_);
    int rc;
    do {
      rc = ::fsync(fd_.get());
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return systemError(errno, "sync", path_);
    return Ok();
  }

  Status SyncVolume() override {
    if (!fd_.valid()) return systemError(EBADF, "syncfs", path_);
    int rc;
    do {
      rc = ::syncfs(fd_.get());
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return systemError(errno, "syncfs", path_);
    return Ok();
  }

  void StartWriteBack(uint64_t offset, uint64_t length) override {
    if (!fd_.valid()) return;
    const auto limit = static_cast<uint64_t>(std::numeric_limits<off64_t>::max());
    if (offset > limit || length > limit) return;
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  Status Chmod(uint32_t mode) override {
    if (!fd_.valid()) return systemError(EBADF, "chmod", path_);
    int rc;
    do {
      rc = ::fchmod(fd_.get(), static_cast<mode_t>(mode));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return systemError(errno, "chmod", path_);
    return Ok();
  }

  Result<FileInfo> Stat() override {
    if (!fd_.valid()) return systemError(EBADF, "stat", path_);
    struct stat st;
    if (retried(::fstat, fd_.get(), &st) < 0) return systemError(errno, "stat", path_);
    return infoOf(st);
  }

  Status Close() override {
    if (!fd_.valid()) return Ok();
    // Linux releases the descriptor even when close fails, so it is never
    // retried; EINTR means the close happened and is not a failure.
    if (::close(fd_.release()) < 0 && errno != EINTR) return systemError(errno, "close", path_);
    return Ok();
  }

  const std::string& Path() const override { return path_; }

  bool IsTerminal() const override { return fd_.valid() && ::isatty(fd_.get()) == 1; }

  Result<bool> TryLock() override {
    if (!fd_.valid()) return systemError(EBADF, "flock", path_);
    if (retried(::flock, fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return systemError(errno, "flock", path_);
  }

 private:
  // Whether a read would find bytes (or the end) now; false after a wait
  // of kInputWaitStep without either, or when the wait was interrupted.
  bool readable() const {
    struct pollfd wanted {};
    wanted.fd = fd_.get();
    wanted.events = POLLIN;
    return ::poll(&wanted, 1, kInputWaitStep) > 0;
  }

  UniqueFd fd_;
  std::string path_;
  const Context* cancel_ = nullptr;
  bool waits_ = false;
};

Error notRegularFile(std::string_view path) {
  std::string context("open ");
  context.append(path);
  return Error::FromErrno(kErrNotRegularFile, "keine reguläre datei").Prefixed(context);
}

// Opens path for reading only when it is a regular file, links followed. The
// type is checked first, so a device is never opened (opening some acts, a
// tape rewinds); the open does not wait, so a FIFO swapped in meanwhile cannot
// block; and the descriptor is checked again, which catches that swap. st
// ends up describing the opened file. Failures of the first check read as
// the open's own, which is what they stand for.
std::optional<Error> openRegular(const std::string& path, UniqueFd& fd, struct stat& st) {
  if (auto bad = nulInPath("open", path)) return bad;
  if (retried(::stat, path.c_str(), &st) < 0) return systemError(errno, "open", path);
  if (!S_ISREG(st.st_mode)) return notRegularFile(path);
  fd = UniqueFd(openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return systemError(errno, "open", path);
  if (retried(::fstat, fd.get(), &st) < 0) return systemError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) {
    fd.reset();
    return notRegularFile(path);
  }
  return std::nullopt;
}

// A regular file opened only to read or change its attributes: never a link
// (ELOOP), nor a device or FIFO, whose opening could block or act on it.
Result<UniqueFd> openForAttributes(const std::string& path, std::string_view op) {
  if (auto bad = nulInPath(op, path)) return *bad;
  struct stat st;
  if (retried(::lstat, path.c_str(), &st) < 0) return systemError(errno, op, path);
  if (S_ISLNK(st.st_mode)) return systemError(ELOOP, op, path);
  if (!S_ISREG(st.st_mode)) return notRegularFile(path);
  UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) return systemError(errno, op, path);
  if (retried(::fstat, fd.get(), &st) < 0) return systemError(errno, op, path);
  if (!S_ISREG(st.st_mode)) return notRegularFile(path);
  return fd;
}

// Reads fd to its end into a buffer of the size st reported, plus one byte
// that shows the end without growing.
Result<std::string> readToEnd(const UniqueFd& fd, const struct stat& st, const std::string& path) {
  const auto hint = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  std::string data(hint + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(used + std::max(kReadStep, used / 4));
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno, "read", path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  if (data.capacity() - used > kReadStep) data.shrink_to_fit();
  return data;
}

class HeldBytes final : public FileBytes {
 public:
  explicit HeldBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string_view bytes() const override { return bytes_; }
  void letGo(std::size_t, std::size_t) const override {}

 private:
  std::string bytes_;
};

// Mapped pages that the system cannot fill -- the file was cut short behind
// the mapping, or the disk failed to read them -- raise SIGBUS at the access,
// which would end the process. Each mapping is registered here, and the
// handler puts a page of zeros in place of the failed one and marks its
// mapping, then lets the access go on: the reader sees zeros, keeps all its
// state whole (nothing jumps out of it, so it may allocate and run on any
// thread), and its caller asks intact() afterwards, which turns the fault
// into the read error it stands for. A fault in memory that is not a
// registered mapping goes where it went before.
namespace bus_guard {

struct Slot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0};  // 0 while the slot describes nothing
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};

static_assert(std::atomic<uintptr_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// More mappings than files any command reads at once; a file that finds no
// slot is read into memory instead.
constexpr std::size_t kSlots = 256;
Slot gSlots[kSlots];
uintptr_t gPageSize = 4096;
struct sigaction gPrevious {};

void onBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Only a fault raised by an access (not a SIGBUS sent by someone) has an
  // address to repair.
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& slot : gSlots) {
      const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address >= slot.end.load(std::memory_order_acquire)) continue;
      const uintptr_t page = address & ~(gPageSize - 1);
      // The raw system call: the library's mmap may be wrapped by tools
      // that are not made for signal handlers.
      const auto placed =
          ::syscall(SYS_mmap, page, gPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (placed == static_cast<long>(page)) {
        slot.faulted.store(true, std::memory_order_release);
        errno = savedErrno;
        return;
      }
      break;
    }
  }
  // Not ours: what would have happened without this handler.
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(signal, info, context);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN && gPrevious.sa_handler != nullptr) {
    gPrevious.sa_handler(signal);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  // A fault comes back at once when the access is made again and now ends
  // the process; a sent signal is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(SIGBUS);
}

void install() {
  static const bool installed = [] {
    gPageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    return ::sigaction(SIGBUS, &action, &gPrevious) == 0;
  }();
  (void)installed;
}

// A free slot for [begin, begin + size), or null.
Slot* enter(const char* begin, std::size_t size) {
  install();
  for (Slot& slot : gSlots) {
    if (slot.used.exchange(true, std::memory_order_acq_rel)) continue;
    slot.faulted.store(false, std::memory_order_relaxed);
    slot.end.store(reinterpret_cast<uintptr_t>(begin) + size, std::memory_order_release);
    slot.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
    return &slot;
  }
  return nullptr;
}

void leave(Slot& slot) {
  slot.begin.store(0, std::memory_order_release);
  slot.end.store(0, std::memory_order_release);
  slot.used.store(false, std::memory_order_release);
}

}  // namespace bus_guard

class MappedBytes final : public FileBytes {
 public:
  MappedBytes(const char* data, std::size_t size, bus_guard::Slot& guard, std::string path)
      : data_(data), size_(size), guard_(guard), path_(std::move(path)) {}
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes() override {
    bus_guard::leave(guard_);
    ::munmap(const_cast<char*>(data_), size_);
  }

  std::string_view bytes() const override { return {data_, size_}; }

  // Whole pages inside the range only: the pages at its ends may still be
  // in use. The mapping is private and read-only, so dropped pages come back
  // from the file unchanged.
  void letGo(std::size_t begin, std::size_t end) const override {
    static const auto kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    end = std::min(end, size_);
    const std::size_t first = (begin + kPage - 1) / kPage * kPage;
    const std::size_t last = end / kPage * kPage;
    if (first >= last) return;
    ::madvise(const_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
  }

  Status intact() const override {
    if (!guard_.faulted.load(std::memory_order_acquire)) return Ok();
    return systemError(EIO, "read", path_);
  }

 private:
  const char* data_;
  std::size_t size_;
  bus_guard::Slot& guard_;
  std::string path_;
};

// Whether a failed renameat2 means the file system (or kernel) cannot rename
// without replacing, rather than that this rename is wrong.
bool noReplaceUnsupported(int errnoValue) {
  return errnoValue == EINVAL || errnoValue == ENOSYS || errnoValue == EOPNOTSUPP;
}

// Creates path exclusively and gives it exactly mode: the umask may have
// taken bits away at creation, so they are set again on the descriptor,
// unless the caller knows a umask that kept them all.
Result<std::unique_ptr<File>> createExclusively(const std::string& path, int accessFlags, uint32_t mode,
                                                std::string_view errorPath, std::optional<uint32_t> umask = {}) {
  UniqueFd fd(openRetrying(path.c_str(), accessFlags | O_CREAT | O_EXCL, static_cast<mode_t>(mode)));
  if (!fd.valid()) return systemError(errno, "create", errorPath);
  const bool bitsKept = umask && (mode & *umask) == 0;
  if (!bitsKept && retried(::fchmod, fd.get(), static_cast<mode_t>(mode)) < 0) {
    const int cause = errno;
    fd.reset();
    // The file is ours alone; leaving it would block the next creation.
    retried(::unlink, path.c_str());
    return systemError(cause, "chmod", errorPath);
  }
  return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), path));
}

// The "Umask:" line of /proc/self/status, the one place that tells the
// umask without setting it (Linux 4.7 on).
std::optional<uint32_t> umaskFromProc() {
  UniqueFd fd(openRetrying("/proc/self/status", O_RDONLY));
  if (!fd.valid()) return std::nullopt;
  std::array<char, 4096> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = retried(::read, fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  const std::string_view text(buffer.data(), filled);
  constexpr std::string_view kKey = "\nUmask:\t";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  uint32_t mask = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + kKey.size(); i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i, ++digits) {
    mask = mask * 8 + static_cast<uint32_t>(text[i] - '0');
  }
  if (digits == 0 || digits > 4 || at + kKey.size() + digits >= text.size() ||
      text[at + kKey.size() + digits] != '\n') {
    return std::nullopt;
  }
  return mask;
}

// A descriptor of its own for one of the standard streams; a stream that
// is closed fails with EBADF.
Result<UniqueFd> duplicated(int stream, const std::string& name, std::string_view op) {
  UniqueFd fd(::fcntl(stream, F_DUPFD_CLOEXEC, 3));
  if (!fd.valid()) return systemError(errno, op, name);
  return fd;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenForReading(const std::string& path) override {
    if (auto bad = nulInPath("open", path)) return *bad;
    UniqueFd fd(openRetrying(path.c_str(), O_RDONLY));
    if (!fd.valid()) return systemError(errno, "open", path);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), path));
  }

  Result<std::unique_ptr<File>> OpenInput(const std::string& path, const Context& cancel) override {
    if (auto bad = nulInPath("open", path)) return *bad;
    // Without O_NONBLOCK the open of a FIFO would wait for a writer where
    // nothing can look at the cancellation; the reads wait instead.
    UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return systemError(errno, "open", path);
    struct stat st;
    if (retried(::fstat, fd.get(), &st) < 0) return systemError(errno, "stat", path);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return systemError(errno, "open", path);
    const bool waits = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISBLK(st.st_mode);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), path, cancel, waits));
  }

  Result<std::unique_ptr<File>> OpenStandardInput(const Context& cancel) override {
    const std::string name(kStandardInputName);
    Result<UniqueFd> fd = duplicated(STDIN_FILENO, name, "open");
    if (!fd) return fd.error();
    struct stat st;
    if (retried(::fstat, fd->get(), &st) < 0) return systemError(errno, "stat", name);
    // The descriptor's flags are shared with whoever else holds standard
    // input, so they stay as they are: a blocking read only follows a poll
    // that found bytes or the end, and a non-blocking one that finds none
    // waits again.
    const bool waits = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISBLK(st.st_mode);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(*fd), name, cancel, waits));
  }

  Result<std::unique_ptr<File>> OpenStandardOutput() override {
    const std::string name(kStandardOutputName);
    Result<UniqueFd> fd = duplicated(STDOUT_FILENO, name, "open");
    if (!fd) return fd.error();
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(*fd), name));
  }

  Result<std::unique_ptr<File>> OpenRegularForReading(const std::string& path) override {
    UniqueFd fd;
    struct stat st;
    if (auto failed = openRegular(path, fd, st)) return *failed;
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), path));
  }

  Result<std::unique_ptr<File>> OpenListedRegular(const std::string& path) override {
    if (auto bad = nulInPath("open", path)) return *bad;
    UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    // Only what is no regular file refuses an open so: a socket, a device
    // without its driver. It is refused as the type check refuses it.
    if (!fd.valid()) return errno == ENXIO ? notRegularFile(path) : systemError(errno, "open", path);
    struct stat st;
    if (retried(::fstat, fd.get(), &st) < 0) return systemError(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return notRegularFile(path);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), path));
  }

  Result<std::unique_ptr<File>> OpenLockFile(const std::string& path, uint32_t mode) override {
    if (auto bad = nulInPath("open", path)) return *bad;
    UniqueFd fd(
        openRetrying(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode)));
    if (!fd.valid()) return systemError(errno, "open", path);
    struct stat st;
    if (retried(::fstat, fd.get(), &st) < 0) return systemError(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return systemError(kErrNotRegularFile, "open", path);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), path));
  }

  Result<std::unique_ptr<File>> OpenDirectory(const std::string& path) override {
    if (auto bad = nulInPath("open", path)) return *bad;
    UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return systemError(errno, "open", path);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), path));
  }

  Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, uint32_t mode) override {
    if (auto bad = nulInPath("create", path)) return *bad;
    return createExclusively(path, O_WRONLY, mode, path);
  }

  Result<std::unique_ptr<File>> CreateTemporary(const std::string& directory, std::string_view prefix) override {
    return createTemporary(directory, prefix, std::nullopt);
  }

  std::optional<uint32_t> CurrentUmask() override { return umaskFromProc(); }

  Result<std::unique_ptr<File>> CreateTemporaryUnderUmask(const std::string& directory, std::string_view prefix,
                                                          uint32_t umask) override {
    return createTemporary(directory, prefix, umask);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (auto bad = nulInPath("rename", from + " " + to)) return *bad;
    if (retried(::rename, from.c_str(), to.c_str()) < 0) return systemError(errno, "rename", from + " " + to);
    return Ok();
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    const std::string names = from + " " + to;
    if (auto bad = nulInPath("rename", names)) return *bad;
    if (retried(::renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
    if (!noReplaceUnsupported(errno)) return systemError(errno, "rename", names);
    // A hard link never replaces either; it only leaves the old name behind.
    if (retried(::link, from.c_str(), to.c_str()) < 0) return systemError(errno, "link", names);
    if (retried(::unlink, from.c_str()) < 0) {
      const int cause = errno;
      // The new name is ours since the link; taking it away again keeps the
      // promise that a failed move changes nothing at to.
      retried(::unlink, to.c_str());
      return systemError(cause, "remove", from);
    }
    return Ok();
  }

  Status Remove(const std::string& path) override {
    if (auto bad = nulInPath("remove", path)) return *bad;
    if (retried(::unlink, path.c_str()) < 0) return systemError(errno, "remove", path);
    return Ok();
  }

  Result<bool> IsImmutable(const std::string& path) override {
    Result<UniqueFd> fd = openForAttributes(path, "getflags");
    if (!fd) return fd.error();
    int flags = 0;
    if (retried(::ioctl, fd->get(), FS_IOC_GETFLAGS, &flags) < 0) return systemError(errno, "getflags", path);
    return (flags & FS_IMMUTABLE_FL) != 0;
  }

  Status SetImmutable(const std::string& path, bool immutable) override {
    Result<UniqueFd> fd = openForAttributes(path, "setflags");
    if (!fd) return fd.error();
    int flags = 0;
    if (retried(::ioctl, fd->get(), FS_IOC_GETFLAGS, &flags) < 0) return systemError(errno, "setflags", path);
    const int wanted = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (wanted == flags) return Ok();
    if (retried(::ioctl, fd->get(), FS_IOC_SETFLAGS, &wanted) < 0) return systemError(errno, "setflags", path);
    return Ok();
  }

  Status RemoveDirectory(const std::string& path) override {
    if (auto bad = nulInPath("rmdir", path)) return *bad;
    if (::rmdir(path.c_str()) < 0) return systemError(errno, "rmdir", path);
    return Ok();
  }

  Status MakeDirectory(const std::string& path, uint32_t mode) override { return makeDirectory(path, mode, {}); }

  Status MakeDirectoryUnderUmask(const std::string& path, uint32_t mode, uint32_t umask) override {
    return makeDirectory(path, mode, umask);
  }

  Result<FileInfo> Stat(const std::string& path) override {
    if (auto bad = nulInPath("stat", path)) return *bad;
    struct stat st;
    if (retried(::stat, path.c_str(), &st) < 0) return systemError(errno, "stat", path);
    return infoOf(st);
  }

  Result<FileInfo> StatNoFollow(const std::string& path) override {
    if (auto bad = nulInPath("stat", path)) return *bad;
    struct stat st;
    if (retried(::lstat, path.c_str(), &st) < 0) return systemError(errno, "stat", path);
    return infoOf(st);
  }

  Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path) override {
    return listDirectory(path, nullptr, false);
  }

  Result<std::vector<DirectoryEntry>> ListDirectoryWithSizes(
      const std::string& path, const std::function<bool(std::string_view)>& wanted) override {
    return listDirectory(path, &wanted, false);
  }

  Result<std::vector<DirectoryEntry>> ListDirectoryForLookups(const std::string& path) override {
    return listDirectory(path, nullptr, true);
  }

  Result<std::string> ReadFile(const std::string& path) override {
    UniqueFd fd;
    struct stat st;
    if (auto failed = openRegular(path, fd, st)) return *failed;
    return readToEnd(fd, st, path);
  }

  Result<std::unique_ptr<FileBytes>> ReadFileBytes(const std::string& path) override {
    UniqueFd fd;
    struct stat st;
    if (auto failed = openRegular(path, fd, st)) return *failed;
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    if (size >= kMapFrom) {
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      // A file system that cannot map is read as ReadFile reads, and so is
      // a file that no guard slot is left for.
      if (mapped != MAP_FAILED) {
        if (bus_guard::Slot* guard = bus_guard::enter(static_cast<const char*>(mapped), size)) {
          ::posix_madvise(mapped, size, POSIX_MADV_SEQUENTIAL);
          return std::unique_ptr<FileBytes>(
              std::make_unique<MappedBytes>(static_cast<const char*>(mapped), size, *guard, path));
        }
        ::munmap(mapped, size);
      }
    }
    Result<std::string> read = readToEnd(fd, st, path);
    if (!read) return read.error();
    return std::unique_ptr<FileBytes>(std::make_unique<HeldBytes>(std::move(*read)));
  }

  // The platform's volume statistics: the only call here whose meaning differs
  // between systems. f_bavail is what an unprivileged caller may still use.
  Result<Capacity> CapacityOf(const std::string& path) override {
    if (auto bad = nulInPath("statvfs", path)) return *bad;
    struct statvfs vfs;
    int rc;
    do {
      rc = ::statvfs(path.c_str(), &vfs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return systemError(errno, "statvfs", path);
    Capacity capacity;
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    // A file system reporting absurd figures saturates instead of wrapping.
    if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_blocks), unit, &capacity.totalBytes)) {
      capacity.totalBytes = UINT64_MAX;
    }
    if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail), unit, &capacity.availableBytes)) {
      capacity.availableBytes = UINT64_MAX;
    }
    return capacity;
  }

  // syncfs reaches the disk only on file systems that keep their data on a
  // local device (or in memory); a FUSE file system is flushed by its client
  // only file by file. Listed by the type statfs reports; anything else counts
  // as not durable, which costs time and never data.
  bool VolumeFlushIsDurable(const std::string& path) override {
    if (nulInPath("statfs", path)) return false;
    struct statfs fs;
    int rc;
    do {
      rc = ::statfs(path.c_str(), &fs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return false;
    constexpr auto kZfsMagic = 0x2FC12FC1;  // not among the kernel's own
    switch (static_cast<uint32_t>(fs.f_type)) {
      case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case F2FS_SUPER_MAGIC:
      case kZfsMagic:
      case TMPFS_MAGIC:
      case OVERLAYFS_SUPER_MAGIC:  // flushes the file system below it
        return true;
      default:
        return false;
    }
  }

  // One descriptor for both questions, so that the type judged is that of
  // the directory described.
  std::optional<DirectoryStamp> TrustedDirectoryStamp(const std::string& path) override {
    if (nulInPath("open", path)) return std::nullopt;
    UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return std::nullopt;
    struct statfs fs;
    if (retried(::fstatfs, fd.get(), &fs) < 0) return std::nullopt;
    switch (static_cast<uint32_t>(fs.f_type)) {
      case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case F2FS_SUPER_MAGIC:
      case TMPFS_MAGIC:
        break;
      default:
        return std::nullopt;
    }
    struct stat st;
    if (retried(::fstat, fd.get(), &st) < 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    DirectoryStamp stamp;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.modifiedNanoseconds = nanosecondsOf(st.st_mtim);
    stamp.changedNanoseconds = nanosecondsOf(st.st_ctim);
    stamp.granularity = timeGranularity(st);
    return stamp;
  }

  Result<std::string> WorkingDirectory() override {
    std::string buffer(256, '\0');
    for (;;) {
      if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
        buffer.resize(std::char_traits<char>::length(buffer.c_str()));
        return buffer;
      }
      if (errno != ERANGE) return Error::FromErrno(errno).Prefixed("getcwd");
      buffer.resize(buffer.size() * 2);
    }
  }

 private:
  // umask: as CurrentUmask told it, or none: the bits are set again.
  Result<std::unique_ptr<File>> createTemporary(const std::string& directory, std::string_view prefix,
                                                std::optional<uint32_t> umask) {
    // Errors name the pattern, not one drawn name: the number means nothing to
    // a reader and would make the message differ from run to run.
    const std::string pattern = joinPath(directory, std::string(prefix) + "*");
    if (auto bad = nulInPath("create", pattern)) return *bad;
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      const std::string path = joinPath(directory, std::string(prefix) + std::to_string(randomNumber()));
      Result<std::unique_ptr<File>> file = createExclusively(path, O_RDWR, kTemporaryFileMode, pattern, umask);
      if (file || file.error().Errno() != EEXIST) return file;
    }
    return systemError(EEXIST, "create", pattern);
  }

  Status makeDirectory(const std::string& path, uint32_t mode, std::optional<uint32_t> umask) {
    if (auto bad = nulInPath("mkdir", path)) return *bad;
    if (retried(::mkdir, path.c_str(), static_cast<mode_t>(mode)) < 0) return systemError(errno, "mkdir", path);
    if (umask && (mode & *umask) == 0) return Ok();
    // The umask may have dropped bits. Set them through a descriptor that
    // refuses links, so a name swapped in meanwhile is not followed.
    UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd.valid()) return systemError(errno, "chmod", path);
    if (retried(::fchmod, fd.get(), static_cast<mode_t>(mode)) < 0) return systemError(errno, "chmod", path);
    return Ok();
  }

  // Sizes, when wanted, come from the open directory's descriptor. Entries
  // are read with getdents64 straight into one buffer: a directory stream
  // would add descriptor queries of its own to every listing.
  static Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path,
                                                           const std::function<bool(std::string_view)>* wanted,
                                                           bool vouch) {
    if (auto bad = nulInPath("open", path)) return *bad;
    UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return systemError(errno, "open", path);

    std::unique_ptr<char[]> buffer(new char[kListingBufferSize]);
    std::vector<DirectoryEntry> entries;
    // Whether a name of this folder was looked up: proof that it can be
    // searched, which a listed type alone does not give.
    bool searched = false;
    for (;;) {
      const ssize_t n = ::getdents64(fd.get(), buffer.get(), kListingBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError(errno, "readdir", path);
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
        at += entry->d_reclen;
        Result<bool> added = addEntry(fd.get(), path, *entry, wanted, vouch, entries);
        if (!added) return added.error();
        searched = searched || *added;
      }
    }
    if (vouch) vouchForRegularFiles(fd.get(), searched, entries);
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
  }

  // Appends one listed entry (not "." or ".."); true when a name was looked
  // up in the folder on the way.
  static Result<bool> addEntry(int dirFd, const std::string& path, const struct dirent64& entry,
                               const std::function<bool(std::string_view)>* wanted, bool vouch,
                               std::vector<DirectoryEntry>& entries) {
    const std::string_view name = entry.d_name;
    if (name == "." || name == "..") return false;
    std::optional<FileInfo::Type> type = listedType(entry.d_type);
    struct stat st;
    bool described = false;
    if (!type) {
      // Some file systems do not report types in the listing.
      if (retried(::fstatat, dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT) return false;  // removed since the listing
        return systemError(errno, "stat", joinPath(path, name));
      }
      type = typeOfMode(st.st_mode);
      described = true;
    }
    std::optional<int64_t> size;
    const bool notFolder = *type != FileInfo::Type::Directory;
    const bool asked = wanted != nullptr && notFolder && (*wanted)(name);
    // A size looked up for the listing anyway spares a lookups caller its own.
    if ((asked && (described || retried(::fstatat, dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)) ||
        (vouch && described && notFolder)) {
      size = st.st_size;
    }
    DirectoryEntry& added = entries.emplace_back(DirectoryEntry{std::string(name), *type, size});
    // Only the listing's own word counts, not a type looked up for it.
    added.listedRegular = vouch && entry.d_type == DT_REG;
    return described || size.has_value();
  }

  // Keeps listedRegular only where a Stat by path could find the file: a
  // folder that may be read but not searched lists its names and types, yet
  // every lookup in it fails. One query settles it for the whole folder,
  // unless a name was looked up there already.
  static void vouchForRegularFiles(int dirFd, bool searched, std::vector<DirectoryEntry>& entries) {
    const bool anyRegular =
        std::any_of(entries.begin(), entries.end(), [](const DirectoryEntry& e) { return e.listedRegular; });
    if (!anyRegular || searched || retried(::faccessat, dirFd, ".", X_OK, AT_EACCESS) == 0) return;
    for (DirectoryEntry& entry : entries) entry.listedRegular = false;
  }
};

}  // namespace

Result<std::vector<DirectoryEntry>> FileSystem::ListDirectoryWithSizes(
    const std::string& path, const std::function<bool(std::string_view)>& wanted) {
  Result<std::vector<DirectoryEntry>> entries = ListDirectory(path);
  if (!entries) return entries;
  for (DirectoryEntry& entry : *entries) {
    if (entry.type == FileInfo::Type::Directory || !wanted(entry.name)) continue;
    if (Result<FileInfo> info = StatNoFollow(joinPath(path, entry.name))) entry.size = info->size;
  }
  return entries;
}

Result<std::unique_ptr<File>> FileSystem::OpenInput(const std::string& path, const Context&) {
  return OpenForReading(path);
}

Result<std::unique_ptr<File>> FileSystem::OpenStandardInput(const Context&) {
  return systemError(EBADF, "open", kStandardInputName);
}

Result<bool> File::TryLock() { return systemError(ENOTSUP, "flock", Path()); }

Result<std::unique_ptr<File>> FileSystem::OpenListedRegular(const std::string& path) {
  return OpenRegularForReading(path);
}

Result<std::unique_ptr<File>> FileSystem::OpenLockFile(const std::string& path, uint32_t) {
  return systemError(ENOTSUP, "open", path);
}

Result<std::unique_ptr<File>> FileSystem::OpenStandardOutput() {
  return systemError(EBADF, "open", kStandardOutputName);
}

Result<std::vector<DirectoryEntry>> FileSystem::ListDirectoryForLookups(const std::string& path) {
  return ListDirectory(path);
}

Result<std::unique_ptr<FileBytes>> FileSystem::ReadFileBytes(const std::string& path) {
  Result<std::string> read = ReadFile(path);
  if (!read) return read.error();
  return std::unique_ptr<FileBytes>(std::make_unique<HeldBytes>(std::move(*read)));
}

std::optional<uint32_t> FileSystem::CurrentUmask() { return std::nullopt; }

Result<std::unique_ptr<File>> FileSystem::CreateTemporaryUnderUmask(const std::string& directory,
                                                                    std::string_view prefix, uint32_t) {
  return CreateTemporary(directory, prefix);
}

Status FileSystem::MakeDirectoryUnderUmask(const std::string& path, uint32_t mode, uint32_t) {
  return MakeDirectory(path, mode);
}

Status FileSystem::RemoveDirectory(const std::string& path) {
  return Error::FromErrno(ENOTSUP).Prefixed("rmdir " + path);
}

bool FileSystem::VolumeFlushIsDurable(const std::string&) { return false; }

std::optional<DirectoryStamp> FileSystem::TrustedDirectoryStamp(const std::string&) { return std::nullopt; }

Result<bool> FileSystem::IsImmutable(const std::string& path) {
  return Error::FromErrno(ENOTTY).Prefixed("getflags " + path);
}

Status FileSystem::SetImmutable(const std::string& path, bool) {
  return Error::FromErrno(ENOTTY).Prefixed("setflags " + path);
}

std::optional<Result<std::string>> FileSystem::StoreRoot(std::string_view) { return std::nullopt; }

bool FileSystem::HoldsTemporaryFilesInMemory(const std::string&) { return false; }

void FileSystem::AnticipateStats(const std::vector<std::string>&) {}

Status FileSystem::RemoveSoon(const std::string& path) { return Remove(path); }

Status FileSystem::FinishRemovals(const std::string&) { return Ok(); }

bool FileSystem::StatsAreRoundTrips(const std::string&) { return false; }

FileSystem& PlatformFileSystem() {
  static PosixFileSystem instance;
  return instance;
}

}  // namespace brakmor::io
