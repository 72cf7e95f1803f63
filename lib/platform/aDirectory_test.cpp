/*
 * Exercises the directory and path functions in two ways. Fixture tests use real files in a fresh
 * temporary directory each. Other tests run tables of path-joining, search and home-directory
 * cases with their expected results spelled out.
 */
#include "platform/aDirectory.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// SetUp gets each test its own directory from mkdtemp, which replaces XXXXXX with a unique suffix.
// TearDown removes it with all its contents and ignores errors.
struct TempDir : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "aDirXXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
};

// Calls the variadic join with up to eleven components.
aErr build(char* dest, size_t capacity, const std::vector<const char*>& parts) {
  // Only the first eleven components are copied, so p[11] is always null and the list always ends.
  // Eleven parts make BuildPath report too many.
  const char* p[12] = {};
  for (size_t i = 0; i < parts.size() && i < 11; ++i) p[i] = parts[i];
  return aDirectory_BuildPath(dest, capacity, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10],
                              p[11], nullptr);
}

TEST(aDirectory, BuildPath_JoinsWithOneSlashAndRefusesWhatDoesNotFit) {
  struct Case {
    size_t capacity;
    std::vector<const char*> parts;
    aErr err;
    const char* result;
  };
  // With capacity 10 at most 8 characters fit. "abc/defg" is exactly 8, while "abc/defgh" would be
  // 9, so the join stops after the separator.
  const Case cases[] = {
      {64, {"a/", "b"}, aErrNone, "a/b"},
      {64, {"a", "/b"}, aErrNone, "a/b"},
      {64, {"a", "b", "c.bird"}, aErrNone, "a/b/c.bird"},
      {64, {"/", "dev"}, aErrNone, "/dev"},
      {64, {"", "b"}, aErrNone, "b"},  // an empty start must not turn into the root
      {64, {"a", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, aErrNone, "a/1/2/3/4/5/6/7/8/9"},
      {64, {"a", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, aErrParam, ""},
      {64, {nullptr}, aErrParam, ""},
      {10, {"abc", "defg"}, aErrNone, "abc/defg"},
      {10, {"abc", "defgh"}, aErrOverrun, "abc/"},
      {10, {"abcdefgh"}, aErrNone, "abcdefgh"},
      {10, {"abcdefghi"}, aErrOverrun, ""},
      {10, {"abcdefgh", ""}, aErrNone, "abcdefgh"},  // no room left for the separator
  };
  for (const auto& c : cases) {
    char dest[64];
    // Filling with 'Z' makes a missing terminator or a stale byte show up in the string
    // comparison.
    std::memset(dest, 'Z', sizeof dest);
    EXPECT_EQ(build(dest, c.capacity, c.parts), c.err) << c.result;
    EXPECT_STREQ(dest, c.result);
  }
  char two[16];
  EXPECT_EQ(aDirectory_JoinPath(two, sizeof two, "dir", "file"), aErrNone);
  EXPECT_STREQ(two, "dir/file");
  EXPECT_EQ(aDirectory_JoinPath(nullptr, 16, "dir", "file"), aErrParam);
  EXPECT_EQ(aDirectory_JoinPath(two, 0, "dir", "file"), aErrParam);
}

TEST(aDirectory, BuildPath_RefusesDestinationSharedWithAComponent) {
  char first[16] = "abc";
  char second[16] = "def";
  // Each destination is also one of the components, so the calls must fail before the destination
  // is emptied, leaving both texts unchanged.
  EXPECT_EQ(aDirectory_JoinPath(first, sizeof first, first, "x"), aErrParam);
  EXPECT_EQ(aDirectory_JoinPath(second, sizeof second, "x", second), aErrParam);
  EXPECT_STREQ(first, "abc");
  EXPECT_STREQ(second, "def");
}

TEST(aDirectory, BackwardsMemcmp_FindsLastOccurrence) {
  struct Case {
    const char* text;
    const char* pattern;
    long offset;  // -1: not found
  };
  // "aaa"/"aa" shows that the later, overlapping match at 1 is the one returned. "/x" shows that a
  // match at offset 0 is found.
  const Case cases[] = {
      {"a/b/c", "/", 3}, {"abc", "", 0},    {"abc", "x", -1}, {"ab", "abc", -1},
      {"aaa", "aa", 1},  {"abc", "abc", 0}, {"", "/", -1},    {"/x", "/", 0},
  };
  for (const auto& c : cases) {
    const char* found = backwards_memcmp(c.text, c.pattern);
    EXPECT_EQ(found == nullptr ? -1 : found - c.text, c.offset) << c.text << " / " << c.pattern;
  }
  EXPECT_EQ(backwards_memcmp(static_cast<const char*>(nullptr), "/"), nullptr);
  EXPECT_EQ(backwards_memcmp("a", nullptr), nullptr);
}

TEST_F(TempDir, Ensure_CreatesEveryMissingLevel) {
  const fs::path deep = dir / "one" / "two" / "three";
  EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone) << "existing directory";
  // A doubled and a trailing separator must still end in the directory a/b.
  const fs::path slashes = dir / "a//b/";
  EXPECT_EQ(aDirectory_Ensure(slashes.c_str(), 0755), aErrNone);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));

  // Relative to the current directory, whose own ancestors are not in the text.
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process, so it is restored right after the call and
  // before the checks.
  fs::current_path(dir);
  const aErr relative = aDirectory_Ensure("r1/r2/r3", 0700);
  fs::current_path(before);
  EXPECT_EQ(relative, aErrNone);
  EXPECT_TRUE(fs::is_directory(dir / "r1" / "r2" / "r3"));
}

