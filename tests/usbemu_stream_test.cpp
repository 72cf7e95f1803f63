// Integration of the library's USB stream with the simulated module behind
// the USB emulation: the path a real module takes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "link/aStreamUSB.h"
#include "platform/QuorvantaUSB.h"
#include "platform/qvusb_device.h"
#include "platform/qvusb_driver.h"
#include "sim/modsim/PtyServer.h"
#include "sim/modsim/SimModule.h"
#include "testing/usbemu_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads one byte at a time, retrying any result other than aErrNone. After 5 s it returns what it
// has, so a short reply fails the caller's comparison instead of hanging the test.
std::vector<uint8_t> readBytes(aStream* s, size_t n) {
  std::vector<uint8_t> got;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (got.size() < n && Clock::now() < end) {
    uint8_t b;
    if (aStream_Read(s, &b, 1) == aErrNone) got.push_back(b);
  }
  return got;
}

TEST(UsbSimModule, AnswersAddressAndModelQueriesOverTheUsbStream) {
  USBEMU_RUN_EMULATED();
  qvsim::ModuleConfig config;
  config.address = 4;
  config.serial = 0x40F5849A;
  config.model = 0x12;
  config.clock = qvsim::steady_ms;
  // sim is declared outside the testbed's scope, so the handlers that capture it by reference
  // never outlive it, and its log can still be read at the end.
  qvsim::SimModule sim(config);
  {
    usbemu::Testbed bed;
    usbemu::ModuleSpec spec;
    spec.serial = "40F5849A";
    spec.product = 0x0012;
    auto& m = bed.add(spec);
    // Bytes the host writes go to the simulated module; whatever the module transmits is handed
    // back to the host.
    m.setHandler([&](const uint8_t* data, size_t n, usbemu::EmulatedModule&) { sim.receive(data, n); });
    m.setSource([&](uint8_t* out, size_t max) { return sim.transmit(out, max); });

    aStream* s = nullptr;
    // The stream is found by serial number, the numeric form of spec.serial.
    ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNone);
    const uint8_t query[] = {0xAD, 0x00};
    ASSERT_EQ(aStream_Write(s, query, sizeof query), aErrNone);
    // The first reply byte equals config.address, 4.
    EXPECT_EQ(readBytes(s, 2), (std::vector<uint8_t>{0x04, 0x00}));

    const uint8_t model[] = {0x04, 0x03, 0x03, 0x48, 0x20};
    ASSERT_EQ(aStream_Write(s, model, sizeof model), aErrNone);
    const auto reply = readBytes(s, 6);
    ASSERT_EQ(reply.size(), 6u);
    EXPECT_EQ(reply[0], 0x04);
    EXPECT_EQ(reply[1], 0x04);
    EXPECT_EQ(reply[2], 0x03);
    // The last reply byte equals config.model, 0x12.
    EXPECT_EQ(reply[5], 0x12);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    Quorvanta_libusb_exit();
  }
  // The simulated module logged as many entries as queries were written above.
  EXPECT_EQ(sim.log().size(), 2u);
}

// A module that restarts leaves the bus: the open stream fails as on an
// unplugged device, the serial number cannot be found, and once back (here
// under the serial number of recovered firmware) it is opened anew.
TEST(UsbEmulatedModule, GoneModuleFailsLikeUnpluggedAndComesBackUnderItsNewSerial) {
  USBEMU_RUN_EMULATED();
  usbemu::Testbed bed;
  usbemu::ModuleSpec spec;
  spec.serial = "ACFAECEA";
  auto& m = bed.add(spec);
  // This handler echoes everything, so a ping comes back unchanged.
  m.setHandler([](const uint8_t* data, size_t n, usbemu::EmulatedModule& self) { self.toHost(data, n); });

  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0xACFAECEA, &s), aErrNone);
  const uint8_t ping[] = {0xAD, 0x00};
  ASSERT_EQ(aStream_Write(s, ping, sizeof ping), aErrNone);
  EXPECT_EQ(readBytes(s, 2), (std::vector<uint8_t>{0xAD, 0x00}));

  m.setGone(true);
  aErr err = aErrNone;
  uint8_t b;
  const auto end = Clock::now() + std::chrono::seconds(5);
  // Other results, such as no data yet, are retried until aErrIO or 5 s.
  while ((err = aStream_Read(s, &b, 1)) != aErrIO && Clock::now() < end) {
  }
  EXPECT_EQ(err, aErrIO) << "reads on a module off the bus must fail";
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  aStream* again = nullptr;
  // Creating a stream must fail while the module is off the bus; the destroy afterwards runs in
  // either case.
  EXPECT_NE(aStream_CreateUSB(0xACFAECEA, &again), aErrNone) << "a module off the bus was opened";
  aStream_Destroy(&again);

  // The serial is changed while the module is gone, so it returns under 40F5849A, and s is opened
  // anew with that number.
  m.setSerial("40F5849A");
  m.setGone(false);
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNone);
  ASSERT_EQ(aStream_Write(s, ping, sizeof ping), aErrNone);
  EXPECT_EQ(readBytes(s, 2), (std::vector<uint8_t>{0xAD, 0x00}));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  Quorvanta_libusb_exit();
}

