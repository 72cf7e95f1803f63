/*
 * Google Test checks of the aFile calls, each test working in its own temporary directory that
 * TearDown removes. The fixture writes files with known content and reads them back whole, so
 * results are checked on disk as well as through the API. Most tests walk a table of cases,
 * passing the case as the failure message. Several tests set output variables to non-zero values
 * first, to show that each call writes them.
 */
#include "platform/aFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// SetUp creates a fresh directory for each test, so files made with the same name in different
// tests never meet.
struct FileFixture : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "aFileXXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so dir gets the name that was
    // actually created.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string make(const char* name, const std::string& content) {
    const std::string p = (dir / name).string();
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Reads the file in binary mode, so zero bytes and line ends come back unchanged.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(FileFixture, Open_RefusesBadPathsModesAndMissingFiles) {
  const std::string existing = make("f", "x");
  // One character over the limit, so the length check refuses it before fopen is reached.
  const std::string tooLong(aFILE_MAXPATH + 1, 'a');
  const std::string missing = (dir / "missing").string();
  struct Case {
    const char* what;
    const char* path;
    aFileMode mode;
  };
  const Case cases[] = {
      {"null path", nullptr, aFileModeRead},
      {"empty path", "", aFileModeRead},
      {"path over 4096", tooLong.c_str(), aFileModeWrite},
      {"mode 3", existing.c_str(), static_cast<aFileMode>(3)},
      {"missing file for reading", missing.c_str(), aFileModeRead},
      {"directory for writing", dir.c_str(), aFileModeWrite},
  };
  for (const auto& c : cases) {
    aFileHandle h = aFile_Open(c.path, c.mode);
    EXPECT_EQ(h, nullptr) << c.what;
    // A handle that wrongly opened is closed so it cannot leak into later cases.
    if (h != nullptr) aFile_Close(&h);
  }
}

TEST_F(FileFixture, InvalidHandle_GivesParamEverywhere) {
  aFileHandle none = nullptr;
  char buf[8];
  size_t n = 0;
  EXPECT_EQ(aFile_Read(none, buf, 1, &n), aErrParam);
  EXPECT_EQ(aFile_Write(none, buf, 1, &n), aErrParam);
  EXPECT_EQ(aFile_ReadLine(none, buf, sizeof buf, &n), aErrParam);
  EXPECT_EQ(aFile_Printf(none, "x"), aErrParam);
  EXPECT_EQ(aFile_Seek(none, 0, aSeekStart), aErrParam);
  EXPECT_EQ(aFile_GetSize(none, &n), aErrParam);
  EXPECT_EQ(aFile_GetPosition(none, &n), aErrParam);
  EXPECT_EQ(aFile_SetUnbuffered(none), aErrParam);
  // A null handle at a valid address and a null address both give aErrParam.
  EXPECT_EQ(aFile_Close(&none), aErrParam);
  EXPECT_EQ(aFile_Close(nullptr), aErrParam);
}

