/*
 * Tests the update flow's decisions without a network: which build to use from the store and its
 * settings, whether a BIRD file fits the simulated module, how load_bird finds a file, and which
 * inputs make Update_Firmware fail early. Each test writes synthetic BIRD files into a Scratch
 * temporary directory. It then compares the exact text the display prints, captured from stdout
 * for info lines and from stderr for errors. The Updater points at a local port where nothing
 * listens, so any server request fails at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/CLI_Display.h"
#include "flows/UpdateFlow.h"
#include "flows/Updater.h"
#include "sim/birdtool/birdwriter.h"
#include "store/UpdaterStore.h"
#include "testing/objects_sim.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSerial = qvtest::kSimSerial;
// Nothing listens there: the server is "unreachable" at once.
constexpr const char* kNoServer = "http://127.0.0.1:1";

// Temporary directory for one test; the destructor removes it with everything inside, also when an
// assertion ends the test early.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/qv_flows_XXXXXX";
    path = mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(path); }
  std::string path;
};

// Whole file as a string, used to prove a settings file is unchanged byte for byte.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

birdwriter::Bytes Image(size_t n, uint8_t seed) {
  birdwriter::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// A loader and a firmware block; device-specific unless generic.
std::string WriteBird(const std::string& path, uint32_t build, uint32_t serial, const char* model, bool generic) {
  // The loader and firmware images are fixed; only the info block varies with the arguments, and a
  // generic file also gets a serial-offset block ahead of it.
  std::vector<birdwriter::Block> blocks = {birdwriter::LoaderBlock(0x10000000, Image(40, 1)),
                                           birdwriter::FirmwareBlock(0, Image(300, 2))};
  if (generic) blocks.push_back(birdwriter::SerialOffsetBlock(0x20, 0));
  birdwriter::Info info;
  info.build = build;
  info.version = "2.11.2";
  info.serial = serial;
  info.generic = generic;
  info.model = model;
  blocks.push_back(birdwriter::InfoBlock(info));
  // EXPECT rather than ASSERT: a failed write marks the test failed, but the path is still
  // returned.
  EXPECT_TRUE(birdwriter::WriteFile(path, birdwriter::Pack(blocks)));
  return path;
}

struct BuildCase {
  const char* name;
  std::vector<uint32_t> stored;  // builds in the device directory
  std::string download;          // LATEST_DOWNLOAD, "" for none
  std::string transfer;          // LATEST_TRANSFER, "" for none
  uint32_t server;
  uint32_t expected;
  std::string messages;
};

class BuildChoice : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildChoice, TakesStoredServerBuildThenLatestDownloadThenLatestTransfer) {
  const BuildCase& c = GetParam();
  Scratch dir;
  UpdaterStore store = *UpdaterStore::Open(dir.path.c_str());
  UpdaterStoreItem item = *store.AddDevice(kSerial);
  for (uint32_t b : c.stored)
    WriteBird(item.path + "/" + item.name + "/" + std::to_string(b) + ".bird", b, kSerial, "QVServo8", false);
  if (!c.download.empty()) item.settings.Add("LATEST_DOWNLOAD", c.download);
  if (!c.transfer.empty()) item.settings.Add("LATEST_TRANSFER", c.transfer);
  // Copy of the settings, compared after the call to prove that choosing a build only reads them.
  const auto before = item.settings.entries;

  CLI_Display display;
  testing::internal::CaptureStdout();
  // Traces: server build 500 that is stored gives 500 silently; server 500 that is not stored
  // prints the newer-firmware line and falls to the download setting 700; with server 0 the
  // transfer setting 800 is used, also when the download setting is unreadable text; with nothing
  // known the result is 0 and nothing is printed.
  EXPECT_EQ(_choose_build(display, item, c.server), c.expected);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.messages);
  EXPECT_EQ(item.settings.entries, before) << "reading the settings must not add keys";
}

const char* kNewer = "New firmware is available.  Updater will proceed if valid firmware is found locally.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildChoice,
    testing::Values(
        BuildCase{"ServerBuildStored", {500}, "700.bird", "", 500, 500, ""},
        BuildCase{"ServerBuildMissingFallsToDownload", {}, "700.bird", "800.bird", 500, 700,
                  std::string(kNewer) + "Updating with the Latest Download\n"},
        BuildCase{"NoServerFallsToTransfer", {}, "", "800.bird", 0, 800, "Updating with the Latest Transfer\n"},
        BuildCase{"UnreadableSettingFallsThrough", {}, "junk", "800.bird", 0, 800,
                  "Updating with the Latest Transfer\n"},
        BuildCase{"NothingKnown", {}, "", "", 0, 0, ""}),
    [](const testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

// A device missing from the store must not pick up a matching file from the working directory:
// 500.bird lies there, yet the result is 0 after the newer-firmware line.
TEST(BuildChoiceUnknownDevice, NeverReadsTheWorkingDirectory) {
  Scratch dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  WriteBird(dir.path + "/500.bird", 500, kSerial, "QVServo8", false);
  UpdaterStoreItem none;
  CLI_Display display;
  testing::internal::CaptureStdout();
  EXPECT_EQ(_choose_build(display, none, 500), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kNewer);
  // Restored before Scratch's destructor runs, so the directory being removed is no longer the
  // working directory; EXPECT failures above do not skip this line.
  fs::current_path(cwd);
}

// ---- validation against a simulated module (serial kSerial, QVServo8) -----

struct ValidateCase {
  const char* name;
  uint32_t fileSerial;
  const char* model;
  bool generic;
  bool empty;
  uint32_t moduleSerial;
  bool expected;
  std::string errors;
};

class Validate : public qvtest::SimModuleTest, public testing::WithParamInterface<ValidateCase> {};

// The module's serial is set before Start, and a generic file has its serial replaced by kSerial
// before validation. Only a model mismatch prints an error; the other refusals return false
// silently.
TEST_P(Validate, AcceptsOnlyFilesForThisDeviceAndModel) {
  const ValidateCase& c = GetParam();
  qvsim::ModuleConfig config = qvtest::SimConfig();
  config.serial = c.moduleSerial;
  Start(config);
  Scratch dir;
  BirdFile file;
  // An empty case leaves a default BirdFile with no blocks.
  if (!c.empty) {
    file = std::move(*BirdFile::Open(WriteBird(dir.path + "/f.bird", 1, c.fileSerial, c.model, c.generic)));
    if (c.generic) {
      ASSERT_TRUE(file.ReplaceSerialNumber(kSerial));
    }
  }
  CLI_Display display;
  testing::internal::CaptureStderr();
  EXPECT_EQ(_validate_birdfile(display, file, *module, kSerial), c.expected);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    testing::Values(
        ValidateCase{"DeviceSpecificMatch", kSerial, "QVServo8", false, false, kSerial, true, ""},
        ValidateCase{"GenericMatch", 0, "QVServo8", true, false, kSerial, true, ""},
        ValidateCase{"NoBlocks", kSerial, "QVServo8", false, true, kSerial, false, ""},
        ValidateCase{"FileForAnotherDevice", 0x11111111, "QVServo8", false, false, kSerial, false, ""},
        ValidateCase{"ModuleIsAnotherDevice", kSerial, "QVServo8", false, false, 0x22222222, false, ""},
        ValidateCase{"ModelMismatch", kSerial, "QVRouter", false, false, kSerial, false,
                     "Connected device model and Bird file model do not match [QVServo8] (0)\n"}),
    [](const testing::TestParamInfo<ValidateCase>& info) { return std::string(info.param.name); });

// ---- load_bird and the update's early exits --------------------------------

class UpdateStore : public testing::Test {
 protected:
  // Members are built in declaration order, so dir already holds its path and display exists when
  // the Updater is built; the Updater keeps a reference to display.
  UpdateStore() : updater(kNoServer, (dir.path + "/updater").c_str(), display) {}
  std::string DeviceDir() { return dir.path + "/updater/40F5849A"; }

  Scratch dir;
  CLI_Display display;
  Updater updater;
};

TEST_F(UpdateStore, LoadBirdMissingBuildThrowsWithoutDownloading) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(updater.load_bird("Updating", "", kSerial, 123, false), std::runtime_error);
  // The build line is printed before the lookup fails, and the device directory is created even
  // though nothing is downloaded.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Updating firmware with build: 123\n");
  EXPECT_TRUE(fs::is_directory(DeviceDir()));
}

TEST_F(UpdateStore, LoadBirdTakesStoredBuildAndExplicitPath) {
  fs::create_directories(DeviceDir());
  WriteBird(DeviceDir() + "/123.bird", 123, kSerial, "QVServo8", false);
  const std::string other = WriteBird(dir.path + "/x.bird", 9, kSerial, "QVServo8", false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(updater.load_bird("Updating", "", kSerial, 123, false).GetBuild(), 123u);
  // An explicit path wins over the requested build: the file's own build 9 comes back, not 123.
  EXPECT_EQ(updater.load_bird("Recovering", other, kSerial, 123, false).GetBuild(), 9u);
  // The stored build has no SHA-256 record (a store from before records):
  // it is taken, and said to be unverified. A given file needs no record.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Updating firmware with build: 123\nNo SHA-256 recorded for " + DeviceDir() +
                "/123.bird: the image is unverified\nRecovering from Birdfile: " + other + "\n");
}

TEST_F(UpdateStore, FileWithoutFirmwareIsRefusedBeforeAnyModuleIsTouched) {
  const std::string path = dir.path + "/loader-only.bird";
  ASSERT_TRUE(birdwriter::WriteFile(path, birdwriter::Pack({birdwriter::LoaderBlock(0x10000000, Image(40, 1))})));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(updater.Update_Firmware(kSerial, 0, path, 0, 0, true));
  // Reading the capture ends it; the info lines are not checked.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Invalid BIRD file " + path + ": no firmware block\nFailed to load bird file\n");
}

struct EarlyCase {
  const char* name;
  uint32_t serial;
  uint32_t build;
  std::string errors;
};

class UpdateEarlyExit : public UpdateStore, public testing::WithParamInterface<EarlyCase> {};

TEST_P(UpdateEarlyExit, FailsBeforeAnyModuleIsTouchedAndKeepsSettings) {
  const EarlyCase& c = GetParam();
  fs::create_directories(DeviceDir());
  {
    // An empty LATEST_TRANSFER value, which must come through a failed update unchanged.
    std::ofstream(DeviceDir() + "/.settings") << "LATEST_TRANSFER=\n";
  }
  const std::string before = Slurp(DeviceDir() + "/.settings");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(updater.Update_Firmware(c.serial, c.build, "", 0, 0, false));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
  EXPECT_EQ(Slurp(DeviceDir() + "/.settings"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateEarlyExit,
    testing::Values(EarlyCase{"NoSerialNumber", 0, 0, "Update command must specify the specific device\n"},
                    EarlyCase{"NoBuildAnywhere", kSerial, 0, "Could not find valid build for this device.\n"},
                    EarlyCase{"ExplicitBuildNotStored", kSerial, 77, "Failed to load bird file\n"}),
    [](const testing::TestParamInfo<EarlyCase>& info) { return std::string(info.param.name); });

}  // namespace
