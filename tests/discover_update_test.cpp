// "-D" and "-U" of the built Updater against simulated modules reached over
// TCP/IP discovery and the trial update server. Discovery multicasts, so the
// suite runs only inside the private network namespace (scripts/netns-run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "testing/process.h"
#include "testing/trial_server.h"
#include "testing/updater_run.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// kSerialText is kSerial written as Hex would write it, and it also names the device's store
// directory.
constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";
// modsim's packed form of 2.15.3, which a "QVFW" tag in flash reports.
constexpr uint32_t kNewVersionWord = 0x2F020F03;

// Formats a value as eight zero-padded uppercase hex digits, for example 0x0BADCAFE becomes
// "0BADCAFE".
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// Both images are packed at these addresses, and the module's held images are expected back at the
// same addresses.
constexpr uint32_t kLoaderAt = 0x10000000;
constexpr uint32_t kFirmwareAt = 0x4000;

// Describes one file to pack. The defaults give a device-specific file for kSerial; a serial of 0
// selects a generic pack instead.
struct Bird {
  uint32_t build = 0;
  uint32_t serial = kSerial;  // 0: generic
  std::string model = "QVServo8";
  uint32_t serial_offset = 0x100;  // generic: where the serial number is patched in
};

// Produces 200 bytes, which is the 200 loader bytes the mode test counts as pieces.
std::string LoaderImage() {
  std::string image;
  for (int i = 0; i < 200; ++i) image += char(i * 7 + 3);
  return image;
}

// Carries a tag the module reports as version 2.15.3 and the build after
// its reboot.
std::string FirmwareImage(uint32_t build) {
  // The 12-byte tag, version word and build are followed by 1500 pattern bytes, 1512 bytes in all.
  // That is the UEI byte count the default mode case expects.
  std::string image = "QVFW" + Be32(kNewVersionWord) + Be32(build);
  for (int i = 0; i < 1500; ++i) image += char(i * 31 + i / 7);
  return image;
}

// What one module's upgrade entity held when modsim ended (--flash-out).
struct Held {
  uint32_t loader_at = 0;
  std::string loader;
  uint32_t flash_at = 0;
  std::string flash;
};

// Each record is "module", a hex serial number and one more word. Then come two entries, the
// loader and the flash, each written as a word, a hex address and a decimal length followed by
// that many raw bytes. Reading stops at end of file or at the first record not starting with
// "module".
std::map<uint32_t, Held> ReadHeld(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::map<uint32_t, Held> held;
  std::string word, front;
  uint32_t serial = 0;
  while (in >> word >> std::hex >> serial >> front && word == "module") {
    Held h;
    for (auto [at, bytes] : {std::pair{&h.loader_at, &h.loader}, std::pair{&h.flash_at, &h.flash}}) {
      size_t n = 0;
      in >> word >> std::hex >> *at >> std::dec >> n;
      // This get() consumes the single separator byte before the raw data; the get() after the
      // read consumes the byte that follows it.
      in.get();
      bytes->resize(n);
      in.read(bytes->data(), std::streamsize(n));
      in.get();
    }
    // emplace keeps the first record if a serial number repeats.
    held.emplace(serial, h);
  }
  return held;
}

// Data bytes the module received as upgrade data pieces (5F 01) and as
// UEI byte blocks on option 10 (5F 8A), and whether the host read the
// protocol features (system option 45), from modsim's --log.
struct Traffic {
  size_t piece_bytes = 0;
  size_t uei_bytes = 0;
  bool features_read = false;
};

// Each counted line is "rx", a word, a hex length and then the frame's bytes. A piece frame
// carries 2 bytes that are not data and a UEI frame carries 4, so those are taken off the length.
Traffic ReadTraffic(const std::string& log) {
  Traffic t;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // Lines other than received frames, and frames shorter than five words, are ignored.
    if (w.size() < 5 || w[0] != "rx") continue;
    const size_t length = std::stoul(w[2], nullptr, 16);
    if (w[3] == "5F" && w[4] == "01") t.piece_bytes += length - 2;
    if (w[3] == "5F" && w[4] == "8A") t.uei_bytes += length - 4;
    if (w[3] == "03" && w[4] == "6D") t.features_read = true;
  }
  return t;
}

class NetnsDiscoverUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_NETWORK();
    // The trial server reads its device files from this data directory.
    fs::create_directories(work_.path() / "data");
  }

  fs::path store() const { return work_.path() / "store"; }
  // The device's directory holds its stored <build>.bird files and its .settings file.
  fs::path device_dir() const { return store() / "updater" / kSerialText; }
  std::string settings() const { return read_file(device_dir() / ".settings"); }

  // A simulated module answering discovery on the far end of the veth pair.
  qvtest::Program& Module(uint32_t serial, std::vector<std::string> extra = {}) {
    // Every module listens on any port at the far address and is discoverable. It reports model
    // 18, version 2.11.2 and build 300, which the tables show as QVServo8 2.11.2 (300). The extra
    // flags are appended after these.
    std::vector<std::string> argv = {qvtest::program("modsim"), "--tcp", "0", "--bind", QV_NETNS_FAR,
                                     "--discoverable", "--serial", Hex(serial), "--model", "18",
                                     "--version", "2.11.2", "--build", "300", "--restart-ms", "100"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A module keeps running while its Program stays in modules_, which is until the fixture ends
    // or modules_ is cleared.
    modules_.push_back(std::make_unique<qvtest::Program>(argv));
    return *modules_.back();
  }

  // A BIRD file of LoaderImage() and FirmwareImage(build).
  std::string MakeBird(const fs::path& file, const Bird& b) {
    const fs::path loader = work_.path() / "loader.bin";
    const fs::path firmware = work_.path() / "fw.bin";
    write_file(loader, LoaderImage());
    write_file(firmware, FirmwareImage(b.build));
    fs::create_directories(file.parent_path());
    // The addresses are passed to birdtool as decimal strings, for example kFirmwareAt as "16384".
    std::vector<std::string> argv = {qvtest::program("birdtool"), "pack", "-o", file.string(),
                                     "--loader", std::to_string(kLoaderAt) + ":" + loader.string(),
                                     "--firmware", std::to_string(kFirmwareAt) + ":" + firmware.string(),
                                     "--build", std::to_string(b.build), "--version", "2.15.3",
                                     "--model", b.model};
    // A generic file carries the offset to patch instead of a serial number.
    if (b.serial == 0) {
      argv.insert(argv.end(), {"--generic", "--serial-offset", std::to_string(b.serial_offset)});
    } else {
      argv.insert(argv.end(), {"--serial", Hex(b.serial)});
    }
    const auto r = qvtest::run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(file);
  }
  // The file is named <build>.bird, the name the .settings entries such as
  // LATEST_DOWNLOAD=400.bird refer to.
  void Store(const Bird& b) { MakeBird(device_dir() / (std::to_string(b.build) + ".bird"), b); }

  // The server lists a single build, newest, as version 2.15.3 and serves the matching packed
  // image for it.
  void ServerOffers(uint32_t newest) {
    TrialDevice d;
    d.serial = kSerial;
    d.builds = {{std::to_string(newest), "2.15.3"}};
    d.images[std::to_string(newest)] = MakeBird(work_.path() / "served.bird", Bird{newest});
    add_device(work_.path() / "data", d);
  }
  void StartServer() { server_ = std::make_unique<TrialServer>(work_.path() / "data"); }
  // Without a started server the URL points at an unused local port, so every request to it fails.
  std::string Url() const { return server_ ? server_->url() : "http://127.0.0.1:" + std::to_string(unused_port()); }

  ProgramResult Updater(std::vector<std::string> args) {
    args.insert(args.end(), {"-u", Url(), "-i", store().string()});
    return run_updater(args, false, 120);
  }
  // The version and build the module reports now, from its table line.
  std::string Reported() {
    const ProgramResult r = Updater({"-D", "-t", "TCPIP"});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find(kSerialText) != std::string::npos) return line.substr(line.find_first_of("0123456789", 40));
    return "";
  }

  TempDir work_;
  std::vector<std::unique_ptr<qvtest::Program>> modules_;
  std::unique_ptr<TrialServer> server_;
};

