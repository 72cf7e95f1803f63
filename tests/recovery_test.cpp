// "-N" and "-U -t RECOVER" of the built Updater against the LPC boot ROM
// program on a pseudo-terminal, the i.MX boot ROM (its program on a
// pseudo-terminal, or the hidapi double for its USB HID interface) with the
// recovery loader it starts on emulated USB (usbemu), and the trial update
// server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "testing/noise.h"
#include "testing/process.h"
#include "testing/trial_server.h"
#include "testing/updater_run.h"

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The ROM's device serial number, as given to the simulator and as printed.
constexpr const char* kRomSerial = "0x11,0x22,0x33,0xACFAECEA";
constexpr const char* kFingerprint = "[ 00000011 00000022 00000033 ACFAECEA ]";
constexpr const char* kScrambleKey = "11,22,33,ACFAECEA";
constexpr const char* kModule = "40F5849A";

// The LPC boot ROM program; its flash and event lines once stopped.
class LpcRom {
 public:
  // `flash_in`: the flash a reset ROM starts with.
  LpcRom(const TempDir& work, std::vector<std::string> faults = {}, const std::string& flash_in = "") : work_(work) {
    std::vector<std::string> argv = {qvtest::program("lpcisp_sim"), "--serial", kRomSerial, "--flash-out",
                                     work / "flash.bin", "--events", work / "events"};
    for (const auto& f : faults) argv.insert(argv.end(), {"--fault", f});
    if (!flash_in.empty()) argv.insert(argv.end(), {"--flash-in", flash_in});
    sim_ = std::make_unique<qvtest::Program>(argv);
  }
  std::string path() const { return sim_->first_line().substr(4); }
  void stop() { sim_->stop(); }
  std::string flash() const { return read_file(work_ / "flash.bin"); }
  std::string events() const { return fs::exists(work_ / "events") ? read_file(work_ / "events") : ""; }

 private:
  const TempDir& work_;
  std::unique_ptr<qvtest::Program> sim_;
};

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    firmware_ = qvtest::Noise(20000, 1);
    write_file(work_ / "fw.bin", firmware_);
    fs::create_directories(data());
  }

  fs::path data() const { return work_.path() / "data"; }
  std::string store() const { return work_ / "store"; }

  // A recovery image of the firmware at 0, scrambled for `key`, plus `extra`
  // birdtool arguments.
  std::string pack(const std::string& name, const std::string& key, const std::vector<std::string>& extra = {}) {
    const std::string out = work_ / name;
    std::vector<std::string> args = {"--firmware", "0:" + (work_ / "fw.bin"), "--build", "4711", "--version",
                                     "2.11.2", "--serial", kModule, "--model", "QV-HUB", "--scramble", key};
    args.insert(args.end(), extra.begin(), extra.end());
    birdtool_pack(out, args);
    return out;
  }

  // The server knows the ROM's fingerprint as module kModule, recovery build
  // 4711, and holds builds 4711 and 1234.
  void serve_module(bool know_fingerprint = true, const std::vector<std::string>& extra = {}) {
    TrialDevice device;
    device.serial = 0x40F5849A;
    device.builds = {{"4711", "2.11.2"}, {"1234", "2.10.0"}};
    device.images["4711"] = read_file(pack("4711.bird", kScrambleKey, extra));
    device.images["1234"] = read_file(pack("1234.bird", kScrambleKey, extra));
    add_device(data(), device);
    write_file(data() / "fingerprints", know_fingerprint ? "11 22 33 ACFAECEA 40F5849A 4711\n" : "1 2 3 4 40F5849A 4711\n");
  }

  ProgramResult updater(const TrialServer& server, std::vector<std::string> args) {
    args.insert(args.end(), {"-u", server.url(), "-i", store()});
    return run_updater(args);
  }

  TempDir work_;
  std::string firmware_;
};

