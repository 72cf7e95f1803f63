// "-U" and "-D" of the built Updater against a simulated module on emulated
// USB (the usbemu program). The update's connect path falls back to TCP/IP
// discovery when USB finds nothing, which multicasts, so the suite runs only
// inside the private network namespace (scripts/netns-run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "testing/process.h"
#include "testing/trial_server.h"
#include "testing/updater_run.h"

using ::testing::HasSubstr;

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NetnsUsbUpdate : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PRIVATE_NETWORK(); }

  // A BIRD file for module 40F5849A whose firmware carries the tag the
  // simulated module reports after its reboot: version 2.15.3 (modsim's packed
  // word), build 500.
  std::string MakeBird() {
    const std::string file = work_ / "500.bird";
    write_file(work_ / "loader.bin", std::string(200, '\x5A'));
    std::string image = "QVFW" + Be32(0x2F020F03) + Be32(500);
    for (int i = 0; i < 1500; ++i) image += char(i * 31 + i / 7);
    write_file(work_ / "fw.bin", image);
    const auto r = qvtest::run({qvtest::program("birdtool"), "pack", "-o", file, "--loader",
                                "0x10000000:" + (work_ / "loader.bin"), "--firmware", "0x4000:" + (work_ / "fw.bin"),
                                "--build", "500", "--version", "2.15.3", "--model", "QVServo8", "--serial",
                                "40F5849A"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return file;
  }

  TempDir work_;
};

// The module restarts twice (into its loader, into the new firmware); each
// time it leaves the bus and the Updater must find it again by its serial
// number. Afterwards discovery in the same emulation shows the new firmware.
TEST_F(NetnsUsbUpdate, ModuleDropsOffTheBusOnEachRestartAndRunsTheNewFirmware) {
  const std::string bird = MakeBird();
  const std::string updater = qvtest::program("Updater");
  const std::string common = " -u http://127.0.0.1:" + std::to_string(unused_port()) + " -i '" + (work_ / "store") + "'";
  // The update ends as the module leaves the bus for its new firmware, which
  // is listed once it is back.
  const std::string script = "'" + updater + "' -U -d 40F5849A -f '" + bird + "'" + common + " && sleep 1 && '" +
                             updater + "' -D -t USB" + common;
  qvtest::RunOptions options;
  options.timeout_ms = 120000;
  const auto r = qvtest::run({qvtest::program("usbemu"), "-m", "18", "-v", "2.11.2", "-n", "300", "-r", "200", "-s",
                              "40F5849A", "--", "sh", "-c", script},
                             options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Transferred 1 blocks, 1516 total bytes\n"));
  EXPECT_THAT(r.out, HasSubstr("Update time: "));
  EXPECT_THAT(r.out, HasSubstr("    40F5849A  02       00      QVServo8       2.15.3 (500)\n"));
  EXPECT_EQ(Count(r.err, "usbemu: module 40F5849A left the bus\n"), 2) << r.err;
  EXPECT_EQ(Count(r.err, "usbemu: module 40F5849A is back\n"), 2) << r.err;
}

}  // namespace
