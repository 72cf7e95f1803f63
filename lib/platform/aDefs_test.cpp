/*
 * Checks codes 0 to 63 and the largest unsigned value: exactly 17 codes have names, and those
 * names are distinct, alphanumeric and at most 13 characters.
 */
#include "platform/aDefs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

TEST(aDefs, ModelNames_ExistExactlyFor4_5And13To27) {
  std::set<std::string> seen;
  for (unsigned code = 0; code < 64; ++code) {
    const std::string name = aDefs_GetModelName(code);
    const bool named = code == 4 || code == 5 || (code >= 13 && code <= 27);
    if (!named) {
      EXPECT_EQ(name, "Unknown") << code;
      continue;
    }
    EXPECT_NE(name, "Unknown") << code;
    EXPECT_LE(name.size(), 13u) << name;
    for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    // The second member of insert's result is false when the name was already present, which flags
    // two codes sharing one name.
    EXPECT_TRUE(seen.insert(name).second) << "duplicate name " << name;
  }
  EXPECT_EQ(seen.size(), 17u);
  EXPECT_STREQ(aDefs_GetModelName(0xFFFFFFFFu), "Unknown");
}

}  // namespace