TEST_F(NetnsDiscoverUpdate, TcpipTableListsEachModuleWithItsAddress) {
  Module(kSerial);
  // Both modules sit behind the same far address, so the table tells them apart only by the module
  // column, 02 and 08.
  Module(0x0BADCAFE, {"--address", "8"});
  const ProgramResult r = Updater({"-D", "-t", "TCPIP"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Discovered Devices: (TCPIP)\n"
                               "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n"));
  EXPECT_THAT(r.out, HasSubstr("    40F5849A  02       00      QVServo8       2.11.2 (300) [192.0.2.2]\n"));
  EXPECT_THAT(r.out, HasSubstr("    0BADCAFE  08       00      QVServo8       2.11.2 (300) [192.0.2.2]\n"));
}

TEST_F(NetnsDiscoverUpdate, TcpipModuleThatCannotBeReachedShowsVersionZero) {
  // A module discovered but not reachable is still listed, with version 0.0.0 and build 0.
  Module(kSerial, {"--no-sync"});
  const ProgramResult r = Updater({"-D", "-t", "TCPIP"});
  EXPECT_THAT(r.out, HasSubstr("    40F5849A  02       02      QVServo8       0.0.0 (0) [192.0.2.2]\n"));
}

TEST_F(NetnsDiscoverUpdate, NothingAnsweringSaysNoDevicesFound) {
  const ProgramResult r = Updater({"-D", "-t", "TCPIP"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Discovered Devices: (TCPIP)\n    No devices found.\n"));
  // Without -t the transport is shown as Unknown, and the empty result writes nothing to standard
  // error.
  const ProgramResult routed = Updater({"-D", "-r", "0BADCAFE"});
  EXPECT_THAT(routed.out, HasSubstr("Discovered Devices: (Unknown)\n    No devices found.\n"));
  EXPECT_EQ(routed.err, "");
}

TEST_F(NetnsDiscoverUpdate, RouterSearchProbesOthersOnlyAndReleasesTheRoute) {
  const std::string log = work_ / "router.log";
  // Each --behind value gives address, serial, model, version and build, as the table lines below
  // show. The address may also be written in hex, as with 0x40, which lists as 40.
  Module(0x0BADCAFE, {"--address", "2", "--model", "16", "--log", log, "--behind",
                      "6:40F5849A:18:2.15.1:310", "--behind", "0x40:1234ABCD:14:2.12.0:120"});
  const ProgramResult r = Updater({"-D", "-r", "0BADCAFE", "-t", "TCPIP"});
  EXPECT_THAT(r.out, HasSubstr("    40F5849A  06       02      QVServo8       2.15.1 (310) [192.0.2.2]\n"));
  EXPECT_THAT(r.out, HasSubstr("    1234ABCD  40       02      QVEtherHub     2.12.0 (120) [192.0.2.2]\n"));

  // I2C writes (08 00 address ...) and the route release (system option 20).
  std::set<unsigned> probed;
  std::string last;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // The word after the 08 00 pair is the probed address.
    if (w.size() > 5 && w[0] == "rx" && w[3] == "08" && w[4] == "00") probed.insert(std::stoul(w[5], nullptr, 16));
    // The link's own route command (address AF) may follow when it closes.
    if (w.size() > 1 && w[0] == "rx" && w[1] != "AF") last = line;
  }
  // The search probes 125 addresses, skipping the router's own address 2 and 254 but including
  // 252.
  EXPECT_EQ(probed.size(), 125u);
  EXPECT_EQ(probed.count(2), 0u) << "probed the router's own address";
  EXPECT_EQ(probed.count(254), 0u);
  EXPECT_EQ(probed.count(252), 1u);
  // After the route command lines are skipped, the last frame received must be the route release.
  EXPECT_EQ(last, "rx 02 04 03 94 20 00") << "route not released last";
}

TEST_F(NetnsDiscoverUpdate, UsbTableListsEmulatedModulesWithoutAddressColumn) {
  // usbemu sets up the emulated modules given by its -m/-s pairs, then runs the command after
  // "--". USB tables have no IP column and report version 0.0.0 (0).
  const auto r = qvtest::run({qvtest::program("usbemu"), "-a", "4", "-m", "18", "-s", "40F5849A", "-m", "16", "-s",
                              "0BADCAFE", "--", qvtest::program("Updater"), "-D", "-u", Url(), "-i",
                              store().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Discovered Devices: (USB)\n"
                               "    Device    Module   Router  Model          Firmware Version (Build)\n"));
  EXPECT_THAT(r.out, HasSubstr("    40F5849A  04       00      QVServo8       0.0.0 (0)\n"));
  EXPECT_THAT(r.out, HasSubstr("    0BADCAFE  04       00      QVRouter       0.0.0 (0)\n"));
}

// The server's newest build, 500, is stored locally, so it wins over the 400 named by
// LATEST_DOWNLOAD.
TEST_F(NetnsDiscoverUpdate, UpdateTakesServerNewestBuildWhenStored) {
  Module(kSerial);
  ServerOffers(500);
  StartServer();
  Store(Bird{500});
  Store(Bird{400});
  write_file(device_dir() / ".settings", "LATEST_DOWNLOAD=400.bird\n");
  const ProgramResult r = Updater({"-U", "-d", kSerialText});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Updating firmware with build: 500\n"));
  EXPECT_THAT(r.out, HasSubstr("Update time: "));
  EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=500.bird\n"));
  EXPECT_THAT(settings(), HasSubstr("LAST_TRANSFER_DATE="));
  EXPECT_EQ(Reported(), "2.15.3 (500) [192.0.2.2]");
}

// settings is the .settings content written before the run, server says whether the server runs
// offering 900, and said is the expected message. A build of 0 means the update must fail.
struct FallbackCase {
  const char* name;
  std::string settings;
  bool server;
  std::string said;
  uint32_t build;
};

class NetnsUpdateFallback : public NetnsDiscoverUpdate, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(NetnsUpdateFallback, BuildComesFromLatestDownloadThenLatestTransfer) {
  const FallbackCase& c = GetParam();
  Module(kSerial);
  if (c.server) {
    ServerOffers(900);  // newer than anything stored
    StartServer();
  }
  Store(Bird{700});
  Store(Bird{800});
  write_file(device_dir() / ".settings", c.settings);
  const ProgramResult r = Updater({"-U", "-d", kSerialText});
  // When no build is expected, the run exits 1 and .settings must stay byte for byte as written.
  if (c.build == 0) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Could not find valid build for this device.\n"));
    EXPECT_EQ(settings(), c.settings) << "a failed update changed the settings";
    return;
  }
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(c.said));
  EXPECT_THAT(r.out, HasSubstr("Updating firmware with build: " + std::to_string(c.build) + "\n"));
  EXPECT_EQ(Reported(), "2.15.3 (" + std::to_string(c.build) + ") [192.0.2.2]");
}

