/*
 * Keeps whole objects in a RADOS pool behind the ObjectStore interface, calling librados through
 * function pointers resolved at run time. openRadosStore normalizes the locator, loads the
 * library, connects and hands out the store. The first element of an object's name picks the
 * namespace it lives in, and each namespace has one cached context that threads share. Started
 * puts and removals stand in one queue, waited for oldest first, which bounds what is in flight
 * and keeps the first failure for WaitForPuts. After one timeout a shared flag makes later
 * operations fail early.
 */
#include "io/rados_store.h"

#include <dlfcn.h>
#include <rados/librados.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace brakmor::io {
namespace {

// librados is loaded when a command first opens a pool, not at start: it
// brings a few dozen libraries of its own that no other command needs, and a
// machine without it runs everything else.
struct Library {
  // decltype takes only the type from the header and refers to no symbol, so the program links
  // without librados. Each member also needs its line in loadLibrary.
  decltype(&::rados_aio_create_completion2) rados_aio_create_completion2 = nullptr;
  decltype(&::rados_aio_get_return_value) rados_aio_get_return_value = nullptr;
  decltype(&::rados_aio_get_version) rados_aio_get_version = nullptr;
  decltype(&::rados_aio_read_op_operate) rados_aio_read_op_operate = nullptr;
  decltype(&::rados_aio_release) rados_aio_release = nullptr;
  decltype(&::rados_aio_wait_for_complete) rados_aio_wait_for_complete = nullptr;
  decltype(&::rados_aio_write_op_operate) rados_aio_write_op_operate = nullptr;
  decltype(&::rados_cluster_stat) rados_cluster_stat = nullptr;
  decltype(&::rados_conf_parse_env) rados_conf_parse_env = nullptr;
  decltype(&::rados_conf_read_file) rados_conf_read_file = nullptr;
  decltype(&::rados_conf_get) rados_conf_get = nullptr;
  decltype(&::rados_conf_set) rados_conf_set = nullptr;
  decltype(&::rados_connect) rados_connect = nullptr;
  decltype(&::rados_create2) rados_create2 = nullptr;
  decltype(&::rados_create_read_op) rados_create_read_op = nullptr;
  decltype(&::rados_create_write_op) rados_create_write_op = nullptr;
  decltype(&::rados_ioctx_create) rados_ioctx_create = nullptr;
  decltype(&::rados_ioctx_destroy) rados_ioctx_destroy = nullptr;
  decltype(&::rados_ioctx_set_namespace) rados_ioctx_set_namespace = nullptr;
  decltype(&::rados_nobjects_list_close) rados_nobjects_list_close = nullptr;
  decltype(&::rados_nobjects_list_next2) rados_nobjects_list_next2 = nullptr;
  decltype(&::rados_nobjects_list_open) rados_nobjects_list_open = nullptr;
  decltype(&::rados_read_op_assert_version) rados_read_op_assert_version = nullptr;
  decltype(&::rados_read_op_operate) rados_read_op_operate = nullptr;
  decltype(&::rados_read_op_read) rados_read_op_read = nullptr;
  decltype(&::rados_read_op_stat) rados_read_op_stat = nullptr;
  decltype(&::rados_release_read_op) rados_release_read_op = nullptr;
  decltype(&::rados_release_write_op) rados_release_write_op = nullptr;
  decltype(&::rados_shutdown) rados_shutdown = nullptr;
  decltype(&::rados_write_op_assert_version) rados_write_op_assert_version = nullptr;
  decltype(&::rados_write_op_create) rados_write_op_create = nullptr;
  decltype(&::rados_write_op_operate) rados_write_op_operate = nullptr;
  decltype(&::rados_write_op_remove) rados_write_op_remove = nullptr;
  decltype(&::rados_write_op_write_full) rados_write_op_write_full = nullptr;
};

constexpr const char* kLibraryName = "librados.so.2";

// The library, or why it cannot be used.
const Result<const Library*>& loadLibrary() {
  // Runs once, even when several threads arrive together. A failure is kept like a success: later
  // calls get the same error and do not try again.
  static const Result<const Library*> loaded = []() -> Result<const Library*> {
    // RTLD_NOW resolves everything here, so a broken dependency shows as a load error instead of
    // ending the process at some later call. The handle is not closed, since the pointers in api
    // must stay valid as long as the process runs.
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return Error::Plain(std::string("librados lässt sich nicht laden (Debian-Paket librados2): ") +
                          (why != nullptr ? why : kLibraryName));
    }
    static Library api;
    bool complete = true;
    // Looks one function up by name, casts it to the member's own type and remembers whether any
    // was absent, so that one check after the list covers all of them.
    const auto load = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      complete = complete && function != nullptr;
    };
    // The check below sees only what is listed here: a member without a line would stay null, pass
    // as complete and crash at its first call.
    load(api.rados_aio_create_completion2, "rados_aio_create_completion2");
    load(api.rados_aio_get_return_value, "rados_aio_get_return_value");
    load(api.rados_aio_get_version, "rados_aio_get_version");
    load(api.rados_aio_read_op_operate, "rados_aio_read_op_operate");
    load(api.rados_aio_release, "rados_aio_release");
    load(api.rados_aio_wait_for_complete, "rados_aio_wait_for_complete");
    load(api.rados_aio_write_op_operate, "rados_aio_write_op_operate");
    load(api.rados_cluster_stat, "rados_cluster_stat");
    load(api.rados_conf_parse_env, "rados_conf_parse_env");
    load(api.rados_conf_read_file, "rados_conf_read_file");
    load(api.rados_conf_get, "rados_conf_get");
    load(api.rados_conf_set, "rados_conf_set");
    load(api.rados_connect, "rados_connect");
    load(api.rados_create2, "rados_create2");
    load(api.rados_create_read_op, "rados_create_read_op");
    load(api.rados_create_write_op, "rados_create_write_op");
    load(api.rados_ioctx_create, "rados_ioctx_create");
    load(api.rados_ioctx_destroy, "rados_ioctx_destroy");
    load(api.rados_ioctx_set_namespace, "rados_ioctx_set_namespace");
    load(api.rados_nobjects_list_close, "rados_nobjects_list_close");
    load(api.rados_nobjects_list_next2, "rados_nobjects_list_next2");
    load(api.rados_nobjects_list_open, "rados_nobjects_list_open");
    load(api.rados_read_op_assert_version, "rados_read_op_assert_version");
    load(api.rados_read_op_operate, "rados_read_op_operate");
    load(api.rados_read_op_read, "rados_read_op_read");
    load(api.rados_read_op_stat, "rados_read_op_stat");
    load(api.rados_release_read_op, "rados_release_read_op");
    load(api.rados_release_write_op, "rados_release_write_op");
    load(api.rados_shutdown, "rados_shutdown");
    load(api.rados_write_op_assert_version, "rados_write_op_assert_version");
    load(api.rados_write_op_create, "rados_write_op_create");
    load(api.rados_write_op_operate, "rados_write_op_operate");
    load(api.rados_write_op_remove, "rados_write_op_remove");
    load(api.rados_write_op_write_full, "rados_write_op_write_full");
    if (!complete) return Error::Plain(std::string(kLibraryName) + " ist zu alt: ihr fehlen funktionen");
    return &api;
  }();
  return loaded;
}

