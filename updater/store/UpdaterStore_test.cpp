/*
 * Exercises UpdaterStore and UpdaterStoreItem on a real file system. Each test gets a fresh
 * directory from mkdtemp that TearDown removes, and Bird packs a small image, a 64-byte firmware
 * block plus an info block, whose build number ReadBirdFile reads back. The tests cover creating
 * the root, adding devices and finding them by exact name, listing builds, error results, writes
 * cut short by the file size limit, and the SHA-256 records kept beside builds.
 */
#include "store/UpdaterStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/birdtool/birdwriter.h"
#include "testing/recording_display.h"

using testing::ElementsAre;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

using qvtest::RecordingDisplay;

class UpdaterStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/updaterstore_test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array; its result is
    // copied into dir before the array goes out of scope.
    dir = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sorted so checks do not depend on the order in which entries are listed.
  static std::vector<std::string> Names(const std::vector<UpdaterStoreItem>& items) {
    std::vector<std::string> names;
    for (const auto& i : items) names.push_back(i.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  static birdwriter::Bytes Bird(uint32_t build) {
    birdwriter::Info info;
    info.build = build;
    info.version = "1.0.0";
    info.serial = 0x40F5849A;
    info.model = "QV-HUB";
    return birdwriter::Pack({birdwriter::FirmwareBlock(0, birdwriter::Bytes(64, 0x5A)), birdwriter::InfoBlock(info)});
  }

  std::string dir;
};

}  // namespace