TEST_F(TempDir, Ensure_FailsWhenALevelCannotBeADirectory) {
  write(dir / "file", "x");
  // One component of aDIR_MAXPATH characters puts the whole path past the limit.
  const std::string tooLong = dir.string() + "/" + std::string(aDIR_MAXPATH, 'd');
  struct Case {
    std::string path;
    aErr err;
  };
  const Case cases[] = {
      {(dir / "file" / "below").string(), aErrPermission},
      {(dir / "file").string(), aErrPermission},  // exists, but is no directory
      {tooLong, aErrFileNameLength},
      {"", aErrParam},
  };
  // Only the first 80 characters are printed, which keeps the long case's failure message short.
  for (const auto& c : cases) EXPECT_EQ(aDirectory_Ensure(c.path.c_str(), 0755), c.err) << c.path.substr(0, 80);
  EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);
}

TEST_F(TempDir, List_ReportsEveryEntryAndStopsWhenAsked) {
  write(dir / "three", "abc");
  fs::create_directory(dir / "sub");
  std::map<std::string, std::pair<uint32_t, uint32_t>> seen;
  auto collect = [](const aDirectoryListData* e, void* ref) {
    (*static_cast<decltype(seen)*>(ref))[fs::path(e->path).filename().string()] = {e->size, e->isDirectory};
    return true;
  };
  EXPECT_EQ(aDirectory_List(dir.c_str(), collect, &seen), aErrNone);
  // The listing does not skip . and .., so two entries plus those two make four.
  EXPECT_EQ(seen.size(), 4u) << ". .. three sub";
  EXPECT_TRUE(seen.count(".") && seen.count(".."));
  // "three" holds 3 bytes and is no directory, hence the pair (3, 0).
  EXPECT_EQ(seen["three"], std::make_pair(3u, 0u));
  EXPECT_EQ(seen["sub"].second, 1u);

  int calls = 0;
  auto stop = [](const aDirectoryListData*, void* ref) {
    ++*static_cast<int*>(ref);
    return false;
  };
  // A callback that returns false ends the listing after the first entry.
  EXPECT_EQ(aDirectory_List(dir.c_str(), stop, &calls), aErrNone);
  EXPECT_EQ(calls, 1);
  // The directory cannot be opened, so the function returns before any callback.
  EXPECT_EQ(aDirectory_List((dir / "missing").c_str(), stop, &calls), aErrNotFound);
}

