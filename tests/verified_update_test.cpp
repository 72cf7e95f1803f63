// Verified images, verified results and the plan of the built Updater:
// "-G" records each build's SHA-256 beside it, "-U" refuses a stored build
// that no longer matches its record before anything reaches the module,
// waits after the reboot for the module to come back with the new build,
// and "--plan" describes an update without touching server or module.
//
// Suites that reach modules use TCP/IP discovery (multicast) and run only in
// the private network namespace (scripts/netns-run); the store listing needs
// only the trial server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The packets a modsim --log file shows the module received.
int ReceivedPackets(const fs::path& log) {
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind("rx ", 0) == 0 ? 1 : 0;
  return n;
}

class VerifiedFixture : public ::testing::Test {
 protected:
  fs::path store() const { return work_.path() / "store"; }
  fs::path device_dir() const { return store() / "updater" / kSerialText; }
  fs::path stored(uint32_t build) const { return device_dir() / (std::to_string(build) + ".bird"); }

  // A BIRD file for the module: a 200-byte loader at 0x10000000 and a
  // 1512-byte firmware at 0x4000 whose tag makes the rebooted module report
  // version 2.15.3 and `build`.
  std::string MakeBird(const fs::path& file, uint32_t build) {
    const fs::path loader = work_.path() / "loader.bin";
    const fs::path firmware = work_.path() / "fw.bin";
    write_file(loader, std::string(200, '\x5A'));
    std::string image = "QVFW" + Be32(0x2F020F03) + Be32(build);
    for (int i = 0; i < 1500; ++i) image += char(i * 31 + i / 7);
    write_file(firmware, image);
    fs::create_directories(file.parent_path());
    birdtool_pack(file, {"--loader", "0x10000000:" + loader.string(), "--firmware", "0x4000:" + firmware.string(),
                         "--build", std::to_string(build), "--version", "2.15.3", "--model", "QVServo8", "--serial",
                         kSerialText});
    return read_file(file);
  }

  // The trial server offering `builds` for the module, the first the newest.
  void ServerOffers(const std::vector<uint32_t>& builds) {
    TrialDevice d;
    d.serial = kSerial;
    for (uint32_t b : builds) {
      d.builds.push_back({std::to_string(b), "2.15.3"});
      d.images[std::to_string(b)] = MakeBird(work_.path() / "served" / (std::to_string(b) + ".bird"), b);
    }
    add_device(work_.path() / "data", d);
    server_ = std::make_unique<TrialServer>(work_.path() / "data");
  }
  std::string Url() const { return server_ ? server_->url() : "http://127.0.0.1:" + std::to_string(unused_port()); }

  ProgramResult Updater(std::vector<std::string> args) {
    args.insert(args.end(), {"-u", Url(), "-i", store().string()});
    return run_updater(args, false, 120);
  }

  void Damage(const fs::path& file) {
    std::string bytes = read_file(file);
    bytes[bytes.size() / 2] ^= 0x10;
    write_file(file, bytes);
  }

  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(device_dir())) return names;
    for (const auto& e : fs::directory_iterator(device_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir work_;
  std::unique_ptr<TrialServer> server_;
};

// ---- the store's records, seen through -G and -L ---------------------------

class VerifiedStore : public VerifiedFixture {};

// Each download leaves a record that sha256sum accepts; -L then shows every
// build's standing: intact, changed since, or stored without a record.
TEST_F(VerifiedStore, DownloadRecordsTheHashAndListShowsEachBuildsCheck) {
  ServerOffers({720, 710});
  ASSERT_EQ(Updater({"-G", "-d", kSerialText}).exit_code, 0);
  const ProgramResult got = Updater({"-G", "-d", kSerialText, "-b", "710"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(std::system(("cd '" + device_dir().string() + "' && sha256sum --quiet -c 720.bird.sha256 710.bird.sha256")
                            .c_str()),
            0);
  EXPECT_EQ(read_file(device_dir() / "720.bird.sha256").substr(64), "  720.bird\n");

  Damage(stored(710));         // no longer loads either: listed without a version
  MakeBird(stored(600), 600);  // as an older version stored it: no record
  const ProgramResult r = Updater({"-L", "-d", kSerialText});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("Build List")),
            "Build List for device [40F5849A]:\n\n"
            "Build          \tVersion        \tSHA-256\n"
            "600            \t2.15.3         \tunverified\n"
            "720            \t2.15.3         \tverified\n"
            "710            \t               \tdamaged\n");
}

// ---- updates of a simulated module -----------------------------------------

class NetnsVerifiedUpdate : public VerifiedFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_NETWORK();
    fs::create_directories(work_.path() / "data");
  }

  // A discoverable module running build 300, logging what it receives.
  void Module(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {qvtest::program("modsim"), "--tcp", "0", "--bind", QV_NETNS_FAR,
                                     "--discoverable", "--serial", kSerialText, "--model", "18",
                                     "--version", "2.11.2", "--build", "300", "--restart-ms", "100",
                                     "--log", log().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    module_ = std::make_unique<qvtest::Program>(argv);
  }
  fs::path log() const { return work_.path() / "module.log"; }

  std::unique_ptr<qvtest::Program> module_;
};