TEST_F(UpdaterStoreTest, FreshRoot_CreatedWithParentsAndEmpty) {
  const std::string root = dir + "/a/b/updater";
  // A zero umask makes the mode bits checked below exactly those the store asked for; the old mask
  // is restored right after.
  const mode_t old = umask(0);
  UpdaterStore store = *UpdaterStore::Open(root.c_str());
  umask(old);
  EXPECT_STREQ(store.BasePath(), root.c_str());
  // Every missing level, parents included, must have been made with 0755.
  for (const std::string& level : {dir + "/a", dir + "/a/b", root}) {
    struct stat st;
    ASSERT_EQ(stat(level.c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << level;
  }
  EXPECT_FALSE(store.FindDevice(0x40F5849A, nullptr));
  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  EXPECT_TRUE(items.empty());
}

TEST_F(UpdaterStoreTest, AddDevice_CreatesDirectoryAndSettingsOnce) {
  UpdaterStore store = *UpdaterStore::Open(dir.c_str());
  const UpdaterStoreItem item = *store.AddDevice(0x40F5849A);
  EXPECT_EQ(item.path, dir);
  EXPECT_EQ(item.name, "40F5849A");
  EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(item.IsValid());
  const std::string settings = dir + "/40F5849A/.settings";
  const std::string first = ReadText(settings);
  // A new device gets a .settings with exactly these two keys, each value 24 characters long.
  EXPECT_THAT(first, testing::MatchesRegex("CREATED_TIME=.{24}\nUPDATED_TIME=.{24}\n"));
  const auto stamp = fs::last_write_time(settings);

  // Adding the same device again by name must neither rewrite the settings text nor change its
  // modification time.
  const UpdaterStoreItem again = *store.AddDevice("40F5849A");
  EXPECT_EQ(ReadText(settings), first);
  EXPECT_EQ(fs::last_write_time(settings), stamp);
  // Both items loaded the same file, so their entries compare equal.
  EXPECT_TRUE(again.settings.entries == item.settings.entries);

  UpdaterStoreItem found;
  ASSERT_TRUE(store.FindDevice(0x40F5849A, &found));
  EXPECT_EQ(found.path, dir);
  EXPECT_EQ(found.name, "40F5849A");
  EXPECT_EQ(found.type, STORE_ITEM_DIRECTORY);
  EXPECT_NE(found.settings[KeyValueStore::KEY_CREATED_TIME], nullptr);
}

TEST_F(UpdaterStoreTest, FileInPlaceOfDirectory_Fails) {
  // A file named like the device, and another file used as a root, must each be refused with the
  // exact reason text.
  std::ofstream(dir + "/40F5849A") << "not a directory";
  std::ofstream(dir + "/plain") << "x";
  UpdaterStore store = *UpdaterStore::Open(dir.c_str());
  const Result<UpdaterStoreItem> added = store.AddDevice(0x40F5849A);
  EXPECT_FALSE(added);
  EXPECT_EQ(added.reason(), "UpdaterStore: " + dir + "/40F5849A exists and is a file");
  EXPECT_EQ(UpdaterStore::Open((dir + "/plain").c_str()).reason(), "UpdaterStore: " + dir + "/plain exists and is a file");
  // A missing level below a file cannot be created.
  EXPECT_EQ(UpdaterStore::Open((dir + "/plain/sub").c_str()).reason(),
            "UpdaterStore: Could not create directory " + dir + "/plain/sub error 12");
}

TEST_F(UpdaterStoreTest, CreateStore_ReportsFailureWithCaller) {
  std::ofstream(dir + "/plain") << "x";
  RecordingDisplay display;
  // The failure goes to the display with the caller's name; the later success adds no error.
  EXPECT_EQ(_createUpdaterStore(display, dir + "/plain", "Download_Firmware"), nullptr);
  EXPECT_THAT(display.errors, ElementsAre("Failed to Create UpdaterStore in: Download_Firmware - Exception: "
                                          "UpdaterStore: " +
                                          dir + "/plain exists and is a file"));
  EXPECT_NE(_createUpdaterStore(display, dir + "/ok", "load_bird"), nullptr);
  EXPECT_EQ(display.errors.size(), 1u);
}

TEST_F(UpdaterStoreTest, FindLocalBuilds_ListsOnlyVisibleEntries) {
  UpdaterStore store = *UpdaterStore::Open(dir.c_str());
  UpdaterStoreItem device = *store.AddDevice(0x40F5849A);
  const birdwriter::Bytes a = Bird(11), b = Bird(22);
  ASSERT_EQ(device.WriteFile("11.bird", a.data(), a.size()), aErrNone);
  ASSERT_EQ(device.WriteFile("22.bird", b.data(), b.size()), aErrNone);
  // Dot files, including a leftover that looks like a partial write, and a second device must not
  // show among this device's builds.
  std::ofstream(dir + "/40F5849A/.hidden") << "x";
  std::ofstream(dir + "/40F5849A/.partial.1.2") << "left by a crash";
  store.AddDevice(0x12345678);

  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  EXPECT_THAT(Names(items), ElementsAre("11.bird", "22.bird"));
  for (const auto& item : items) {
    EXPECT_EQ(item.path, dir + "/40F5849A");
    EXPECT_EQ(item.type, STORE_ITEM_FILE);
  }
  // Listing must not create a settings file under a file entry.
  EXPECT_FALSE(fs::exists(dir + "/40F5849A/11.bird/.settings"));

  // One default item is in the vector beforehand; an unknown serial must leave it there rather
  // than clear it.
  std::vector<UpdaterStoreItem> untouched(1);
  EXPECT_TRUE(store.FindLocalBuilds(0x0BADF00D, untouched));
  EXPECT_EQ(untouched.size(), 1u);

  EXPECT_TRUE(device.FileExists("11.bird"));
  EXPECT_FALSE(device.FileExists("33.bird"));
  EXPECT_EQ(device.ReadBirdFile("22.bird")->GetBuild(), 22u);
}

// The root's own path is not part of the search: a root below a directory
// named after a device must not make the device, or another one, turn up.
TEST_F(UpdaterStoreTest, RootPathHoldingSerial_DoesNotMatchOtherEntries) {
  // The root lies below a directory named like the device, so a search that looked at full paths
  // would match it.
  const std::string root = dir + "/40F5849A/updater";
  UpdaterStore store = *UpdaterStore::Open(root.c_str());
  store.AddDevice(0x12345678);
  UpdaterStoreItem item;
  EXPECT_FALSE(store.FindDevice(0x40F5849A, &item));
  // A failed search leaves the item default and thus invalid.
  EXPECT_FALSE(item.IsValid());
  store.AddDevice(0x40F5849A);
  ASSERT_TRUE(store.FindDevice(0x40F5849A, &item));
  EXPECT_EQ(item.name, "40F5849A");
  EXPECT_EQ(item.path, root);
  // Only the exact name is the device: a part of it, or a backup beside it
  // that sorts first, is not.
  EXPECT_FALSE(store.FindDevice("F5849", nullptr));
  const std::string backup = root + "/40F5849A.old";
  // The backup's name starts with the device's name and sorts before it, so a prefix or substring
  // match would return it.
  ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
  store.AddDevice(0x40F5849A);
  ASSERT_TRUE(store.FindDevice(0x40F5849A, &item));
  EXPECT_EQ(item.name, "40F5849A");
  fs::remove_all(root + "/40F5849A");
  // With only the backup left, the exact-name rule must report no device.
  EXPECT_FALSE(store.FindDevice(0x40F5849A, &item)) << "found the backup";
}

TEST_F(UpdaterStoreTest, ReadBirdFile_InvalidFilesFailWithPath) {
  UpdaterStore store = *UpdaterStore::Open(dir.c_str());
  UpdaterStoreItem device = *store.AddDevice(0x40F5849A);
  const unsigned char notBird[] = "BIRD\1\1 nothing";
  ASSERT_EQ(device.WriteFile("1.bird", notBird, sizeof notBird), aErrNone);
  // A missing file and a malformed one fail alike, with the full path in the reason.
  for (const char* file : {"missing.bird", "1.bird"})
    EXPECT_EQ(device.ReadBirdFile(file).reason(), "Invalid bird " + dir + "/40F5849A/" + file);
  // A good header on a broken stream fails in BirdFile itself.
  const unsigned char badStream[] = "bird\1\1 not zlib";
  ASSERT_EQ(device.WriteFile("2.bird", badStream, sizeof badStream), aErrNone);
  EXPECT_EQ(device.ReadBirdFile("2.bird").reason(), "Failed to load bird data");
}

TEST_F(UpdaterStoreTest, WriteFile_Errors) {
  UpdaterStore store = *UpdaterStore::Open(dir.c_str());
  UpdaterStoreItem device = *store.AddDevice(0x40F5849A);
  const unsigned char bytes[] = {1, 2, 3};
  EXPECT_EQ(device.WriteFile("1.bird", nullptr, 3), aErrNotFound);
  // An item for a directory that was never made: the file cannot be created there, which WriteFile
  // also reports as aErrNotFound.
  UpdaterStoreItem gone(dir.c_str(), "NOTADEVICE", STORE_ITEM_DIRECTORY);
  EXPECT_EQ(gone.WriteFile("1.bird", bytes, sizeof bytes), aErrNotFound);
  fs::create_directory(dir + "/40F5849A/3.bird");
  // A folder in the file's place is a file that cannot be opened, not a
  // failed write.
  EXPECT_EQ(device.WriteFile("3.bird", bytes, sizeof bytes), aErrNotFound) << "a directory in the way";
  // The failed writes left the device's settings in place.
  EXPECT_THAT(ReadText(dir + "/40F5849A/.settings"), HasSubstr("CREATED_TIME="));
}

// A write cut short (full disk, here the file size limit) must not leave a
// partial image under the build's name, nor damage the image already there.
TEST_F(UpdaterStoreTest, InterruptedWrite_KeepsOldImage) {
  UpdaterStore store = *UpdaterStore::Open(dir.c_str());
  UpdaterStoreItem device = *store.AddDevice(0x40F5849A);
  const birdwriter::Bytes old = Bird(11);
  ASSERT_EQ(device.WriteFile("11.bird", old.data(), old.size()), aErrNone);
  const birdwriter::Bytes big(256 * 1024, 0x77);

  struct rlimit limit;
  // The soft file size limit drops to 64 KiB and SIGXFSZ is ignored, so writing the 256 KiB image
  // fails with an error instead of ending the process; both are restored before any check.
  getrlimit(RLIMIT_FSIZE, &limit);
  const struct rlimit saved = limit;
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  // One write replaces an existing build and the other creates a new one; both must fail.
  const aErr replace = device.WriteFile("11.bird", big.data(), big.size());
  const aErr fresh = device.WriteFile("12.bird", big.data(), big.size());
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_NE(replace, aErrNone);
  EXPECT_NE(fresh, aErrNone);
  EXPECT_EQ(device.ReadBirdFile("11.bird")->GetBuild(), 11u);
  EXPECT_FALSE(device.FileExists("12.bird"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/40F5849A")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Only the settings and the old build remain: no temporary file and no partial 12.bird.
  EXPECT_THAT(names, ElementsAre(".settings", "11.bird"));

  // With the limit back, the same large write succeeds and the file holds every byte.
  ASSERT_EQ(device.WriteFile("11.bird", big.data(), big.size()), aErrNone);
  EXPECT_EQ(fs::file_size(dir + "/40F5849A/11.bird"), big.size());
}

namespace {

// A build written with its record checks as verified (and passes
// sha256sum -c in its directory); a changed byte, a missing record and a
// record that is no hash each give their own verdict; writing other bytes
// under the same name renews the record.
TEST_F(UpdaterStoreTest, HashRecord_WrittenBesideTheBuildAndChecked) {
  UpdaterStore store = *UpdaterStore::Open(dir.c_str());
  UpdaterStoreItem device = *store.AddDevice(0x40F5849A);
  const birdwriter::Bytes a = Bird(11), b = Bird(22);
  // Starts true so the test sees WriteFileWithHash clear it.
  bool recordFailed = true;
  ASSERT_EQ(device.WriteFileWithHash("11.bird", a.data(), a.size(), recordFailed), aErrNone);
  EXPECT_FALSE(recordFailed);
  const std::string folder = dir + "/40F5849A";
  EXPECT_THAT(ReadText(folder + "/11.bird.sha256"), testing::MatchesRegex("[0-9a-f]{64}  11\\.bird\n"));
  // The record must be accepted by the standard sha256sum tool run from the device directory.
  EXPECT_EQ(std::system(("cd '" + folder + "' && sha256sum --quiet -c 11.bird.sha256").c_str()), 0);
  std::string path;
  EXPECT_EQ(device.CheckBirdFile("11.bird", &path), UpdaterStoreItem::HashCheck::VERIFIED);
  EXPECT_EQ(path, folder + "/11.bird");

  birdwriter::Bytes changed = a;
  changed[changed.size() / 2] ^= 0x01;
  // The build is overwritten directly, bypassing the store, so its record still names the old
  // bytes.
  std::ofstream(folder + "/11.bird", std::ios::binary).write(reinterpret_cast<const char*>(changed.data()),
                                                             std::streamsize(changed.size()));
  EXPECT_EQ(device.CheckBirdFile("11.bird"), UpdaterStoreItem::HashCheck::MISMATCH);

  ASSERT_EQ(device.WriteFileWithHash("11.bird", b.data(), b.size(), recordFailed), aErrNone);
  EXPECT_EQ(device.CheckBirdFile("11.bird"), UpdaterStoreItem::HashCheck::VERIFIED) << "record not renewed";

  ASSERT_EQ(device.WriteFile("12.bird", a.data(), a.size()), aErrNone);
  // Written without a record, the build is UNVERIFIED; a record holding no hash then makes it
  // UNREADABLE.
  EXPECT_EQ(device.CheckBirdFile("12.bird"), UpdaterStoreItem::HashCheck::UNVERIFIED);
  std::ofstream(folder + "/12.bird.sha256") << "not a hash  12.bird\n";
  EXPECT_EQ(device.CheckBirdFile("12.bird"), UpdaterStoreItem::HashCheck::UNREADABLE);

  EXPECT_TRUE(UpdaterStoreItem::IsHashName("11.bird.sha256"));
  EXPECT_FALSE(UpdaterStoreItem::IsHashName("11.bird"));
  // The suffix alone is no record name, and ".sha256" without ".bird" before it is not one either.
  EXPECT_FALSE(UpdaterStoreItem::IsHashName(".bird.sha256"));
  EXPECT_FALSE(UpdaterStoreItem::IsHashName("notes.sha256"));
}

// A record in the way that cannot be replaced stops the write before the
// build's file is touched: no file may sit beside a record of other bytes.
TEST_F(UpdaterStoreTest, HashRecord_ThatCannotBeReplacedStopsTheWrite) {
  UpdaterStore store = *UpdaterStore::Open(dir.c_str());
  UpdaterStoreItem device = *store.AddDevice(0x40F5849A);
  const birdwriter::Bytes a = Bird(11);
  bool recordFailed = false;
  // A directory with a child sits where the record goes, so unlink cannot remove it and the write
  // must stop before the build is created.
  fs::create_directories(dir + "/40F5849A/11.bird.sha256/occupied");
  EXPECT_NE(device.WriteFileWithHash("11.bird", a.data(), a.size(), recordFailed), aErrNone);
  EXPECT_FALSE(fs::exists(dir + "/40F5849A/11.bird"));
}

// A build that cannot be replaced keeps its old bytes and their record.
TEST_F(UpdaterStoreTest, HashRecord_StaysWithTheOldBuildWhenTheNewOneCannotBeWritten) {
  UpdaterStore store = *UpdaterStore::Open(dir.c_str());
  UpdaterStoreItem device = *store.AddDevice(0x40F5849A);
  const birdwriter::Bytes a = Bird(11);
  const birdwriter::Bytes big(256 * 1024, 0x77);
  bool recordFailed = false;
  ASSERT_EQ(device.WriteFileWithHash("11.bird", a.data(), a.size(), recordFailed), aErrNone);

  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  const struct rlimit saved = limit;
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  // The 256 KiB image exceeds the 64 KiB limit, so the build write fails after the differing old
  // record was removed.
  const aErr replaced = device.WriteFileWithHash("11.bird", big.data(), big.size(), recordFailed);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_NE(replaced, aErrNone);
  // recordFailed stays false because the build itself failed, and the restored record must still
  // verify the old bytes.
  EXPECT_FALSE(recordFailed);
  EXPECT_EQ(device.CheckBirdFile("11.bird"), UpdaterStoreItem::HashCheck::VERIFIED);
}

}  // namespace