TEST_F(Recovery, Fingerprint_PrintsTheRomSerialWords) {
  TrialServer server(data());
  LpcRom rom(work_);
  const ProgramResult r = updater(server, {"-N", "-s", rom.path()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string(kFingerprint) + "\n"));
  // Identification only: nothing touched the flash.
  rom.stop();
  EXPECT_THAT(rom.events(), AllOf(HasSubstr("sync"), Not(HasSubstr("erase")), Not(HasSubstr("copy"))));
}

TEST_F(Recovery, Fingerprint_WithoutPortOrAnswer_Fails) {
  TrialServer server(data());
  LpcRom silent(work_, {"silent-after=0"});
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-N"}, "Must specify the serial port used for connecting"},
      {{"-N", "-s", silent.path()}, "Got no response from chip"},
  };
  for (const auto& c : cases) {
    const ProgramResult r = updater(server, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.out, Not(HasSubstr("[ ")));
  }
}

// The ROM's flash holds the plain firmware and the ROM was told to run it.
void expect_recovered(LpcRom& rom, const std::string& firmware) {
  rom.stop();
  const std::string flash = rom.flash();
  ASSERT_GE(flash.size(), firmware.size());
  EXPECT_TRUE(flash.compare(0, firmware.size(), firmware) == 0) << "flash differs from the firmware";
  EXPECT_THAT(rom.events(), AllOf(HasSubstr("erase 0 29\n"), HasSubstr("go 0x00000000\n")));
}