TEST_F(TempDir, DeleteTree_RemovesEverythingButNeverFollowsLinks) {
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  write(outside / "keep", "precious");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "x" / "y");
  write(tree / "f", "1");
  write(tree / "x" / "y" / "g", "2");
  // The link points from inside the tree to outside it. Deleting the tree must remove the link and
  // leave outside/keep.
  fs::create_directory_symlink(outside, tree / "x" / "link");

  // rmdir alone cannot remove a directory that is not empty.
  EXPECT_EQ(aDirectory_Delete(tree.c_str()), aErrUnknown) << "not empty";
  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNone);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // The tree is gone, so a second call cannot open it.
  EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNotFound);
  EXPECT_FALSE(aDirectory_Exists(tree.c_str()));
  EXPECT_TRUE(aDirectory_Exists(outside.c_str()));
  EXPECT_FALSE(aDirectory_Exists((outside / "keep").c_str()));
  EXPECT_FALSE(aDirectory_Exists(nullptr));
}

TEST(aDirectory, HomeDirectory_PrefersPasswordEntryAndNeverYieldsACutOrEmptyPath) {
  struct Case {
    const char* passwd;
    const char* env;
    size_t capacity;
    aErr err;
    const char* result;
  };
  // Capacity 8 is the least that holds "/home/u" with its terminator. Capacity 7 overruns and
  // leaves the buffer empty.
  const Case cases[] = {
      {"/home/u", "/env", 64, aErrNone, "/home/u"},
      {"", "/env", 64, aErrNone, "/env"},
      {nullptr, "/env", 64, aErrNone, "/env"},
      {nullptr, nullptr, 64, aErrNotFound, ""},
      {"", "", 64, aErrNotFound, ""},
      {"/home/u", nullptr, 8, aErrNone, "/home/u"},
      {"/home/u", nullptr, 7, aErrOverrun, ""},
  };
  for (const auto& c : cases) {
    // Starting from "garbage" shows that the failing cases empty the buffer.
    char buf[64] = "garbage";
    EXPECT_EQ(aDirectory_ChooseHomeDirectory(c.passwd, c.env, buf, c.capacity), c.err) << c.result;
    EXPECT_STREQ(buf, c.result);
  }
  EXPECT_EQ(aDirectory_ChooseHomeDirectory("/h", nullptr, nullptr, 8), aErrParam);

  char home[aDIR_MAXPATH];
  ASSERT_EQ(aDirectory_GetHomeDirectory(home, sizeof home), aErrNone);
  const passwd* pw = getpwuid(getuid());
  // The password entry may be absent or empty, in which case HOME was used and no exact comparison
  // is possible.
  if (pw != nullptr && pw->pw_dir[0] != '\0') {
    EXPECT_STREQ(home, pw->pw_dir);
  }
}

TEST(aDirectory, CwdAndExecutable_FailWhenTheBufferIsTooSmall) {
  char buf[aDIR_MAXPATH];
  ASSERT_EQ(aDirectory_CWD(buf, sizeof buf), aErrNone);
  EXPECT_EQ(fs::path(buf), fs::current_path());
  // Capacity 1 holds only a terminator, too small for any directory path.
  EXPECT_EQ(aDirectory_CWD(buf, 1), aErrParam);
  ASSERT_EQ(aDirectory_ExecutableFilePath(buf, sizeof buf), aErrNone);
  EXPECT_EQ(fs::path(buf), fs::read_symlink("/proc/self/exe"));
  // Capacity 4 is expected to be too small for the program path.
  EXPECT_EQ(aDirectory_ExecutableFilePath(buf, 4), aErrRead);
}

}  // namespace