// A stored build changed after its download is refused, naming the file and
// its record, before the module hears a single packet; the settings keep
// their records.
TEST_F(NetnsVerifiedUpdate, DamagedStoredBuildIsRefusedBeforeAnyPacket) {
  ServerOffers({700});
  ASSERT_EQ(Updater({"-G", "-d", kSerialText}).exit_code, 0);
  const std::string settings = read_file(device_dir() / ".settings");
  Damage(stored(700));
  Module();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-U", "-d", kSerialText, "-b", "700"}, std::vector<std::string>{"-U", "-d", kSerialText}}) {
    const ProgramResult r = Updater(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("SHA-256 of " + stored(700).string() + " does not match " + stored(700).string() +
                                 ".sha256: the stored image is damaged, nothing is sent\n"));
    EXPECT_THAT(r.err, HasSubstr("Failed to load bird file\n"));
  }
  EXPECT_EQ(ReceivedPackets(log()), 0);
  EXPECT_EQ(read_file(device_dir() / ".settings"), settings);
}

// A downloaded build goes out verified, silently; a build an older version
// stored (no record) still goes out, with one line saying it is unverified;
// a file given with -f needs no record. Each ends with the build the module
// reports after its reboot.
TEST_F(NetnsVerifiedUpdate, VerifiedLegacyAndGivenImagesAllUpdate) {
  ServerOffers({700});
  Module();
  const ProgramResult fetched = Updater({"-G", "-U", "-d", kSerialText});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.out << fetched.err;
  EXPECT_THAT(fetched.out, Not(HasSubstr("unverified")));
  EXPECT_THAT(fetched.out, HasSubstr("Module now runs build 700\n"));

  MakeBird(stored(710), 710);
  const ProgramResult legacy = Updater({"-U", "-d", kSerialText, "-b", "710"});
  ASSERT_EQ(legacy.exit_code, 0) << legacy.out << legacy.err;
  EXPECT_EQ(Count(legacy.out, "No SHA-256 recorded for " + stored(710).string() + ": the image is unverified\n"), 1)
      << legacy.out;
  EXPECT_THAT(legacy.out, HasSubstr("Module now runs build 710\n"));

  const fs::path given = work_.path() / "given.bird";
  MakeBird(given, 720);
  const ProgramResult file = Updater({"-U", "-d", kSerialText, "-f", given.string()});
  ASSERT_EQ(file.exit_code, 0) << file.out << file.err;
  EXPECT_THAT(file.out + file.err, Not(HasSubstr("SHA-256")));
  EXPECT_THAT(file.out, HasSubstr("Module now runs build 720\n"));
}

// What the module comes back with after the reboot decides the run.
struct ReturnCase {
  const char* name;
  const char* after_reboot;
  std::vector<std::string> switches;
  int exit_code;
  std::string said;
};