TEST_F(FileFixture, Close_NullsHandleSoASecondCloseIsRefused) {
  aFileHandle h = aFile_Open(make("f", "x").c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(aFile_Close(&h), aErrNone);
  EXPECT_EQ(h, nullptr);
  // The first close nulled h, so the second sees a null handle and gives aErrParam instead of
  // freeing the record twice.
  EXPECT_EQ(aFile_Close(&h), aErrParam);
}

TEST_F(FileFixture, WrongMode_GivesModeError) {
  const std::string p = make("f", "abc");
  aFileHandle r = aFile_Open(p.c_str(), aFileModeRead);
  ASSERT_NE(r, nullptr);
  char buf[4];
  // Set to 99 so the check shows that the refused write reset the count to 0.
  size_t n = 99;
  EXPECT_EQ(aFile_Write(r, "x", 1, &n), aErrMode);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(aFile_Printf(r, "%d", 1), aErrMode);
  EXPECT_EQ(aFile_SetUnbuffered(r), aErrMode);
  aFile_Close(&r);

  aFileHandle w = aFile_Open(p.c_str(), aFileModeWrite);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(aFile_Read(w, buf, 1, &n), aErrMode);
  aFile_Close(&w);
  // Opening with "wb" emptied the file even though nothing was written.
  EXPECT_EQ(slurp(p), "") << "write mode truncates";
}

TEST_F(FileFixture, Read_ReportsCountAndEndOfFile) {
  aFileHandle h = aFile_Open(make("f", "hello").c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  char buf[16] = {};
  size_t n = 0;
  EXPECT_EQ(aFile_Read(h, buf, sizeof buf, &n), aErrNone);
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(aFile_Read(h, buf, sizeof buf, &n), aErrEOF);
  EXPECT_EQ(n, 0u);
  // A length of 0 returns before fread is called, so it cannot be taken for end of file.
  EXPECT_EQ(aFile_Read(h, buf, 0, &n), aErrNone) << "an empty read is no end of file";
  aFile_Close(&h);
}

TEST_F(FileFixture, ReadLine_SplitsLongLinesAndStopsAtEnd) {
  // Buffer of 8: seven characters fit, a longer line comes in pieces.
  aFileHandle h = aFile_Open(make("f", "abcdefg\nabcdef\nxy").c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  struct Step {
    aErr err;
    const char* text;
  };
  // With an 8-byte buffer, "abcdefg" fills seven bytes with no newline, giving aErrOverrun. Then
  // the "\n" left over, then "abcdef\n" fits exactly, then "xy" is a last line with no newline,
  // and finally end of file leaves an empty string and a length of 0.
  const Step steps[] = {
      {aErrOverrun, "abcdefg"}, {aErrNone, "\n"}, {aErrNone, "abcdef\n"}, {aErrNone, "xy"}, {aErrEOF, ""},
  };
  for (const auto& s : steps) {
    char buf[8];
    // Set to 99 so every step, including the final aErrEOF, shows that the length was written.
    size_t len = 99;
    EXPECT_EQ(aFile_ReadLine(h, buf, sizeof buf, &len), s.err) << s.text;
    EXPECT_STREQ(buf, s.text);
    EXPECT_EQ(len, std::string(s.text).size());
  }
  char one[1];
  // A size of 1 leaves no room for a character and the terminator, so it is refused before
  // anything is read.
  EXPECT_EQ(aFile_ReadLine(h, one, sizeof one, nullptr), aErrParam) << "no room for any character";
  aFile_Close(&h);
}

TEST_F(FileFixture, ReadLine_ZeroByteInOverlongLine_StillAnOverrun) {
  // Passing an explicit length keeps the zero byte that a plain C string would end at.
  aFileHandle h = aFile_Open(make("f", std::string("ab\0defghij\n", 12)).c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  char buf[8];
  size_t len = 0;
  EXPECT_EQ(aFile_ReadLine(h, buf, sizeof buf, &len), aErrOverrun);
  // Seven bytes filled the buffer without a newline. The length counts the bytes after the zero
  // byte, whereas strlen would give 2.
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(std::string(buf, len), std::string("ab\0defg", 7));
  EXPECT_EQ(aFile_ReadLine(h, buf, sizeof buf, &len), aErrNone);
  // The second call picks up where the overrun stopped.
  EXPECT_STREQ(buf, "hij\n");
  aFile_Close(&h);
}

TEST_F(FileFixture, Seek_StaysWithinFileAndKeepsPositionOnRefusal) {
  aFileHandle h = aFile_Open(make("f", "0123456789").c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  struct Case {
    int origin;
    int64_t offset;
    aErr err;
    size_t position;  // afterwards; starting from 4 each time
  };
  // Each case starts at position 4 in a 10-byte file. For example, aSeekEnd with 1 would reach 11
  // and is refused, and INT64_MAX and INT64_MIN check that the bounds test cannot overflow. A
  // refused case must leave the position at 4.
  const Case cases[] = {
      {aSeekStart, 0, aErrNone, 0},         {aSeekStart, 10, aErrNone, 10},
      {aSeekStart, 11, aErrRange, 4},       {aSeekStart, -1, aErrRange, 4},
      {aSeekCurrent, -4, aErrNone, 0},      {aSeekCurrent, -5, aErrRange, 4},
      {aSeekCurrent, 6, aErrNone, 10},      {aSeekEnd, 0, aErrNone, 10},
      {aSeekEnd, -10, aErrNone, 0},         {aSeekEnd, 1, aErrRange, 4},
      {aSeekStart, INT64_MAX, aErrRange, 4}, {aSeekCurrent, INT64_MIN, aErrRange, 4},
      {3, 0, aErrParam, 4},
  };
  for (const auto& c : cases) {
    // Setting the position again before each case keeps a failed case from affecting the next one.
    ASSERT_EQ(aFile_Seek(h, 4, aSeekStart), aErrNone);
    EXPECT_EQ(aFile_Seek(h, c.offset, c.origin), c.err) << c.origin << "/" << c.offset;
    size_t pos = 99;
    EXPECT_EQ(aFile_GetPosition(h, &pos), aErrNone);
    EXPECT_EQ(pos, c.position) << c.origin << "/" << c.offset;
  }
  aFile_Close(&h);
}

TEST_F(FileFixture, SizeAndPosition_AreReportedWithoutMovingAndAtZero) {
  aFileHandle h = aFile_Open(make("f", "0123456789").c_str(), aFileModeRead);
  ASSERT_NE(h, nullptr);
  size_t pos = 99, size = 0;
  EXPECT_EQ(aFile_GetPosition(h, &pos), aErrNone);
  EXPECT_EQ(pos, 0u) << "position 0 must be written, not left to the caller's garbage";
  ASSERT_EQ(aFile_Seek(h, 3, aSeekStart), aErrNone);
  EXPECT_EQ(aFile_GetSize(h, &size), aErrNone);
  EXPECT_EQ(size, 10u);
  char c = 0;
  // Reading '3' shows that GetSize put the position back at 3 after jumping to the end.
  EXPECT_EQ(aFile_Read(h, &c, 1, nullptr), aErrNone);
  EXPECT_EQ(c, '3') << "GetSize moved the position";
  aFile_Close(&h);
}

TEST_F(FileFixture, Append_WritesAtEndAndReadsBackAfterWriting) {
  const std::string p = make("f", "old\n");
  aFileHandle h = aFile_Open(p.c_str(), aFileModeAppend);
  ASSERT_NE(h, nullptr);
  size_t pos = 0;
  EXPECT_EQ(aFile_GetPosition(h, &pos), aErrNone);
  EXPECT_EQ(pos, 4u) << "append handle starts at the end";
  // After the start at 4, this goes to the end, so the file becomes "old\nnew 7\n", which is 10
  // bytes.
  EXPECT_EQ(aFile_Printf(h, "%s %d\n", "new", 7), aErrNone);
  ASSERT_EQ(aFile_Seek(h, 0, aSeekStart), aErrNone);
  char line[32];
  // The read after the Printf makes sBeforeRead flush the pending output first.
  EXPECT_EQ(aFile_ReadLine(h, line, sizeof line, nullptr), aErrNone);
  EXPECT_STREQ(line, "old\n");
  size_t n = 0;
  // Append mode writes "tail" at the end even though reading stopped at 4.
  EXPECT_EQ(aFile_Write(h, "tail", 4, &n), aErrNone) << "write after read";
  EXPECT_EQ(n, 4u);
  // After the write the position is 14, the end of the file, so the next line read hits end of
  // file.
  EXPECT_EQ(aFile_ReadLine(h, line, sizeof line, nullptr), aErrEOF) << "a write leaves the position at the end";
  ASSERT_EQ(aFile_Seek(h, 4, aSeekStart), aErrNone);
  EXPECT_EQ(aFile_ReadLine(h, line, sizeof line, nullptr), aErrNone);
  EXPECT_STREQ(line, "new 7\n");
  EXPECT_EQ(aFile_Close(&h), aErrNone);
  EXPECT_EQ(slurp(p), "old\nnew 7\ntail");
}

TEST_F(FileFixture, Unbuffered_WritesReachTheFileAtOnce) {
  const std::string p = (dir / "log").string();
  aFileHandle h = aFile_Open(p.c_str(), aFileModeAppend);
  ASSERT_NE(h, nullptr);
  // Called before any other use, as setvbuf requires.
  ASSERT_EQ(aFile_SetUnbuffered(h), aErrNone);
  EXPECT_EQ(aFile_Printf(h, "line\n"), aErrNone);
  // The text is read back while the handle is still open, so it must already be in the file
  // without a flush.
  EXPECT_EQ(slurp(p), "line\n");
  aFile_Close(&h);
}

TEST_F(FileFixture, ExistsAndDelete_TellFilesFromDirectoriesAndMissingEntries) {
  const std::string file = make("f", "x");
  const std::string missing = (dir / "missing").string();
  const std::string tooLong(aFILE_MAXPATH + 1, 'a');
  EXPECT_TRUE(aFile_Exists(file.c_str()));
  EXPECT_FALSE(aFile_Exists(dir.c_str()));
  EXPECT_FALSE(aFile_Exists(missing.c_str()));
  EXPECT_FALSE(aFile_Exists(nullptr));
  EXPECT_FALSE(aFile_Exists(tooLong.c_str()));

  EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
  EXPECT_EQ(aFile_Delete(tooLong.c_str()), aErrFileNameLength);
  EXPECT_EQ(aFile_Delete(missing.c_str()), aErrNotFound);
  // The directory must survive the refused delete, as the next line checks.
  EXPECT_EQ(aFile_Delete(dir.c_str()), aErrIO);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(aFile_Delete(file.c_str()), aErrNone);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