// Only called once loadLibrary succeeded (openRadosStore checks).
const Library& lib() { return **loadLibrary(); }

// Puts in flight at once, and the bytes they may hold: enough to keep the
// cluster's round trips overlapping, bounded whatever a writer starts.
constexpr std::size_t kPutsInFlight = 64;
// 64 MiB. Puts of 4 MiB reach this bound first, at 16 in flight; puts below 1 MiB reach the count
// of 64 first.
constexpr std::size_t kPutBytesInFlight = std::size_t{64} << 20;
// Stats in flight at once.
constexpr std::size_t kStatsInFlight = 64;

// Limits of our own where neither the configuration nor CEPH_ARGS set one:
// librados would otherwise wait for ever on a cluster that does not answer.
// Each with the library's own default, which marks "not set".
struct Limit {
  const char* option;
  const char* unset;
  const char* ours;
};
// Values are compared as text with what the library reports. A client_mount_timeout of "300"
// therefore becomes 30 seconds, while one of "120" stays; the two operation timeouts start at 0,
// which means no limit.
constexpr Limit kDefaultLimits[] = {
    {"client_mount_timeout", "300", "30"},
    {"rados_mon_op_timeout", "0", "30"},
    {"rados_osd_op_timeout", "0", "60"},
};
// Errors reach the user as this program's messages, not as the library's
// log lines.
constexpr std::pair<const char*, const char*> kQuiet[] = {{"log_to_stderr", "false"}, {"err_to_stderr", "false"}};