class NetnsUpdateReturn : public NetnsVerifiedUpdate, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(NetnsUpdateReturn, RunSucceedsOnlyWhenTheModuleRunsTheNewBuild) {
  const ReturnCase& c = GetParam();
  Module({"--after-reboot", c.after_reboot});
  MakeBird(stored(700), 700);
  std::vector<std::string> args = {"-U", "-d", kSerialText, "-b", "700"};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  const ProgramResult r = Updater(args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr(c.said));
  EXPECT_THAT(r.out, HasSubstr("Transferred 1 blocks, 1516 total bytes\n")) << "the firmware did not go out";
  EXPECT_EQ(r.out.find("Update time: ") != std::string::npos, c.exit_code == 0);
}

INSTANTIATE_TEST_SUITE_P(
    NetnsCases, NetnsUpdateReturn,
    ::testing::Values(
        ReturnCase{"NewBuild", "new", {}, 0, "Module now runs build 700\n"},
        ReturnCase{"OldBuild", "old", {}, 1, "Module 40F5849A came back running build 300, not build 700\n"},
        ReturnCase{"NeverBack", "gone", {}, 1, "Module 40F5849A did not come back within 20 seconds after the reboot\n"},
        ReturnCase{"OldBuildUnchecked", "old", {"--no-return-check"}, 0, "Update time: "}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return std::string(info.param.name); });

// "--plan" prints the update it would make and makes none: no request
// reaches the server, no packet the module, nothing new lands in the store.
TEST_F(NetnsVerifiedUpdate, PlanDescribesTheUpdateAndTouchesNothing) {
  ServerOffers({720});
  Module();
  ASSERT_EQ(server_->requests().size(), 0u);
  MakeBird(stored(700), 700);
  write_file(device_dir() / ".settings", "LATEST_DOWNLOAD=700.bird\n");
  const std::vector<std::string> before = StoredFiles();
  const std::string url = server_->url();
  const std::string blocks = "  Loader block 1 of 1: 200 bytes at 0x10000000\n"
                             "  Firmware block 1 of 1: 1512 bytes at 0x00004000\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;
  } cases[] = {
      {{"-U", "-d", kSerialText, "-b", "700", "--plan"},
       {"  Module:    40F5849A\n  Transport: USB, else TCP/IP\n",
        "  Build:     700 (given with -b) from the store: " + stored(700).string() + "\n",
        "  Image:     no SHA-256 recorded: unverified\n", blocks,
        "  Then:      wait up to 20 s after the reboot for the module to run the new build\n"}},
      {{"-U", "-d", kSerialText, "--pl", "--no-return-check"},
       {"  Build:     the newest " + url + " names, when it is stored\n",
        "  Otherwise: 700 (the latest download) from the store: " + stored(700).string() + "\n", blocks,
        "  Then:      no wait for the module after the reboot (--no-return-check)\n"}},
      {{"-G", "-U", "-d", kSerialText, "--plan"},
       {"  Download:  the newest build " + url + " names, into " + device_dir().string() + " (with its SHA-256)\n",
        "  Build:     the downloaded one; its blocks are known after the download\n"}},
      {{"-G", "-U", "-d", kSerialText, "-b", "720", "-r", "0BADCAFE", "--plan"},
       {"  Transport: through routing module 0BADCAFE (USB, else TCP/IP), found on its network\n",
        "  Download:  build 720 from " + url + " into " + stored(720).string() + " (with its SHA-256)\n",
        "  Blocks:    known after the download\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramResult r = Updater(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Plan (nothing is downloaded and no module is touched):\n"));
    for (const std::string& line : c.said) EXPECT_THAT(r.out, HasSubstr(line));
  }
  // A plan that finds no usable build says so and fails, still touching nothing.
  Damage(stored(700));
  write_file(stored(700).string() + ".sha256", std::string(64, '0') + "  700.bird\n");
  const ProgramResult damaged = Updater({"-U", "-d", kSerialText, "-b", "700", "--plan"});
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_THAT(damaged.out, HasSubstr("  Image:     SHA-256 MISMATCH: the update would refuse it\n"));
  fs::remove(stored(700).string() + ".sha256");
  const ProgramResult missing = Updater({"-U", "-d", kSerialText, "-b", "701", "--plan"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("  Build 701 is not stored: the update would fail\n"));

  EXPECT_THAT(server_->requests(), ::testing::ElementsAre());
  EXPECT_EQ(ReceivedPackets(log()), 0);
  EXPECT_EQ(StoredFiles(), before);
}

}  // namespace
