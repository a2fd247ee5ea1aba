#include "base/owned_lock.h"

#include <gtest/gtest.h>

#include <string>

namespace brakmor {
namespace {

// The lock a signal handler would remove: the one remembered last, until
// that very lock is forgotten; a path that does not fit is not remembered
// at all, so no cut-off path is ever removed.
TEST(OwnedLock, NamesTheRememberedLockUntilThatLockIsForgotten) {
  OwnedLock lock;
  rememberOwnedLock("/srv/repo/repository.lock", 7, 42);
  ASSERT_TRUE(ownedLockNow(lock));
  EXPECT_EQ(std::string(lock.path), "/srv/repo/repository.lock");
  EXPECT_EQ(lock.device, 7U);
  EXPECT_EQ(lock.inode, 42U);

  forgetOwnedLock(7, 43);  // another file: the remembered one stays
  ASSERT_TRUE(ownedLockNow(lock));
  EXPECT_EQ(lock.inode, 42U);

  rememberOwnedLock("/b/repository.lock", 8, 1);
  ASSERT_TRUE(ownedLockNow(lock));
  EXPECT_EQ(std::string(lock.path), "/b/repository.lock");
  forgetOwnedLock(8, 1);
  EXPECT_FALSE(ownedLockNow(lock));

  rememberOwnedLock("/a/repository.lock", 9, 2);
  rememberOwnedLock("/" + std::string(5000, 'x'), 9, 3);
  EXPECT_FALSE(ownedLockNow(lock));
  rememberOwnedLock(std::string("/a\0b", 4), 9, 4);
  EXPECT_FALSE(ownedLockNow(lock));
}

}  // namespace
}  // namespace brakmor