// librados reports a failed version check by the direction of the
// difference; either way the object is not the incarnation asked for.
int versionFault(int rc) { return rc == -ERANGE || rc == -EOVERFLOW ? ESTALE : -rc; }

// Owns one librados completion, the handle by which an asynchronous operation reports its end,
// result and object version. It cannot be copied or moved, so the handle is released exactly once.
class Completion {
 public:
  Completion() { lib().rados_aio_create_completion2(nullptr, nullptr, &completion_); }
  ~Completion() { lib().rados_aio_release(completion_); }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  rados_completion_t get() const { return completion_; }
  // Blocks until the operation is done, then gives its result: negative errno on failure. It may
  // be called on a finished operation.
  int wait() const {
    lib().rados_aio_wait_for_complete(completion_);
    return lib().rados_aio_get_return_value(completion_);
  }
  // Means something only after wait() has returned without an error.
  uint64_t version() const { return lib().rados_aio_get_version(completion_); }

 private:
  rados_completion_t completion_ = nullptr;
};

// Collects the steps of one write. The cluster applies them together or not at all, which PutNew
// and RemoveIfUnchanged rely on.
struct WriteOp {
  WriteOp() : op(lib().rados_create_write_op()) {}
  ~WriteOp() { lib().rados_release_write_op(op); }
  WriteOp(const WriteOp&) = delete;
  WriteOp& operator=(const WriteOp&) = delete;
  rados_write_op_t op;
};

// The reading counterpart: the steps of one operation see the same state of the object, so a stat
// and the bytes read with it belong together.
struct ReadOp {
  ReadOp() : op(lib().rados_create_read_op()) {}
  ~ReadOp() { lib().rados_release_read_op(op); }
  ReadOp(const ReadOp&) = delete;
  ReadOp& operator=(const ReadOp&) = delete;
  rados_read_op_t op;
};

// A stat started and not yet waited for.
struct PendingStat {
  // The library writes size, modified and result through pointers while the stat runs, so the
  // struct must stay where it is until the completion has been waited for.
  Completion completion;
  ReadOp read;
  uint64_t size = 0;
  time_t modified = 0;
  int result = 0;
};

// Connect must succeed before any other call. After that the calls may come from several threads:
// the queue and the contexts have a mutex each, and cluster_ no longer changes.
class RadosStore final : public ObjectStore {
 public:
  RadosStore(std::string locator, std::string pool, std::string space)
      : locator_(std::move(locator)), pool_(std::move(pool)), space_(std::move(space)) {}
  ~RadosStore() override {
    (void)WaitForPuts();
    // Contexts go before the cluster handle they were made from, and after the queue is empty,
    // since operations in flight still use them. A store whose Connect failed early has no
    // contexts and perhaps no handle.
    for (auto& [space, io] : contexts_) lib().rados_ioctx_destroy(io);
    if (cluster_ != nullptr) lib().rados_shutdown(cluster_);
  }