// No -f: the server names module and build for the fingerprint, the build is
// downloaded into the store, descrambled and written.
TEST_F(Recovery, FromServer_DownloadsTheRecoveryBuildAndRunsIt) {
  serve_module();
  TrialServer server(data());
  LpcRom rom(work_);
  const ProgramResult r = updater(server, {"-U", "-t", "RECOVER", "-s", rom.path()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, AllOf(HasSubstr("Recovering firmware with build: 4711"), HasSubstr("Rebooting Device"),
                           HasSubstr("Update time: ")));
  EXPECT_THAT(server.requests(), Contains(HasSubstr("brief=true&fp=00000011%2000000022%2000000033%20ACFAECEA&op=fix")));
  EXPECT_TRUE(fs::exists(fs::path(store()) / "updater" / kModule / "4711.bird"));
  expect_recovered(rom, firmware_);
}

// -b overrides the server's recovery build; -f needs no server at all.
TEST_F(Recovery, BuildOrFileGiven_UsedInsteadOfTheServersChoice) {
  serve_module();
  TrialServer server(data());
  {
    LpcRom rom(work_);
    const ProgramResult r = updater(server, {"-U", "-t", "RECOVER", "-s", rom.path(), "-b", "1234"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(server.requests(), Contains(HasSubstr("bld=1234&")));
    EXPECT_THAT(server.requests(), Not(Contains(HasSubstr("bld=4711&"))));
    expect_recovered(rom, firmware_);
  }
  const size_t asked = server.requests().size();
  const std::string file = pack("local.bird", kScrambleKey);
  LpcRom rom(work_);
  const ProgramResult r = updater(server, {"-U", "-t", "RECOVER", "-s", rom.path(), "-f", file});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Recovering from Birdfile: " + file));
  EXPECT_EQ(server.requests().size(), asked);
  expect_recovered(rom, firmware_);
}

// Failures before the erase leave the flash alone; a ROM that stops taking the
// firmware fails the run and the firmware is not started.
TEST_F(Recovery, Failures_ReportedAndFirmwareNeverStarted) {
  struct Case {
    const char* what;
    bool know_fingerprint;
    std::vector<std::string> pack_extra;
    std::vector<std::string> faults;
    const char* error;
    bool erased;
    std::vector<std::string> options = {};
  } cases[] = {
      {"no answer", true, {}, {"silent-after=0"}, "Could not get Device Identifier", false},
      {"unknown fingerprint", false, {}, {}, "Failed to retrieve recovery information from Lumivard server", false},
      {"generic image", true, {"--serial-offset", "0x100"}, {}, "Updater does not support offline recovery", false},
      // Recovery makes no model check: -OVERRIDE lets no generic image through.
      {"generic image, -OVERRIDE", true, {"--serial-offset", "0x100"}, {}, "Updater does not support offline recovery",
       false, {"-OVERRIDE"}},
      {"RESEND storm", true, {}, {"resend-writes=30"}, "", true},
      {"ROM stops mid-transfer", true, {}, {"silent-after=9000"}, "", true},
  };
  for (const auto& c : cases) {
    TempDir work;
    fs::remove_all(data());
    fs::create_directories(data());
    serve_module(c.know_fingerprint, c.pack_extra);
    TrialServer server(data());
    LpcRom rom(work, c.faults);
    std::vector<std::string> args = {"-U", "-t", "RECOVER", "-s", rom.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramResult r = updater(server, args);
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out << r.err;
    if (*c.error) {
      EXPECT_THAT(r.err, HasSubstr(c.error)) << c.what;
    }
    EXPECT_THAT(r.out, Not(HasSubstr("Rebooting Device"))) << c.what;
    rom.stop();
    EXPECT_THAT(rom.events(), Not(HasSubstr("go "))) << c.what;
    EXPECT_EQ(rom.events().find("erase") != std::string::npos, c.erased) << c.what;
    fs::remove_all(fs::path(store()));
  }
}

// "-o" sets the line rate of recovery as it does for "-N": the ROM is
// identified and flashed at that one rate (it locks on to the rate of the
// identification and would not understand another).
TEST_F(Recovery, LineRate_GivenWithDashO_UsedForIdentificationAndFlash) {
  serve_module();
  TrialServer server(data());
  LpcRom rom(work_);
  const ProgramResult r = updater(server, {"-U", "-t", "RECOVER", "-s", rom.path(), "-o", "57600", "-X", "4096"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string opened = "Creating serial connection: [" + rom.path() + "] stream baud:";
  std::vector<std::string> rates;
  for (size_t at = r.err.find(opened); at != std::string::npos; at = r.err.find(opened, at + 1))
    rates.push_back(r.err.substr(at + opened.size(), r.err.find('\n', at) - at - opened.size()));
  EXPECT_THAT(rates, ElementsAre("5(57600)", "5(57600)")) << r.err;
  expect_recovered(rom, firmware_);
}

// A run that failed mid-transfer leaves a partly written flash; once the
// processor is reset into its boot ROM, running recovery again starts over
// and brings the firmware back.
TEST_F(Recovery, FailedRun_RecoversWhenRunAgainAfterReset) {
  serve_module();
  TrialServer server(data());
  TempDir first_work;
  LpcRom failing(first_work, {"silent-after=12000"});
  const ProgramResult first = updater(server, {"-U", "-t", "RECOVER", "-s", failing.path()});
  EXPECT_EQ(first.exit_code, 1) << first.out << first.err;
  failing.stop();
  ASSERT_THAT(failing.events(), HasSubstr("copy 0 "));
  LpcRom rom(work_, {}, first_work / "flash.bin");
  const ProgramResult again = updater(server, {"-U", "-t", "RECOVER", "-s", rom.path()});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  expect_recovered(rom, firmware_);
}

// "-N" with the port "USB" on an i.MX module: the recovery loader for the
// default loader serial number is downloaded, goes to the boot ROM's HID
// interface (a hidapi double preloaded into the Updater) and is started; with
// no recovery loader coming up on USB the command fails after its connection
// attempts, saying so.
TEST_F(Recovery, ImxFingerprint_SendsDownloadedLoaderOverHidAndFailsCleanlyWithoutLoader) {
  write_file(work_ / "ld.bin", qvtest::Noise(3000, 9));
  const std::string loader = work_ / "7.bird";
  birdtool_pack(loader, {"--loader", "0x00910000:" + (work_ / "ld.bin"), "--loader-start", "0x00910400", "--build",
                        "7", "--version", "1.0.0", "--serial", "ACFAECEA", "--model", "QV-HUB"});
  TrialDevice device;
  device.serial = 0xACFAECEA;
  device.builds = {{"7", "1.0.0"}};
  device.images["7"] = read_file(loader);
  add_device(data(), device);
  TrialServer server(data());

  qvtest::RunOptions options;
  options.timeout_ms = 60000;
  options.env = {"LD_PRELOAD=" + qvtest::program("libhidapi_double.so"), "QV_HIDAPI_DOUBLE_EVENTS=" + (work_ / "hid"),
                 "ASAN_OPTIONS=verify_asan_link_order=0"};
  const qvtest::RunResult r = qvtest::run(
      {qvtest::program("Updater"), "-N", "-s", "USB", "-u", server.url(), "-i", store()}, options);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Got no response from chip"));
  EXPECT_THAT(r.out, Not(HasSubstr("[ ")));
  EXPECT_EQ(read_file(work_ / "hid"), "write 0x00910000 3000\njump 0x00910400\n");
  EXPECT_TRUE(fs::exists(fs::path(store()) / "updater" / "ACFAECEA" / "7.bird"));
}

// The i.MX boot ROM on a pseudo-terminal; its event lines ("jump ...") go to
// a file, where usbemu watches for the jump to the recovery loader.
class ImxRom {
 public:
  explicit ImxRom(const TempDir& work) : events_(work / "sdp-events") {
    // The first line tells the test it runs; exec keeps the pid the test stops.
    sim_ = std::make_unique<qvtest::Program>(std::vector<std::string>{
        "/bin/sh", "-c", "echo started; exec \"$0\" > \"$1\"", qvtest::program("imxsdp_sim"), events_});
    for (int i = 0; i < 500 && path_.empty(); ++i) {
      const std::string first = fs::exists(events_) ? read_file(events_) : "";
      if (first.rfind("pty ", 0) == 0 && first.find('\n') != std::string::npos)
        path_ = first.substr(4, first.find('\n') - 4);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& path() const { return path_; }
  const std::string& events() const { return events_; }

 private:
  std::string events_;
  std::string path_;
  std::unique_ptr<qvtest::Program> sim_;
};

// The boot ROM's side of one run: over "USB" the hidapi double writes the
// event lines, over a serial port the ROM program on its pseudo-terminal does.
struct ImxPort {
  explicit ImxPort(bool hid) {
    if (hid) {
      events = work / "hid-events";
      name = "USB";
    } else {
      rom = std::make_unique<ImxRom>(work);
      events = rom->events();
      name = rom->path();
    }
  }
  TempDir work;
  std::unique_ptr<ImxRom> rom;
  std::string events;
  std::string name;  // the Updater's "-s" port
};

class ImxRecovery : public Recovery {
 protected:
  // The server holds the recovery loader for the default loader serial
  // number, knows the chip's fingerprint as module kModule with recovery
  // build 4711, and holds that build: firmware whose tags say serial number
  // kModule, version 2.15.3 (modsim's packed word) and build 4711.
  void SetUp() override {
    Recovery::SetUp();
    write_file(work_ / "ld.bin", qvtest::Noise(3000, 9));
    birdtool("7.bird", {"--loader", "0x00910000:" + (work_ / "ld.bin"), "--loader-start", "0x00910400", "--build",
                        "7", "--version", "1.0.0", "--serial", "ACFAECEA"});
    TrialDevice loader;
    loader.serial = 0xACFAECEA;
    loader.builds = {{"7", "1.0.0"}};
    loader.images["7"] = read_file(work_ / "7.bird");
    add_device(data(), loader);

    write_file(work_ / "imxfw.bin", std::string("QVSN\x40\xF5\x84\x9A" "QVFW\x2F\x02\x0F\x03\x00\x00\x12\x67", 20) +
                                         qvtest::Noise(3000, 4));
    birdtool("4711.bird", {"--firmware", "0x4000:" + (work_ / "imxfw.bin"), "--build", "4711", "--version", "2.15.3",
                           "--serial", kModule});
    TrialDevice module;
    module.serial = 0x40F5849A;
    module.builds = {{"4711", "2.15.3"}};
    module.images["4711"] = read_file(work_ / "4711.bird");
    add_device(data(), module);
    write_file(data() / "fingerprints", "11 22 33 ACFAECEA 40F5849A 4711\n");
  }

  void birdtool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.end(), {"--model", "QV-HUB"});
    birdtool_pack(work_ / name, args);
  }

  // Runs `script` (a shell command line; $UPDATER is the Updater with the
  // server and store) under usbemu, with the recovery loader appearing once
  // the port's events show the ROM's jump. Over "USB" the hidapi double
  // stands in for the ROM's HID interface.
  qvtest::RunResult run_with_loader(const TrialServer& server, const ImxPort& port, const std::string& script) {
    std::string updater = "'" + qvtest::program("Updater") + "' -u " + server.url() + " -i '" + store() + "'";
    if (port.name == "USB")
      updater = "LD_PRELOAD=\"$LD_PRELOAD " + qvtest::program("libhidapi_double.so") +
                "\" QV_HIDAPI_DOUBLE_EVENTS='" + port.events + "' " + updater;
    qvtest::RunOptions options;
    options.timeout_ms = 120000;
    options.env = {"UPDATER=" + updater};
    return qvtest::run({qvtest::program("usbemu"), "--identifier", kScrambleKey, "--after-jump", port.events, "-s",
                        "ACFAECEA", "--", "sh", "-c", script},
                       options);
  }
};

// "-N" on an i.MX module: the recovery loader goes to the boot ROM (over its
// HID interface or a serial port), the ROM jumps to it, and the loader that
// comes up on USB reports the chip's identifier words in fingerprint order.
TEST_F(ImxRecovery, Fingerprint_OverHidAndSerial_PrintsTheLoadersIdentifierWords) {
  TrialServer server(data());
  for (const bool hid : {true, false}) {
    const ImxPort port(hid);
    ASSERT_FALSE(port.name.empty());
    const auto r = run_with_loader(server, port, "eval \"$UPDATER\" -N -s '" + port.name + "'");
    EXPECT_EQ(r.exit_code, 0) << port.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string(kFingerprint) + "\n")) << port.name;
    EXPECT_THAT(read_file(port.events), HasSubstr("write 0x00910000 3000\njump 0x00910400\n")) << port.name;
    fs::remove_all(fs::path(store()));
  }
}

// "-U -t RECOVER" on an i.MX module, over HID and over a serial port: the
// server names module and build for the fingerprint, the build is downloaded,
// the recovery loader takes the firmware and reboots into it; the module then
// runs the recovered firmware under its own serial number.
TEST_F(ImxRecovery, FromServer_ModuleComesBackRunningTheRecoveredFirmware) {
  TrialServer server(data());
  for (const bool hid : {true, false}) {
    const ImxPort port(hid);
    ASSERT_FALSE(port.name.empty());
    // The rebooting module is off the bus for a moment before it is listed.
    const auto r = run_with_loader(server, port,
                                   "eval \"$UPDATER\" -U -t RECOVER -s '" + port.name +
                                       "' && sleep 1 && eval \"$UPDATER\" -D -t USB");
    EXPECT_EQ(r.exit_code, 0) << port.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, AllOf(HasSubstr("Recovering firmware with build: 4711"),
                             HasSubstr("Transferred 1 blocks, 3024 total bytes"), HasSubstr("Update time: ")))
        << port.name;
    EXPECT_TRUE(fs::exists(fs::path(store()) / "updater" / kModule / "4711.bird")) << port.name;
    EXPECT_THAT(r.out, HasSubstr("    40F5849A  02       00      QVHub8         2.15.3 (4711)\n")) << port.name;
    EXPECT_THAT(r.out, Not(HasSubstr("ACFAECEA  02"))) << port.name;
    fs::remove_all(fs::path(store()));
  }
  EXPECT_THAT(server.requests(), Contains(HasSubstr("brief=true&fp=00000011%2000000022%2000000033%20ACFAECEA&op=fix")));
}

}  // namespace
