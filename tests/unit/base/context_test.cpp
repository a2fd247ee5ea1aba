// Context: a child stops with its parent, and alone, never the other way.
#include "base/context.h"

#include <gtest/gtest.h>

namespace brakmor {
namespace {

TEST(Context, AChildIsCancelledWithItsParentOrAloneButNeverCancelsIt) {
  {
    Context parent;
    Context child(&parent);
    EXPECT_TRUE(child.Err());
    parent.Cancel();
    EXPECT_TRUE(child.Cancelled());
    EXPECT_TRUE(child.Err().error().Is(ErrCanceled));
  }
  {
    Context parent;
    Context child(&parent);
    Context grandchild(&child);
    child.Cancel();
    EXPECT_TRUE(grandchild.Cancelled());
    EXPECT_FALSE(parent.Cancelled());
    EXPECT_TRUE(parent.Err());
  }
}

}  // namespace
}  // namespace brakmor