  // Later settings outrank earlier ones, so the order is the precedence: configuration file, then
  // the two log options and CEPH_KEYRING, then CEPH_ARGS, and last our own limits where the
  // default still stands.
  Status Connect() {
    const char* id = std::getenv("CEPH_ID");
    // An unset or empty CEPH_ID gives "client.admin"; CEPH_ID=backup gives "client.backup".
    const std::string name = std::string("client.") + (id != nullptr && *id != '\0' ? id : "admin");
    if (int rc = lib().rados_create2(&cluster_, "ceph", name.c_str(), 0); rc < 0) {
      // Keeps the destructor from shutting down a handle that was never made.
      cluster_ = nullptr;
      return fault(-rc, "connect");
    }
    if (int rc = lib().rados_conf_read_file(cluster_, nullptr); rc < 0) {
      return Error::FromErrno(-rc)
          .Prefixed("keine ceph-konfiguration gefunden (CEPH_CONF, /etc/ceph/ceph.conf)")
          .Prefixed(locator_);
    }
    for (const auto& [option, value] : kQuiet) lib().rados_conf_set(cluster_, option, value);
    if (const char* keyring = std::getenv("CEPH_KEYRING"); keyring != nullptr && *keyring != '\0') {
      lib().rados_conf_set(cluster_, "keyring", keyring);
    }
    if (int rc = lib().rados_conf_parse_env(cluster_, nullptr); rc < 0) {
      return Error::FromErrno(-rc).Prefixed("CEPH_ARGS ist ungültig").Prefixed(locator_);
    }
    // A value set here would outrank the configuration and CEPH_ARGS.
    for (const Limit& limit : kDefaultLimits) {
      // An option that cannot be read, or whose value does not fit, is left as it is.
      char value[64] = {};
      if (lib().rados_conf_get(cluster_, limit.option, value, sizeof value) == 0 &&
          std::string_view(value) == limit.unset) {
        lib().rados_conf_set(cluster_, limit.option, limit.ours);
      }
    }
    if (int rc = lib().rados_connect(cluster_); rc < 0) {
      return Error::FromErrno(-rc).Prefixed("der ceph-cluster ist nicht erreichbar").Prefixed(locator_);
    }
    // Opens the context of the store's own namespace now, so that a missing pool is reported when
    // the store is opened and not at the first object.
    Result<rados_ioctx_t> io = context(space_);
    if (!io) return io.error();
    return Ok();
  }

  const std::string& Locator() const override { return locator_; }

