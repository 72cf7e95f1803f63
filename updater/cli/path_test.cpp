/*
 * Checks that BuildPath adds exactly one slash per join, keeping slashes and empty parts the
 * caller gave.
 */
#include "cli/path.h"

#include <gtest/gtest.h>

namespace {

TEST(BuildPath, AlwaysPutsOneSlashBetweenComponents) {
  EXPECT_EQ(BuildPath("home", nullptr), "home");
  EXPECT_EQ(BuildPath("/home/u", ".lumivard", nullptr), "/home/u/.lumivard");
  EXPECT_EQ(BuildPath("a/", "b", nullptr), "a//b");
  EXPECT_EQ(BuildPath("a", "/b", nullptr), "a//b");
  // An empty middle component still gets its slash, so "a", "", "c" yields two slashes in a row.
  EXPECT_EQ(BuildPath("a", "", "c", nullptr), "a//c");
  EXPECT_EQ(BuildPath(nullptr, nullptr), "");
  const std::string longPart(5000, 'x');
  EXPECT_EQ(BuildPath(longPart.c_str(), "0040F5849A", "12.bird", nullptr),
            longPart + "/0040F5849A/12.bird")
      << "no length limit";
}

}  // namespace