// In the first case, 900 is offered but not stored, so LATEST_DOWNLOAD's 700 is used over
// LATEST_TRANSFER's 800. Without a server, LATEST_TRANSFER's 800 is used. With neither entry nor
// server, the update fails.
INSTANTIATE_TEST_SUITE_P(
    NetnsCases, NetnsUpdateFallback,
    ::testing::Values(
        FallbackCase{"NewerOnServerUsesLatestDownload", "LATEST_DOWNLOAD=700.bird\nLATEST_TRANSFER=800.bird\n", true,
                     "New firmware is available.  Updater will proceed if valid firmware is found locally.\n"
                     "Updating with the Latest Download\n",
                     700},
        FallbackCase{"NoServerUsesLatestTransfer", "LATEST_TRANSFER=800.bird\n", false,
                     "Updating with the Latest Transfer\n", 800},
        FallbackCase{"NoBuildAnywhere", "", false, "", 0}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

TEST_F(NetnsDiscoverUpdate, ExplicitFileForUnknownDeviceIsRecordedInItsStoreDirectory) {
  Module(kSerial);
  const std::string file = work_ / "elsewhere/given.bird";
  // Passing a serial of 0 makes the file generic, using the default serial offset.
  MakeBird(file, Bird{610, 0});  // generic: the serial number is patched in
  const ProgramResult r = Updater({"-U", "-d", kSerialText, "-f", file});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Updating from Birdfile: " + file + "\n"));
  // The full -f path is recorded in the device's own .settings file, and no .settings appears in
  // the working directory.
  EXPECT_THAT(settings(), HasSubstr("LATEST_TRANSFER=" + file + "\n"));
  EXPECT_FALSE(fs::exists(fs::current_path() / ".settings"));
  EXPECT_EQ(Reported(), "2.15.3 (610) [192.0.2.2]");
}

TEST_F(NetnsDiscoverUpdate, ModelMismatchRefusedUnlessOverridden) {
  Module(kSerial);
  // A QVRouter file is stored for a module that reports QVServo8.
  Store(Bird{700, kSerial, "QVRouter"});
  const ProgramResult refused = Updater({"-U", "-d", kSerialText, "-b", "700"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("Connected device model and Bird file model do not match [QVServo8] (0)\n"
                                     "Birdfile failed validation\n"));
  // After the refusal, no LATEST_TRANSFER may have been recorded.
  EXPECT_FALSE(fs::exists(device_dir() / ".settings") && settings().find("LATEST_TRANSFER") != std::string::npos);
  const ProgramResult forced = Updater({"-U", "-d", kSerialText, "-b", "700", "-OVERRIDE"});
  EXPECT_EQ(forced.exit_code, 0) << forced.out << forced.err;
  EXPECT_EQ(Reported(), "2.15.3 (700) [192.0.2.2]");
}

TEST_F(NetnsDiscoverUpdate, BlockFailingFourTimesSucceedsOnTheFifth) {
  // The first loader chunk is sum 1; the firmware block's four tries are 2-5.
  Module(kSerial, {"--wrong-sum", "2:4"});
  Store(Bird{700});
  const ProgramResult r = Updater({"-U", "-d", kSerialText, "-b", "700"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Retries 1 to 4 are printed. No fifth retry is printed, because the fifth try succeeds.
  for (int i = 1; i <= 4; ++i) EXPECT_THAT(r.out, HasSubstr("  Retry " + std::to_string(i) + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("  Retry 5")));
}

TEST_F(NetnsDiscoverUpdate, LoadNeverAnsweredIsTakenAfterReconnecting) {
  Module(kSerial, {"--silent-load"});
  Store(Bird{700});
  const ProgramResult r = Updater({"-U", "-d", kSerialText, "-b", "700"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Reported(), "2.15.3 (700) [192.0.2.2]");
}

TEST_F(NetnsDiscoverUpdate, FailedUpdateLeavesSettingsUnchanged) {
  // Here every try of the firmware block gets a wrong sum, so the transfer fails for good.
  Module(kSerial, {"--wrong-sum", "2:all"});
  Store(Bird{700});
  write_file(device_dir() / ".settings", "LATEST_TRANSFER=600.bird\n");
  const ProgramResult r = Updater({"-U", "-d", kSerialText, "-b", "700"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Failed to transfer firmware\n"));
  EXPECT_EQ(settings(), "LATEST_TRANSFER=600.bird\n");
}

// A firmware block refused on every try leaves the module in its loader; the
// next run must still bring it to the new firmware.
TEST_F(NetnsDiscoverUpdate, ModuleLeftInItsLoaderIsUpdatedByTheNextRun) {
  // Five wrong sums from sum 2 onward cover the firmware block's first try and all four retries.
  Module(kSerial, {"--wrong-sum", "2:5"});
  Store(Bird{700});
  const ProgramResult failed = Updater({"-U", "-d", kSerialText, "-b", "700"});
  ASSERT_EQ(failed.exit_code, 1);
  ASSERT_THAT(failed.err, HasSubstr("Failed to transfer firmware"));
  // The second run talks to the same module process, which is now running its loader.
  const ProgramResult again = Updater({"-U", "-d", kSerialText, "-b", "700"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(Reported(), "2.15.3 (700) [192.0.2.2]");
}

// The link may go down just before the reboot request reaches the module,
// which then still runs its loader with every block written: the update asks
// for the reboot again, and fails rather than report a success the module
// does not show when the reboot never comes.
TEST_F(NetnsDiscoverUpdate, RebootLostWithTheLinkIsAskedForAgain) {
  // "1" loses only the first reboot request, so the repeated request succeeds. "1:all" loses every
  // request, so the update fails and the module still reports 2.11.2 (300).
  for (const auto& [lost, succeeds] : {std::pair{"1", true}, std::pair{"1:all", false}}) {
    // Clearing modules_ stops the previous pass's module, so each pass starts with a fresh one.
    modules_.clear();
    Module(kSerial, {"--lost-reboot", lost});
    Store(Bird{700});
    const ProgramResult r = Updater({"-U", "-d", kSerialText, "-b", "700"});
    EXPECT_EQ(r.exit_code, succeeds ? 0 : 1) << lost << "\n" << r.out << r.err;
    EXPECT_EQ(Reported(), succeeds ? "2.15.3 (700) [192.0.2.2]" : "2.11.2 (300) [192.0.2.2]") << lost;
  }
}

struct ImageCase {
  const char* name;
  Bird bird;
};

class NetnsUpdateImages : public NetnsDiscoverUpdate, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(NetnsUpdateImages, ModuleHoldsExactlyTheImagesOfTheFile) {
  const Bird& b = GetParam().bird;
  const std::string out = work_ / "held";
  // The module writes its held images when it exits, so it is stopped before the file is read.
  qvtest::Program& module = Module(kSerial, {"--flash-out", out});
  Store(b);
  const ProgramResult r = Updater({"-U", "-d", kSerialText, "-b", std::to_string(b.build)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(module.stop().exit_code(), 0);

  std::string firmware = FirmwareImage(b.build);
  // In the generic case the serial number is patched in at serial_offset - kFirmwareAt, for
  // example 0x4020 - 0x4000 = 0x20, as kSerial's four bytes lowest first.
  if (b.serial == 0) firmware.replace(b.serial_offset - kFirmwareAt, 4, "\x9A\x84\xF5\x40");  // little-endian
  // operator[] yields an empty Held if kSerial is missing, so the comparisons below fail.
  const Held held = ReadHeld(out)[kSerial];
  EXPECT_EQ(held.loader_at, kLoaderAt);
  EXPECT_EQ(held.loader, LoaderImage());
  EXPECT_EQ(held.flash_at, kFirmwareAt);
  EXPECT_EQ(held.flash, firmware);
}

INSTANTIATE_TEST_SUITE_P(NetnsCases, NetnsUpdateImages,
                         ::testing::Values(ImageCase{"DeviceSpecific", Bird{700}},
                                           ImageCase{"GenericGetsSerialNumber", Bird{710, 0, "QVServo8", 0x4020}}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// However the restarting module ends its connection (an orderly close, a
// reset, or a network stack that restarts silently), the update sees the
// link drop after the loader start and after the reboot instead of waiting
// out its bounds.
class NetnsUpdateEndings : public NetnsDiscoverUpdate, public ::testing::WithParamInterface<const char*> {};

TEST_P(NetnsUpdateEndings, UpdateSeesEveryRestartAndTheNewBuildRuns) {
  Module(kSerial, {"--restart-ending", GetParam()});
  Store(Bird{700});
  const ProgramResult r = Updater({"-U", "-d", kSerialText, "-b", "700"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The phrase "link still up" must appear in neither output stream.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("link still up")));
  EXPECT_EQ(Reported(), "2.15.3 (700) [192.0.2.2]");
}

INSTANTIATE_TEST_SUITE_P(NetnsCases, NetnsUpdateEndings, ::testing::Values("close", "reset", "silent"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(NetnsDiscoverUpdate, UpdateThroughRouterReachesTheModuleBehind) {
  const std::string out = work_ / "held";
  // The router's --flash-out file records both the router and the module behind it.
  qvtest::Program& router = Module(0x0BADCAFE, {"--address", "2", "--model", "16", "--behind",
                                                "6:40F5849A:18:2.11.2:300", "--flash-out", out});
  Store(Bird{700});
  const ProgramResult r = Updater({"-U", "-d", kSerialText, "-r", "0BADCAFE", "-b", "700"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Update time: "));
  const ProgramResult listed = Updater({"-D", "-r", "0BADCAFE", "-t", "TCPIP"});
  EXPECT_THAT(listed.out, HasSubstr("    40F5849A  06       02      QVServo8       2.15.3 (700) [192.0.2.2]\n"));

  ASSERT_EQ(router.stop().exit_code(), 0);
  std::map<uint32_t, Held> held = ReadHeld(out);
  EXPECT_EQ(held[kSerial].flash, FirmwareImage(700));
  // The firmware must reach the module behind the router, leaving the router's own flash empty.
  EXPECT_EQ(held[0x0BADCAFE].flash, "") << "the router took the firmware";
}

TEST_F(NetnsDiscoverUpdate, LoaderPrepareTimeoutIsTolerated) {
  const std::string out = work_ / "held";
  qvtest::Program& module = Module(kSerial, {"--silent-prepare", "1", "--flash-out", out});
  Store(Bird{700});
  const ProgramResult r = Updater({"-U", "-d", kSerialText, "-b", "700"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The 204 bytes reported are 4 more than the 200-byte loader image.
  EXPECT_THAT(r.out, HasSubstr("Transferred 1 blocks, 204 total bytes\n"));
  ASSERT_EQ(module.stop().exit_code(), 0);
  const Held held = ReadHeld(out)[kSerial];
  EXPECT_EQ(held.loader, LoaderImage());
  EXPECT_EQ(held.flash, FirmwareImage(700));
}

// Loader data always goes as pieces; the firmware as UEI byte blocks (the
// default, after the host read the module's features for pooled packets) or
// as pieces with "-m 0".
struct ModeCase {
  const char* name;
  std::vector<std::string> mode;
  size_t piece_bytes;
  size_t uei_bytes;
  bool features_read;
};

class NetnsUpdateModes : public NetnsDiscoverUpdate, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(NetnsUpdateModes, FirmwareGoesInTheChosenForm) {
  const ModeCase& c = GetParam();
  const std::string log = work_ / "rx.log";
  const std::string out = work_ / "held";
  qvtest::Program& module = Module(kSerial, {"--log", log, "--flash-out", out});
  Store(Bird{700});
  std::vector<std::string> args = {"-U", "-d", kSerialText, "-b", "700"};
  args.insert(args.end(), c.mode.begin(), c.mode.end());
  const ProgramResult r = Updater(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(module.stop().exit_code(), 0);
  const Traffic t = ReadTraffic(log);
  EXPECT_EQ(t.piece_bytes, c.piece_bytes);
  EXPECT_EQ(t.uei_bytes, c.uei_bytes);
  EXPECT_EQ(t.features_read, c.features_read);
  EXPECT_EQ(ReadHeld(out)[kSerial].flash, FirmwareImage(700));
}

// By default the 200 loader bytes go as pieces and the 1512 firmware bytes as UEI blocks, after
// the features are read. With -m 0 all 1712 bytes go as pieces and the features are not read.
INSTANTIATE_TEST_SUITE_P(NetnsCases, NetnsUpdateModes,
                         ::testing::Values(ModeCase{"UeiBytesPooledByDefault", {}, 200, 1512, true},
                                           ModeCase{"PacketMode", {"-m", "0"}, 1712, 0, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

}  // namespace