  // Create and write travel in one operation: when the name is taken the exclusive create fails
  // with EEXIST, and the write that follows it is not applied either. With two calls a reader
  // could find the object empty.
  Status PutNew(const std::string& name, std::string_view bytes) override {
    Result<rados_ioctx_t> io = contextOf(name);
    if (!io) return io.error();
    WriteOp write;
    lib().rados_write_op_create(write.op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
    lib().rados_write_op_write_full(write.op, bytes.data(), bytes.size());
    if (int rc = lib().rados_write_op_operate(write.op, *io, name.c_str(), nullptr, 0); rc < 0)
      return fault(-rc, "put", name);
    return Ok();
  }

  Status PutReplace(const std::string& name, std::string_view bytes) override {
    Result<rados_ioctx_t> io = contextOf(name);
    if (!io) return io.error();
    WriteOp write;
    // write_full makes a missing object and cuts a longer old one to the new length, so no
    // separate create or truncate is needed.
    lib().rados_write_op_write_full(write.op, bytes.data(), bytes.size());
    if (int rc = lib().rados_write_op_operate(write.op, *io, name.c_str(), nullptr, 0); rc < 0)
      return fault(-rc, "put", name);
    return Ok();
  }

  // A put that cannot be started is reported here and not kept for WaitForPuts; one that fails
  // later is reported only there.
  Status StartPutReplace(const std::string& name, std::shared_ptr<const std::string> bytes) override {
    Result<rados_ioctx_t> io = contextOf(name);
    if (!io) return io.error();
    std::lock_guard lock(putsMutex_);
    // Makes room by waiting for the oldest operations. With 62 MiB in flight, a put of 4 MiB waits
    // until at most 60 MiB are left. A single put above the whole byte limit still goes out, once
    // the queue is empty.
    while (!puts_.empty() && (puts_.size() >= kPutsInFlight || putBytes_ + bytes->size() > kPutBytesInFlight)) {
      reapOldestLocked();
    }
    // On the heap because a Put cannot be moved: the queue passes the pointer on while the library
    // works with the operation and its completion.
    auto put = std::make_unique<Put>();
    put->name = name;
    put->size = bytes->size();
    // The operation takes a copy of the bytes: the caller's go at once.
    lib().rados_write_op_write_full(put->write.op, bytes->data(), bytes->size());
    bytes.reset();
    if (int rc = lib().rados_aio_write_op_operate(put->write.op, *io, put->completion.get(), name.c_str(), nullptr, 0);
        rc < 0) {
      return fault(-rc, "put", name);
    }
    // Counted only once the put has started, so a refused one leaves the sum equal to the sizes in
    // the queue.
    putBytes_ += put->size;
    puts_.push_back(std::move(put));
    return Ok();
  }

  // Shares queue and count limit with the puts, but holds no bytes: its size stays 0 and the byte
  // limit does not apply.
  Status StartRemove(const std::string& name) override {
    Result<rados_ioctx_t> io = contextOf(name);
    if (!io) return io.error();
    std::lock_guard lock(putsMutex_);
    while (puts_.size() >= kPutsInFlight) reapOldestLocked();
    auto put = std::make_unique<Put>();
    put->name = name;
    // Lets reapOldestLocked take ENOENT as success and name the operation "unlink" in a failure.
    put->removal = true;
    lib().rados_write_op_remove(put->write.op);
    if (int rc = lib().rados_aio_write_op_operate(put->write.op, *io, put->completion.get(), name.c_str(), nullptr, 0);
        rc < 0) {
      return fault(-rc, "unlink", name);
    }
    puts_.push_back(std::move(put));
    return Ok();
  }

  // A failure met here stays in putFailure_ until WaitForPuts takes it.
  void SettlePuts() override {
    std::lock_guard lock(putsMutex_);
    while (!puts_.empty()) reapOldestLocked();
  }

  // Holds the mutex to the end, so nothing new is queued meanwhile and every operation started
  // before the call is finished when it returns.
  Status WaitForPuts() override {
    std::lock_guard lock(putsMutex_);
    while (!puts_.empty()) reapOldestLocked();
    // Taking the failure out clears it: the next call reports only what failed since.
    std::optional<Error> failure = std::exchange(putFailure_, std::nullopt);
    if (failure) return *failure;
    return Ok();
  }

  Result<ObjectInfo> Stat(const std::string& name) override {
    waitForPutOf(name);
    Result<rados_ioctx_t> io = contextOf(name);
    if (!io) return io.error();
    PendingStat stat;
    startStat(stat, *io, name);
    return finishStat(stat, name);
  }

  // Works in groups of 64, starting a whole group before waiting for any of it, so a group costs
  // about one round trip. 150 names go as 64, 64 and 22.
  std::vector<Result<ObjectInfo>> StatMany(const std::vector<std::string>& names) override {
    std::vector<Result<ObjectInfo>> infos;
    infos.reserve(names.size());
    for (std::size_t begin = 0; begin < names.size(); begin += kStatsInFlight) {
      const std::size_t end = std::min(names.size(), begin + kStatsInFlight);
      // Built in place at its final length; the entries must not move while their stats run.
      std::deque<PendingStat> pending(end - begin);
      // A name whose context could not be had keeps its slot here, so result i still answers name
      // i and the rest of the group goes on.
      std::vector<std::optional<Error>> refused(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        waitForPutOf(names[i]);
        Result<rados_ioctx_t> io = contextOf(names[i]);
        if (!io) {
          refused[i - begin] = io.error();
          continue;
        }
        startStat(pending[i - begin], *io, names[i]);
      }
      for (std::size_t i = begin; i < end; ++i) {
        if (refused[i - begin]) {
          infos.push_back(*refused[i - begin]);
        } else {
          infos.push_back(finishStat(pending[i - begin], names[i]));
        }
      }
    }
    return infos;
  }

  // Does not wait for puts in flight, unlike Stat and StatAndRead. Near the end of the object
  // fewer bytes than size come back, and past it 0.
  Result<std::size_t> ReadAt(const std::string& name, char* buffer, std::size_t size, uint64_t offset,
                             uint64_t version) override {
    Result<rados_ioctx_t> io = contextOf(name);
    if (!io) return io.error();
    ReadOp read;
    // The check is part of the same operation as the read, so no write can slip in between.
    // Version 0 leaves it out.
    if (version != 0) lib().rados_read_op_assert_version(read.op, version);
    std::size_t got = 0;
    int result = 0;
    lib().rados_read_op_read(read.op, offset, size, buffer, &got, &result);
    int rc = lib().rados_read_op_operate(read.op, *io, name.c_str(), 0);
    // The operation and its read step report separately; the step's result counts only when the
    // operation as a whole went through.
    if (rc >= 0) rc = result;
    if (rc < 0) return fault(versionFault(rc), "read", name);
    return got;
  }

  // Stat and read are steps of one operation, so size, version and bytes describe the same
  // incarnation. An object shorter than most gives just its own bytes.
  Result<Head> StatAndRead(const std::string& name, std::size_t most) override {
    waitForPutOf(name);
    Result<rados_ioctx_t> io = contextOf(name);
    if (!io) return io.error();
    // One buffer per thread: the bytes are copied out at their own size.
    thread_local std::vector<char> buffer;
    // Only grows: a request for 4 KiB after one for 1 MiB reuses the larger buffer, and each
    // thread keeps its largest until it ends.
    if (buffer.size() < most) buffer.resize(most);
    PendingStat stat;
    std::size_t got = 0;
    int readResult = 0;
    lib().rados_read_op_stat(stat.read.op, &stat.size, &stat.modified, &stat.result);
    lib().rados_read_op_read(stat.read.op, 0, most, buffer.data(), &got, &readResult);
    // Asynchronous although it is waited for at once, because the completion is what carries the
    // object's version.
    int rc = lib().rados_aio_read_op_operate(stat.read.op, *io, stat.completion.get(), name.c_str(), 0);
    // The first failure wins, in this order: starting, the operation as a whole, the stat step,
    // the read step.
    if (rc >= 0) rc = stat.completion.wait();
    if (rc >= 0) rc = stat.result;
    if (rc >= 0) rc = readResult;
    if (rc < 0) return fault(-rc, "open", name);
    Head head{
        ObjectInfo{static_cast<int64_t>(stat.size), static_cast<int64_t>(stat.modified), stat.completion.version()},
        std::string(buffer.data(), got)};
    return head;
  }

  // A missing object is a failure here (ENOENT), other than in StartRemove.
  Status Remove(const std::string& name) override {
    Result<rados_ioctx_t> io = contextOf(name);
    if (!io) return io.error();
    WriteOp write;
    lib().rados_write_op_remove(write.op);
    if (int rc = lib().rados_write_op_operate(write.op, *io, name.c_str(), nullptr, 0); rc < 0) {
      return fault(-rc, "unlink", name);
    }
    return Ok();
  }

  Status RemoveIfUnchanged(const std::string& name, uint64_t version) override {
    Result<rados_ioctx_t> io = contextOf(name);
    if (!io) return io.error();
    WriteOp write;
    // Check and removal are one operation: an object written again after the caller looked at it
    // stays, and the caller gets ESTALE.
    lib().rados_write_op_assert_version(write.op, version);
    lib().rados_write_op_remove(write.op);
    if (int rc = lib().rados_write_op_operate(write.op, *io, name.c_str(), nullptr, 0); rc < 0) {
      return fault(versionFault(rc), "unlink", name);
    }
    return Ok();
  }

  // Reads the one namespace that holds the folder, so its cost follows that folder's objects and
  // not the pool's. Puts still in flight are not waited for and may be absent; SettlePuts
  // beforehand makes them show.
  Status List(std::string_view folder, const std::function<void(std::string_view name)>& visit) override {
    const std::string space = spaceOfFolder(folder);
    Result<rados_ioctx_t> io = context(space);
    if (!io) return io.error();
    rados_list_ctx_t listing = nullptr;
    if (int rc = lib().rados_nobjects_list_open(*io, &listing); rc < 0) return fault(-rc, "list", std::string(folder));
    int rc = 0;
    for (;;) {
      const char* entry = nullptr;
      std::size_t length = 0;
      rc = lib().rados_nobjects_list_next2(listing, &entry, nullptr, nullptr, &length, nullptr, nullptr);
      if (rc < 0) break;
      // The text belongs to the listing and holds only until the next step: a visitor that keeps a
      // name must copy it. Names come whole, with the folder in front.
      visit(std::string_view(entry, length));
    }
    lib().rados_nobjects_list_close(listing);
    // -ENOENT is how the listing says it has reached its end; any other code means it broke off,
    // after some names may already have been visited.
    if (rc != -ENOENT) return fault(-rc, "list", std::string(folder));
    return Ok();
  }

  Result<Capacity> SpaceOf() override {
    // Checked here because this call works on the cluster handle and does not pass through
    // context(), where the others meet the flag.
    if (unanswered_.load()) return fault(ETIMEDOUT, "statfs");
    rados_cluster_stat_t stat{};
    if (int rc = lib().rados_cluster_stat(cluster_, &stat); rc < 0) return fault(-rc, "statfs");
    // The monitors learn the space from a manager; a cluster without one
    // reports none.
    if (stat.kb == 0) return Error::Plain("der ceph-cluster meldet keinen speicherplatz (läuft ein ceph-mgr?)");
    // The cluster counts in KiB: 1048576 becomes 1073741824 bytes. The figures are the whole
    // cluster's, not the pool's.
    return Capacity{stat.kb * 1024, stat.kb_avail * 1024};
  }

 private:
  // A put, or a removal begun by StartRemove.
  struct Put {
    std::string name;
    std::size_t size = 0;  // of the bytes put
    bool removal = false;
    WriteOp write;
    Completion completion;
  };

  // Takes the positive errno, so callers pass -rc. A failed stat of "chunks/x" reads "stat
  // rados:pool/ns/chunks/x: <cause>"; without a name the locator stands alone.
  Error fault(int errnoValue, std::string_view op, const std::string& name = {}) const {
    Error error = Error::FromErrno(errnoValue)
                      .Prefixed(std::string(op) + " " + (name.empty() ? locator_ : locator_ + "/" + name));
    if (errnoValue != ETIMEDOUT) return error;
    // One operation that waited its whole limit is enough: every later one
    // fails at once instead of waiting as long again.
    unanswered_.store(true);
    return error.Prefixed("der ceph-cluster antwortet nicht");
  }

  // Store "rados:pool/ns" keeps folder "chunks" in namespace "ns/chunks" and names without a
  // folder in "ns". Without a namespace of its own the folder's is "/chunks".
  std::string spaceOfFolder(std::string_view folder) const {
    return folder.empty() ? space_ : space_ + "/" + std::string(folder);
  }

  // Only the first element counts: "chunks/ab/cd/<id>" goes to the namespace for "chunks". The
  // object keeps its full name there, which is why List can hand names on unchanged.
  Result<rados_ioctx_t> contextOf(const std::string& name) {
    const std::size_t slash = name.find('/');
    return context(slash == std::string::npos ? space_ : spaceOfFolder(std::string_view(name).substr(0, slash)));
  }

  // One context per namespace: a context's namespace must not change while
  // other threads use it.
  Result<rados_ioctx_t> context(const std::string& space) {
    // Comes before the cache, so a cluster that stopped answering also stops operations on
    // namespaces already open.
    if (unanswered_.load()) return fault(ETIMEDOUT, "open");
    // Held while the context is made, so two threads asking for a new namespace do not both create
    // one. The handle may be used after the lock is gone, as contexts are destroyed only with the
    // store.
    std::lock_guard lock(contextsMutex_);
    if (const auto found = contexts_.find(space); found != contexts_.end()) return found->second;
    rados_ioctx_t io = nullptr;
    if (int rc = lib().rados_ioctx_create(cluster_, pool_.c_str(), &io); rc < 0) {
      if (rc == -ENOENT) return Error::Plain("der pool " + pool_ + " existiert nicht").Prefixed(locator_);
      return fault(-rc, "open");
    }
    lib().rados_ioctx_set_namespace(io, space.c_str());
    contexts_.emplace(space, io);
    return io;
  }

  void startStat(PendingStat& stat, rados_ioctx_t io, const std::string& name) {
    lib().rados_read_op_stat(stat.read.op, &stat.size, &stat.modified, &stat.result);
    if (int rc = lib().rados_aio_read_op_operate(stat.read.op, io, stat.completion.get(), name.c_str(), 0); rc < 0) {
      stat.result = rc;
    }
  }

  // The version is read from the completion after the wait, together with the size and time the
  // stat step wrote.
  Result<ObjectInfo> finishStat(PendingStat& stat, const std::string& name) {
    int rc = stat.completion.wait();
    if (rc >= 0) rc = stat.result;
    if (rc < 0) return fault(-rc, "stat", name);
    return ObjectInfo{static_cast<int64_t>(stat.size), static_cast<int64_t>(stat.modified), stat.completion.version()};
  }

  // The caller holds putsMutex_ and has made sure the queue is not empty. The lock stays held
  // during the wait, so other threads that want the queue wait too.
  void reapOldestLocked() {
    std::unique_ptr<Put> put = std::move(puts_.front());
    puts_.pop_front();
    const int rc = put->completion.wait();
    putBytes_ -= put->size;
    // Only the first failure is kept, and a removal that found nothing is none. Later failures are
    // dropped until WaitForPuts has taken the kept one.
    if (rc < 0 && !(put->removal && rc == -ENOENT) && !putFailure_) {
      putFailure_ = fault(-rc, put->removal ? "unlink" : "put", put->name);
    }
  }

  // A stat of a name whose put is still in flight would not see it yet: the
  // puts up to the last one of that name are waited for.
  void waitForPutOf(const std::string& name) {
    std::lock_guard lock(putsMutex_);
    // Counts how many to wait for from the front. With a, b, a, c queued, asking for a gives 3:
    // the first three are finished and c keeps running. A name not queued gives 0 and waits for
    // nothing.
    std::size_t through = 0;
    for (std::size_t i = 0; i < puts_.size(); ++i) {
      if (puts_[i]->name == name) through = i + 1;
    }
    for (; through > 0; --through) reapOldestLocked();
  }

  const std::string locator_;
  const std::string pool_;
  const std::string space_;
  rados_t cluster_ = nullptr;
  std::mutex contextsMutex_;
  // Keyed by namespace, not by folder; entries stay until the store goes.
  std::map<std::string, rados_ioctx_t> contexts_;
  // Guards the three members below. It is never held together with contextsMutex_, as contexts are
  // fetched before locking, so there is no lock order to keep.
  std::mutex putsMutex_;
  std::deque<std::unique_ptr<Put>> puts_;
  // The sum of the sizes in puts_; grows when a put has started and shrinks when it is reaped.
  std::size_t putBytes_ = 0;
  std::optional<Error> putFailure_;
  // Once set it stays set for the life of this store; a new attempt needs a newly opened one.
  // Mutable because fault is const.
  mutable std::atomic<bool> unanswered_{false};
};

}  // namespace

