/*
 * Table tests for the version helpers: packing and parsing back in both layouts, layout detection
 * and string formatting, including truncation, the inclusive three-part comparison, the library's
 * own version, and exact feature matching with the one-line feature list.
 */
#include "platform/aVersion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(aVersion, Pack_ChoosesLayoutAndParsesBack) {
  struct Case {
    uint8_t major, minor, patch;
    uint32_t packed;
    uint8_t readMajor, readMinor;  // the legacy layout keeps 4 bits of minor
  };
  // 1.20.0 reads back with minor 4 because the legacy layout keeps only 20 & 0xF; 2.15.0 is the
  // first version in the current layout.
  const Case cases[] = {
      {2, 14, 7, 0x2E000007, 2, 14},   {2, 15, 0, 0x2F020F00, 2, 15},  {3, 0, 1, 0x2F030001, 3, 0},
      {1, 20, 0, 0x14000000, 1, 4},    {0, 0, 255, 0x000000FF, 0, 0},  {255, 255, 255, 0x2FFFFFFF, 255, 255},
  };
  for (const auto& c : cases) {
    const uint32_t packed = aVersion_Pack(c.major, c.minor, c.patch);
    EXPECT_EQ(packed, c.packed) << int{c.major} << "." << int{c.minor} << "." << int{c.patch};
    EXPECT_EQ(aVersion_ParseMajor(packed), c.readMajor);
    EXPECT_EQ(aVersion_ParseMinor(packed), c.readMinor);
    EXPECT_EQ(aVersion_ParsePatch(packed), c.patch);
  }
}

TEST(aVersion, Words_ReadInTheirLayout) {
  struct Case {
    uint32_t packed;
    bool legacy;
    const char* text;
  };
  // 0x30000000 has top nibble 3, so it is read in the current layout, whose fields are all zero.
  // 0xFFFFFFFF reads as 255.255.255 the same way.
  const Case cases[] = {
      {0x00000000, true, "0.0.0"},        {0x30000000, false, "0.0.0"},
      {0x1F000000, true, "1.15.0"},       {0x2EFFFFFF, true, "2.14.16777215"},
      {0x2F0B0C0D, false, "11.12.13"},    {0xFFFFFFFF, false, "255.255.255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aVersion_IsLegacyFormat(c.packed), c.legacy) << std::hex << c.packed;
    char text[32];
    aVersion_ParseString(c.packed, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
  char small[4];
  // "11.12.13" is cut to three characters plus the terminator in a 4-byte buffer.
  aVersion_ParseString(0x2F0B0C0D, small, sizeof small);
  EXPECT_STREQ(small, "11.") << "cut to the buffer, terminated";
}

TEST(aVersion, Compare_IsLexicographicAndInclusive) {
  struct Case {
    uint8_t a[3], b[3];
    bool atLeast;
  };
  const Case cases[] = {
      {{2, 15, 0}, {2, 15, 0}, true},  {{2, 15, 0}, {2, 15, 1}, false}, {{3, 0, 0}, {2, 255, 255}, true},
      {{2, 0, 200}, {2, 1, 0}, false}, {{0, 0, 0}, {0, 0, 0}, true},   {{1, 255, 0}, {2, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aVersion_IsAtLeastCompare(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.atLeast)
        << int{c.a[0]} << "." << int{c.a[1]} << "." << int{c.a[2]} << " vs " << int{c.b[0]} << "." << int{c.b[1]}
        << "." << int{c.b[2]};
  }
}

TEST(aVersion, Library_Is2_11_2) {
  EXPECT_STREQ(aVersion_GetString(), "2.11.2");
  // The same pointer each time, because the text is a single static built on the first call.
  EXPECT_EQ(aVersion_GetString(), aVersion_GetString());
  EXPECT_EQ(aVersion_GetMajor(), 2);
  EXPECT_EQ(aVersion_GetMinor(), 11);
  EXPECT_EQ(aVersion_GetPatch(), 2);
  EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 2));
  // The minor, 11 against 10, decides before the patch is looked at.
  EXPECT_TRUE(aVersion_IsAtLeast(2, 10, 255));
  EXPECT_FALSE(aVersion_IsAtLeast(2, 11, 3));
}

TEST(aVersion, Features_MatchExactlyAndListAsOneLine) {
  EXPECT_TRUE(aVersion_HasFeature("VERSION"));
  // Case, a missing or extra character, the empty string and null must all fail, since matching is
  // exact.
  for (const char* name : {"version", "VERSIO", "VERSION ", "", static_cast<const char*>(nullptr)})
    EXPECT_FALSE(aVersion_HasFeature(name)) << (name ? name : "(null)");
  char* list = aVersion_GetFeatureList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "VERSION - Version Query API");
  aVersion_DestroyFeatureList(&list);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
