/*
 * Tests for the thread wrapper. They check that Destroy joins the thread before it returns and
 * nulls the handle, and that a null procedure or a null handle is refused with null or EINVAL.
 */
#include "platform/aThread.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

// Thread body: stores 42 through its argument so the test can see that it ran.
void* sStore(void* arg) {
  *static_cast<int*>(arg) = 42;
  return nullptr;
}

TEST(aThread, Destroy_WaitsForTheThreadAndNullsTheHandle) {
  int value = 0;
  aThreadHandle t = aThread_Create(sStore, &value);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(aThread_Destroy(&t), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(value, 42);  // read after the join; a missing join is a race
}

TEST(aThread, BadArguments_AreRefused) {
  // A null procedure is refused before anything is allocated.
  EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
  aThreadHandle none = nullptr;
  EXPECT_EQ(aThread_Destroy(&none), EINVAL);
  EXPECT_EQ(aThread_Destroy(nullptr), EINVAL);
}

}  // namespace