TEST(KernelDriverNode, SimulatedModuleAnswersThroughItsNodeAndHangsUpWhenUnplugged) {
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory the node will live
  // in.
  char tmpl[] = "/tmp/qv-usbnode-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  qvsim::ModuleConfig config;
  config.address = 8;
  config.serial = 0x0000ABCD;
  config.clock = qvsim::steady_ms;
  qvsim::SimModule sim(config);
  {
    qvsim::PtyServer server(sim, tmpl);
    // Points the driver at the server's directory; it is reset to nullptr before the server's
    // scope ends.
    qvusb_driver_SetNodeDirectory(tmpl);
    aStream* s = nullptr;
    // 0xABCD matches config.serial, and the reply's 0x08 below matches config.address.
    ASSERT_EQ(aStream_CreateUSB(0xABCD, &s), aErrNone);
    const uint8_t query[] = {0xAD, 0x00};
    ASSERT_EQ(aStream_Write(s, query, sizeof query), aErrNone);
    EXPECT_EQ(readBytes(s, 2), (std::vector<uint8_t>{0x08, 0x00}));

    // Replugging must turn reads on the already open stream into aErrIO.
    server.replug();
    aErr err = aErrNone;
    const auto end = Clock::now() + std::chrono::seconds(5);
    uint8_t b;
    while ((err = aStream_Read(s, &b, 1)) != aErrIO && Clock::now() < end) {
    }
    EXPECT_EQ(err, aErrIO) << "an unplugged module must surface as an I/O error";
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    qvusb_driver_SetNodeDirectory(nullptr);
  }
  rmdir(tmpl);
}

// Run only by the test below, as a command of the usbemu program: the
// module must be visible to a child process of the emulation.
TEST(UsbEmuChild, DISABLED_FindsTheModuleOfItsParent) {
  // The DISABLED_ prefix keeps this test out of normal runs. The spawn below runs it with
  // --gtest_also_run_disabled_tests, and its expected 0x06 matches the "-a 6" given to usbemu.
  aStream* s = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNone);
  const uint8_t query[] = {0xAD, 0x00};
  ASSERT_EQ(aStream_Write(s, query, sizeof query), aErrNone);
  EXPECT_EQ(readBytes(s, 2), (std::vector<uint8_t>{0x06, 0x00}));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  Quorvanta_libusb_exit();
}

TEST(UsbEmuProgram, CommandSeesTheSimulatedModule) {
  // Skipped when WrapperPath returns an empty path, as the message says umockdev-wrapper is
  // missing.
  if (usbemu::WrapperPath().empty()) GTEST_SKIP() << "umockdev-wrapper is not installed";
  char self[4096];
  // readlink writes no terminator, so one byte is kept free for the NUL added below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string program = std::string(QV_BIN_DIR) + "/usbemu";
  std::vector<std::string> args = {program, "-a", "6", "-s", "40F5849A", "--", self,
                                   "--gtest_filter=UsbEmuChild.*", "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Spawns usbemu with this test binary as its command, filtered to the child test and given the
  // parent's environment.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child's gtest exit status carries its result: 0 only if the child test passed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
