#include "store/KeyValueStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/Log.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

namespace {

class KeyValueStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvstore_test.XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string ReadText(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Everything in the directory: a failed save must leave no stray files.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
};

}  // namespace

TEST(KeyValueStoreParse, LineForms) {
  struct Case {
    const char* line;
    bool entry;
    const char* key;
    const char* value;
  } cases[] = {
      {"  KEY =  value  \n", true, "KEY", "value"},
      {"#x=1\n", false, "", ""},
      {" #x=1\n", true, "#x", "1"},
      {"\n", false, "", ""},
      {"A\n", false, "", ""},
      {"A=\n", true, "A", ""},
      {"K=v\r\n", true, "K", "v"},
      {"\tk\t=\tv w \n", true, "k", "v w"},
      {"x=a=b\n", true, "x", "a=b"},
      {"no equals sign\n", false, "", ""},
      {"   \n", false, "", ""},
      {" = value\n", false, "", ""},
      {"K=last line without newline", true, "K", "last line without newline"},
  };
  for (const Case& c : cases) {
    std::string key, value;
    EXPECT_EQ(KeyValueStore::ParseLine(c.line, key, value), c.entry) << c.line;
    if (c.entry) {
      EXPECT_EQ(key, c.key) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

TEST_F(KeyValueStoreTest, Load_LaterLineWinsAndCommentsSkipped) {
  WriteText(".settings", "# comment\n\nA=1\n  B = two words \nA=2\n#C=3\n");
  const KeyValueStore store(Path(".settings").c_str());
  EXPECT_THAT(store.entries, ElementsAre(Pair("A", "2"), Pair("B", "two words")));
  EXPECT_FALSE(store.dirty);
  EXPECT_EQ(store.filename, Path(".settings"));
}

TEST_F(KeyValueStoreTest, OverlongLine_TailIsNotReadAsEntry) {
  // The line is longer than the line buffer; its tail looks like an entry.
  WriteText(".settings", "A=1\nLONG=" + std::string(2100, 'x') + "=tail\nB=2\n");
  const KeyValueStore store(Path(".settings").c_str());
  EXPECT_THAT(store.entries, ElementsAre(Pair("A", "1"), Pair("B", "2")));
  // A zero byte early in the long line: still one line, still no entry; and
  // a short line holding one is no entry either (not even its first part).
  WriteText(".settings", "A=1\nL=1" + std::string(1, '\0') + std::string(2100, 'x') + "=tail\nC=3" +
                             std::string(1, '\0') + "9\nB=2\n");
  const KeyValueStore zeros(Path(".settings").c_str());
  EXPECT_THAT(zeros.entries, ElementsAre(Pair("A", "1"), Pair("B", "2")));
}

// An entry that Load could not read back as itself (too long for a line, or
// one that would split into other entries) is refused, and the save that
// would have lost it fails with the file as it was.
TEST_F(KeyValueStoreTest, EntryThatCouldNotBeReadBack_RefusedAndSaveFails) {
  const std::string fits(KeyValueStore::LINE_BUFFER_SIZE - 4, 'x');  // "K=" + value + "\n" fills the buffer
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"longer than a line", fits + "x"},
      {"line feed", "7.bird\nLATEST_DOWNLOAD=1.bird"},
      {"carriage return", "7.bird\r"},
      {"zero byte", std::string("7.bird\0tail", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(".settings", "A=1\n");
    KeyValueStore store(Path(".settings").c_str());
    EXPECT_TRUE(store.Add("B", "2"));
    EXPECT_FALSE(store.Add("K", c.value));
    EXPECT_FALSE(store.Save(nullptr));
    EXPECT_EQ(ReadText(".settings"), "A=1\n");
  }
  // The longest entry that fits comes back whole.
  WriteText(".settings", "A=1\n");
  KeyValueStore store(Path(".settings").c_str());
  ASSERT_TRUE(store.Add("K", fits));
  ASSERT_TRUE(store.Save(nullptr));
  const KeyValueStore reread(Path(".settings").c_str());
  EXPECT_EQ(reread.GetString("K", ""), fits);
}

TEST_F(KeyValueStoreTest, Getters_ConvertAndInsertAbsentKeys) {
  WriteText(".settings", "HEX=0x0000ABCD\nPLAIN_HEX=ff\nBOOL_TRUE=true\nBOOL_ONE=1\nINT=12abc\nDBL=2.5\nEMPTY=\n");
  KeyValueStore store(Path(".settings").c_str());
  EXPECT_EQ(store.GetHex("HEX", 1), 0xABCDu);
  EXPECT_EQ(store.GetHex("PLAIN_HEX", 1), 0xFFu);
  EXPECT_FALSE(store.GetBOOL("BOOL_TRUE", true));
  EXPECT_TRUE(store.GetBOOL("BOOL_ONE", false));
  EXPECT_EQ(store.GetInt("INT", 0), 12);
  EXPECT_DOUBLE_EQ(store.GetDouble("DBL", 0), 2.5);
  EXPECT_EQ(store.GetInt("EMPTY", 9), 9);

  EXPECT_EQ(store["MISSING"], nullptr);
  EXPECT_EQ(store.GetString("MISSING", "fb"), "fb");
  EXPECT_EQ(store.GetString("MISSING", nullptr), "");
  EXPECT_EQ(store["MISSING"], nullptr) << "GetString must not insert";
  EXPECT_EQ(store.GetInt("MISSING", 7), 7);
  ASSERT_NE(store["MISSING"], nullptr);
  EXPECT_STREQ(store["MISSING"], "");
  EXPECT_FALSE(store.dirty);

  store.Save(nullptr);
  EXPECT_THAT(ReadText(".settings"), HasSubstr("\nMISSING=\n"));
}

TEST_F(KeyValueStoreTest, Add_SetsDirtyOnlyOnChange) {
  KeyValueStore store;
  struct Step {
    const char* what;
    std::function<void()> act;
    bool dirty;
  } steps[] = {
      {"first Add", [&] { store.Add("K", 5); }, true},
      {"Save", [&] { store.Save(Path(".settings").c_str()); }, false},
      {"same int again", [&] { store.Add("K", 5); }, false},
      {"same text", [&] { store.Add("K", "5"); }, false},
      {"other value", [&] { store.Add("K", 6); }, true},
      {"Save again", [&] { store.Save(nullptr); }, false},
      {"hex", [&] { store.AddHex("H", 0xABCD); }, true},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(store.dirty, s.dirty) << s.what;
  }
  EXPECT_STREQ(store["H"], "0x0000ABCD");
  store.Add("D", 1.5);
  EXPECT_STREQ(store["D"], "1.500000");
}

TEST_F(KeyValueStoreTest, CleanSave_WritesNoNewUpdatedTime) {
  KeyValueStore store;
  store.Add("K", 5);
  store.Save(Path(".settings").c_str());
  EXPECT_NE(store[KeyValueStore::KEY_UPDATED_TIME], nullptr);
  WriteText(".settings", "K=5\nUPDATED_TIME=old\n");
  KeyValueStore again(Path(".settings").c_str());
  again.Add("K", 5);
  EXPECT_TRUE(again.Save(nullptr));
  EXPECT_EQ(ReadText(".settings"), "K=5\nUPDATED_TIME=old\n");
}

TEST_F(KeyValueStoreTest, MergeClearAndCopy) {
  KeyValueStore a, b;
  EXPECT_TRUE(a.Add(b));
  EXPECT_FALSE(a.dirty) << "merging an empty store changes nothing";
  b.Add("X", "1");
  b.Add("Y", "2");
  a.Add("X", "0");
  a.Save(Path("a").c_str());
  a.Add(b);
  EXPECT_TRUE(a.dirty);
  EXPECT_THAT(a.entries, ElementsAre(Pair("UPDATED_TIME", testing::_), Pair("X", "1"), Pair("Y", "2")));
  const KeyValueStore copy = a;
  a.Clear();
  EXPECT_TRUE(a.entries.empty());
  EXPECT_TRUE(a.dirty);
  EXPECT_EQ(copy.entries.size(), 3u);
  EXPECT_EQ(copy.filename, Path("a"));
}

TEST_F(KeyValueStoreTest, MissingFile_CreatedWithTimeStamps) {
  const KeyValueStore store(Path(".settings").c_str());
  EXPECT_FALSE(store.dirty);
  EXPECT_EQ(store.filename, Path(".settings"));
  ASSERT_NE(store[KeyValueStore::KEY_CREATED_TIME], nullptr);
  ASSERT_NE(store[KeyValueStore::KEY_UPDATED_TIME], nullptr);
  // ctime form without its line feed, e.g. "Wed Jun 30 21:49:08 1993".
  EXPECT_EQ(std::string(store[KeyValueStore::KEY_CREATED_TIME]).size(), 24u);
  const KeyValueStore reread(Path(".settings").c_str());
  EXPECT_EQ(reread.entries, store.entries);
  EXPECT_EQ(Listing(), std::vector<std::string>{".settings"});
}

TEST_F(KeyValueStoreTest, MissingDirectory_KeepsStampsInMemoryOnly) {
  Log::SetOutput(std::tmpfile());
  Log::ActivatePackage(DEBUG_Attributes);
  const std::string path = Path("absent/.settings");
  const KeyValueStore store(path.c_str());
  std::fflush(Log::fh);
  std::rewind(Log::fh);
  char text[4096] = {};
  std::fread(text, 1, sizeof text - 1, Log::fh);
  std::fclose(Log::fh);
  Log::SetOutput(nullptr);
  Log::DeactivatePackage(DEBUG_Attributes);

  EXPECT_EQ(store.filename, path);
  EXPECT_NE(store[KeyValueStore::KEY_CREATED_TIME], nullptr);
  EXPECT_NE(store[KeyValueStore::KEY_UPDATED_TIME], nullptr);
  EXPECT_TRUE(Listing().empty());
  EXPECT_THAT(text, HasSubstr("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"));
  EXPECT_THAT(text, HasSubstr("Attibutes: Error - cannot open attributes file for writting: '" + path + "' (2)\n"));
}

TEST_F(KeyValueStoreTest, UnwritableTarget_KeepsDirtyAndLeavesNoTemporary) {
  std::filesystem::create_directory(Path("a_directory"));
  WriteText("a_file", "x");
  const std::string targets[] = {Path("a_directory"), Path("a_file/.settings"), Path("absent/.settings")};
  for (const std::string& target : targets) {
    KeyValueStore store;
    store.Add("K", "v");
    store.Save(target.c_str());
    EXPECT_TRUE(store.dirty) << target;
    EXPECT_STREQ(store["K"], "v") << target;
    EXPECT_EQ(Listing(), (std::vector<std::string>{"a_directory", "a_file"})) << target;
    EXPECT_TRUE(std::filesystem::is_empty(Path("a_directory"))) << target;
  }
}

// A disk that fills up mid-save: the file size limit makes the write fail the
// same way, after part of the new content has gone out.
TEST_F(KeyValueStoreTest, WriteFailureMidSave_KeepsOldFile) {
  WriteText(".settings", "HISTORY=precious\n");
  KeyValueStore store(Path(".settings").c_str());
  for (int i = 0; i < 200; i++) store.Add(("K" + std::to_string(i)).c_str(), std::string(100, 'v'));

  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  store.Save(nullptr);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(ReadText(".settings"), "HISTORY=precious\n");
  EXPECT_TRUE(store.dirty);
  EXPECT_EQ(Listing(), std::vector<std::string>{".settings"});

  store.Save(nullptr);
  EXPECT_FALSE(store.dirty);
  const KeyValueStore reread(Path(".settings").c_str());
  EXPECT_TRUE(reread.entries == store.entries);
}

// Something that is not a readable settings file holds records this store
// cannot see: it is never replaced, and saving reports the failure. A pipe
// must not block the load.
TEST_F(KeyValueStoreTest, UnreadableFile_IsNeverReplaced) {
  for (const char* kind : {"directory", "pipe"}) {
    SCOPED_TRACE(kind);
    const std::string path = Path(".settings");
    std::filesystem::remove_all(path);
    if (std::string(kind) == "directory") {
      std::filesystem::create_directory(path);
    } else {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    KeyValueStore store(path.c_str());
    EXPECT_TRUE(store.failed);
    store.Add("LATEST_DOWNLOAD", "7.bird");
    EXPECT_FALSE(store.Save(nullptr));
    EXPECT_EQ(std::filesystem::is_directory(path), std::string(kind) == "directory");
    EXPECT_EQ(std::filesystem::is_fifo(path), std::string(kind) == "pipe");
  }
}

// Two processes with the same device: each save keeps what the other one
// recorded since this one loaded, and its own changes win for its keys.
TEST_F(KeyValueStoreTest, StaleStore_KeepsWhatAnotherRecordedMeanwhile) {
  const std::string path = Path(".settings");
  WriteText(".settings", "CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\n");
  KeyValueStore update(path.c_str());    // an update loads, then runs for a while
  KeyValueStore download(path.c_str());  // a download starts and ends meanwhile
  download.Add("LATEST_DOWNLOAD", "6.bird");
  ASSERT_TRUE(download.Save(nullptr));
  update.Add("LATEST_TRANSFER", "5.bird");
  ASSERT_TRUE(update.Save(nullptr));
  const std::string text = ReadText(".settings");
  EXPECT_THAT(text, HasSubstr("LATEST_DOWNLOAD=6.bird\n"));
  EXPECT_THAT(text, HasSubstr("LATEST_TRANSFER=5.bird\n"));
  EXPECT_THAT(text, HasSubstr("CREATED_TIME=then\n"));
}

// A temporary file left by a killed writer goes at the next save in its
// folder; a running writer's stays.
TEST_F(KeyValueStoreTest, Save_RemovesTemporariesOfWritersThatAreGone) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string gone = ".partial." + std::to_string(child) + ".0";
  const std::string live = ".partial." + std::to_string(getpid()) + ".999";
  WriteText(gone, std::string(1000, 'x'));
  WriteText(live, "y");
  KeyValueStore store(Path(".settings").c_str());
  EXPECT_FALSE(std::filesystem::exists(Path(gone)));
  EXPECT_TRUE(std::filesystem::exists(Path(live)));
}
