// BIRD files that load but must never reach a module nor the store: a file
// given with "-U -f" and an image the update server sends for "-G".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/trial_server.h"
#include "testing/updater_run.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";

std::string Block(uint8_t type, const std::string& data) { return std::string(1, char(type)) + Be32(uint32_t(data.size())) + data; }

std::string Image(uint32_t address, size_t bytes) {
  std::string out = Be32(address);
  for (size_t i = 0; i < bytes; ++i) out += char(i * 13 + 5);
  return out;
}

std::string Info(const char* build) {
  char text[65];
  std::snprintf(text, sizeof text, "%-16s%-16s%08X%-8s%-16s", build, "2.15.3", kSerial, "", "QVServo8");
  return std::string(text, 64);
}

// Block count, blocks, checksum word; `declared` < 0 writes the real count.
std::string Content(const std::vector<std::string>& blocks, long declared = -1) {
  std::string out = Be32(uint32_t(declared < 0 ? long(blocks.size()) : declared));
  for (const std::string& b : blocks) out += b;
  return out + Be32(0x12345678);
}

std::string File(const std::string& content, const char* header = "bird\x01\x01") {
  uLongf size = compressBound(uLong(content.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
           uLong(content.size()));
  packed.resize(size);
  return std::string(header, 6) + packed;
}

struct BadFile {
  const char* what;
  std::string bytes;
  bool storable = false;  // sound as a file, only unfit for an update
};

std::vector<BadFile> BadFiles() {
  const std::string loader = Block(0, Image(0x10000000, 200));
  const std::string firmware = Block(1, Image(0x4000, 1500));
  const std::string info = Block(4, Info("700"));
  std::string trailing = Content({loader, firmware, info}) + "x";
  return {
      {"another magic", File(Content({loader, firmware, info}), "BIRD\x01\x01")},
      {"another format version", File(Content({loader, firmware, info}), "bird\x02\x01")},
      {"block count far above the blocks", File(Content({loader, firmware, info}, 4000))},
      {"bytes after the checksum", File(trailing)},
      {"firmware block without image bytes", File(Content({loader, Block(1, Be32(0x4000)), info}))},
      {"no firmware block", File(Content({loader, info})), true},
  };
}

}  // namespace

// On a tool that took these files, "-U" went on to look for the module
// (which sends multicast), hence the private network.
TEST(NetnsBadFiles, UpdateRefusesTheFileBeforeLookingForTheModule) {
  qvtest::TempDir work;
  for (const BadFile& f : BadFiles()) {
    const std::string path = work / "bad.bird";
    write_file(path, f.bytes);
    const ProgramResult r = run_updater({"-U", "-d", kSerialText, "-f", path, "-i", work / "store", "-u",
                                         "http://127.0.0.1:" + std::to_string(unused_port()) + "/cgi/u"});
    EXPECT_EQ(r.exit_code, 1) << f.what;
    EXPECT_THAT(r.err, HasSubstr("Failed to load bird file")) << f.what << "\n" << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("connect"))) << f.what;
  }
}

TEST(BadFiles, DownloadRefusesTheImageAndLeavesTheStoreAsItWas) {
  qvtest::TempDir work;
  const fs::path device_dir = work.path() / "store" / "updater" / kSerialText;
  fs::create_directories(device_dir);
  write_file(device_dir / ".settings", "LATEST_DOWNLOAD=600.bird\n");
  for (const BadFile& f : BadFiles()) {
    if (f.storable) continue;
    const fs::path data = work.path() / "data";
    fs::remove_all(data);
    TrialDevice device;
    device.serial = kSerial;
    device.builds = {{"700", "2.15.3"}};
    device.images["700"] = f.bytes;
    add_device(data, device);
    TrialServer server(data);
    const ProgramResult r = run_updater({"-G", "-d", kSerialText, "-u", server.url(), "-i", work / "store"});
    EXPECT_EQ(r.exit_code, 1) << f.what;
    EXPECT_THAT(r.err, HasSubstr("Failed to retrieve a valid BIRD file")) << f.what;
    EXPECT_FALSE(fs::exists(device_dir / "700.bird")) << f.what;
    EXPECT_EQ(read_file(device_dir / ".settings"), "LATEST_DOWNLOAD=600.bird\n") << f.what;
  }
}

// A pipe named with "-f" is refused at once instead of waiting for a writer.
TEST(NetnsBadFiles, UpdateRefusesAPipeForAFile) {
  qvtest::TempDir work;
  const std::string pipe = work / "fw.bird";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  const ProgramResult r = run_updater({"-U", "-d", kSerialText, "-f", pipe, "-i", work / "store", "-u",
                                       "http://127.0.0.1:" + std::to_string(unused_port()) + "/cgi/u"},
                                      false, 20);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Failed to load bird file"));
}

// Stores that "-G" must neither lose records in nor report success for.
class BadStores : public ::testing::Test {
 protected:
  void SetUp() override {
    TrialDevice device;
    device.serial = kSerial;
    device.builds = {{"700", "2.15.3"}};
    device.images["700"] = make_bird(work_.path() / "700.bird", "700", "2.15.3");
    add_device(work_.path() / "data", device);
    fs::create_directories(device_dir());
  }
  fs::path device_dir() const { return work_.path() / "store" / "updater" / kSerialText; }
  ProgramResult get(const TrialServer& server) {
    return run_updater({"-G", "-d", kSerialText, "-u", server.url(), "-i", work_ / "store"}, false, 30);
  }
  qvtest::TempDir work_;
};

TEST_F(BadStores, SettingsThatCannotBeReadFailTheDownloadAndStayAsTheyAre) {
  TrialServer server(work_.path() / "data");
  for (const char* kind : {"directory", "pipe"}) {
    const fs::path settings = device_dir() / ".settings";
    fs::remove_all(settings);
    if (std::string(kind) == "directory") {
      fs::create_directories(settings / "keep");
    } else {
      ASSERT_EQ(mkfifo(settings.c_str(), 0644), 0);
    }
    const ProgramResult r = get(server);
    EXPECT_EQ(r.exit_code, 1) << kind;
    EXPECT_THAT(r.err, HasSubstr("Cannot read settings file " + settings.string())) << kind;
    EXPECT_TRUE(std::string(kind) == "directory" ? fs::is_directory(settings / "keep") : fs::is_fifo(settings))
        << kind;
  }
}

TEST_F(BadStores, BackupBesideTheDeviceIsNotTheDevice) {
  const fs::path backup = work_.path() / "store" / "updater" / (std::string(kSerialText) + ".old");
  fs::create_directories(backup);
  write_file(backup / ".settings", "LATEST_DOWNLOAD=1.bird\n");
  fs::remove_all(device_dir());
  TrialServer server(work_.path() / "data");
  const ProgramResult r = get(server);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(device_dir() / "700.bird"));
  EXPECT_FALSE(fs::exists(backup / "700.bird"));
  EXPECT_EQ(read_file(backup / ".settings"), "LATEST_DOWNLOAD=1.bird\n");
}

TEST_F(BadStores, TemporaryLeftByAKilledDownloadIsCleanedNextTime) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const fs::path left = device_dir() / (".partial." + std::to_string(child) + ".0");
  write_file(left, std::string(4096, 'x'));
  TrialServer server(work_.path() / "data");
  EXPECT_EQ(get(server).exit_code, 0);
  EXPECT_FALSE(fs::exists(left));
}