// Gives one spelling per store: "rados:pool/ns/" and "rados:pool/ns" both become "rados:pool/ns",
// and "rados:pool//" becomes "rados:pool". Its own result passes through unchanged.
Result<std::string> canonicalRadosLocator(std::string_view locator) {
  if (!isRadosLocator(locator)) return Error::Plain("kein rados-pfad: " + std::string(locator));
  std::string_view rest = locator.substr(kRadosScheme.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const std::size_t slash = rest.find('/');
  const std::string_view pool = rest.substr(0, slash);
  const std::string_view space = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const auto bad = [&](std::string_view why) {
    return Error::Plain("der rados-pfad " + std::string(locator) + " ist ungültig: " + std::string(why));
  };
  if (pool.empty()) return bad("es fehlt der pool (rados:<pool>[/<namensraum>])");
  // A slash would make namespaces collide: "rados:pool/ns/chunks" would name the very namespace
  // where "rados:pool/ns" keeps its folder "chunks".
  if (space.find('/') != std::string_view::npos) return bad("der namensraum darf keinen schrägstrich enthalten");
  for (const char c : rest) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter would otherwise be
    // negative, count as below 0x20 and be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad("er enthält ein steuerzeichen");
  }
  std::string canonical(kRadosScheme);
  canonical.append(pool);
  if (!space.empty()) canonical.append("/").append(space);
  return canonical;
}

Result<std::unique_ptr<ObjectStore>> openRadosStore(std::string_view locator) {
  Result<std::string> canonical = canonicalRadosLocator(locator);
  if (!canonical) return canonical.error();
  // Follows the check of the locator, so a mistyped path is reported as such even on a machine
  // without librados.
  if (const Result<const Library*>& library = loadLibrary(); !library) return library.error().Prefixed(*canonical);
  const std::string_view rest = std::string_view(*canonical).substr(kRadosScheme.size());
  const std::size_t slash = rest.find('/');
  auto store = std::make_unique<RadosStore>(
      *canonical, std::string(rest.substr(0, slash)),
      slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1)));
  // On failure the store is destroyed on return, and its destructor gives back whatever Connect
  // had already made.
  if (Status connected = store->Connect(); !connected) return connected.error();
  return std::unique_ptr<ObjectStore>(std::move(store));
}

}  // namespace brakmor::io
