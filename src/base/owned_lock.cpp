#include "base/owned_lock.h"

#include <atomic>
#include <cstring>

namespace brakmor {
namespace {

// Longer than any path the system itself accepts (PATH_MAX is 4096).
constexpr std::size_t kPathRoom = 4096;

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Static storage: a handler must never see memory that is being freed.
char gPath[kPathRoom];
std::atomic<uint64_t> gDevice{0};
std::atomic<uint64_t> gInode{0};
// Set only while gPath and the identity describe one lock.
std::atomic<bool> gArmed{false};

}  // namespace

void rememberOwnedLock(std::string_view path, uint64_t device, uint64_t inode) {
  gArmed.store(false, std::memory_order_seq_cst);
  if (path.size() >= kPathRoom || path.find('\0') != std::string_view::npos) return;
  std::memcpy(gPath, path.data(), path.size());
  gPath[path.size()] = '\0';
  gDevice.store(device, std::memory_order_relaxed);
  gInode.store(inode, std::memory_order_relaxed);
  gArmed.store(true, std::memory_order_seq_cst);
}

void forgetOwnedLock(uint64_t device, uint64_t inode) {
  if (gDevice.load(std::memory_order_relaxed) == device && gInode.load(std::memory_order_relaxed) == inode) {
    gArmed.store(false, std::memory_order_seq_cst);
  }
}

bool ownedLockNow(OwnedLock& out) {
  if (!gArmed.load(std::memory_order_seq_cst)) return false;
  out.path = gPath;
  out.device = gDevice.load(std::memory_order_relaxed);
  out.inode = gInode.load(std::memory_order_relaxed);
  return true;
}

}  // namespace brakmor
