/*
 * Tests the logger's gating and line length against a temporary file. Nothing is written until an
 * output is set, and package 0 always writes. A line is written when its mask shares any bit with
 * the active packages, and a formatted line keeps at most 2047 characters.
 */
#include "cli/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    file = std::tmpfile();
    Log::package_bitmask = 0;
  }
  // The output and the package mask are shared static state, so both are reset before the file
  // closes and before the next test starts.
  void TearDown() override {
    Log::SetOutput(nullptr);
    Log::package_bitmask = 0;
    std::fclose(file);
  }
  std::string written() {
    std::fflush(file);
    std::rewind(file);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) s.append(buf, n);
    return s;
  }
  FILE* file = nullptr;
};

TEST_F(LogTest, PackageMask_GatesLinesAndPackageZeroAlwaysWrites) {
  Log::log(0, "no output yet\n");
  Log::SetOutput(file);
  Log::log(DEBUG_ServerComm, "hidden\n");
  Log::log(0, "always %d\n", 0);
  Log::ActivatePackage(DEBUG_ServerComm | DEBUG_APP);
  Log::log(DEBUG_ServerComm, "shown\n");
  Log::log(DEBUG_ServerComm | DEBUG_BirdFile, "any bit\n");
  Log::DeactivatePackage(DEBUG_ServerComm);
  Log::log(DEBUG_ServerComm, "hidden again\n");
  Log::log(DEBUG_APP, "app");
  EXPECT_EQ(written(), "always 0\nshown\nany bit\napp");
}

TEST_F(LogTest, LongLine_CutAt2047Characters) {
  Log::SetOutput(file);
  Log::log(0, "%s", std::string(5000, 'y').c_str());
  EXPECT_EQ(written(), std::string(2047, 'y'));
}

}  // namespace
