// USB links against the module simulator: through the kernel driver's node
// (a pseudo-terminal linked into a test directory) and through libusb on an
// emulated device.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "link/aLink.h"
#include "link/aLinkManagerInternal.h"
#include "platform/QuorvantaUSB.h"
#include "platform/qvusb_wire.h"
#include "platform/qvusb_driver.h"
#include "sim/modsim/PtyServer.h"
#include "sim/modsim/SimModule.h"
#include "testing/link_sim.h"
#include "testing/usbemu_fixture.h"

namespace {

using qvtest::kLinkSimModel;
using qvtest::LinkSimConfig;
using qvtest::Packet;

// kSerial is the same number the emulated device reports below as the serial string "40F5849A".
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kModel = kLinkSimModel;

qvsim::ModuleConfig Config() { return LinkSimConfig(kAddress, kSerial); }

uint8_t QueryModel(uint32_t link) { return qvtest::QueryModel(link, kAddress); }

// The driver's node for the simulated module, in a private directory.
class KernelNode : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the directory it created.
    char tmpl[] = "/tmp/qv-linknode-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The driver is pointed at the private directory before the server creates its node there.
    qvusb_driver_SetNodeDirectory(dir.c_str());
    module = std::make_unique<qvsim::SimModule>(Config());
    pty = std::make_unique<qvsim::PtyServer>(*module, dir);
  }
  void TearDown() override {
    // The server was built on *module, so it is reset before the module, and rmdir then finds the
    // directory empty.
    pty.reset();  // removes the node
    module.reset();
    qvusb_driver_SetNodeDirectory(nullptr);
    rmdir(dir.c_str());
    // Every link created in a test must have been destroyed by the time the test ends.
    EXPECT_EQ(aLinkManager_Count(), 0u);
  }
  std::string dir;
  std::unique_ptr<qvsim::SimModule> module;
  std::unique_ptr<qvsim::PtyServer> pty;
};

TEST_F(KernelNode, CreateUSB_SynchronisesTakesRouteAndIsShared) {
  uint32_t id = aLink_CreateUSB(kSerial);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(aLink_GetStatus(id), RUNNING);
  EXPECT_EQ(aLink_GetModuleAddress(id), kAddress);
  EXPECT_EQ(QueryModel(id), kModel);
  EXPECT_TRUE(module->route_held());
  // A second create for the same serial returns the existing id and counts one more holder instead
  // of opening again.
  uint32_t second = aLink_CreateUSB(kSerial);
  EXPECT_EQ(second, id);
  ASSERT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(QueryModel(id), kModel) << "one holder left: the link must still work";
  ASSERT_EQ(aLink_Destroy(&id), aErrNone);
  // A 0xAF packet with data 0 is the route release the module must see after the last holder
  // destroys the link.
  EXPECT_TRUE(module->wait_for([](const qvsim::Packet& p) {
    return p.address == 0xAF && p.data == qvsim::Bytes{0};
  }, 2000)) << "the route was not released";
}

TEST_F(KernelNode, ModuleNeverAnswersSync_CreationFailsInBoundedTimeLeavingNoEntry) {
  qvsim::Faults f;
  // With sync ignored, no synchronisation ever succeeds, so the creation has to give up within its
  // own time limit.
  f.ignore_sync = true;
  module->set_faults(f);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

TEST(EmulatedUsb, CreateUSB_SynchronisesAndAnswersOverLibusb) {
  USBEMU_RUN_EMULATED();
  qvsim::SimModule sim(Config());
  {
    usbemu::Testbed bed;
    usbemu::ModuleSpec spec;
    spec.serial = "40F5849A";
    spec.product = 0x0012;
    auto& m = bed.add(spec);
    // Bytes the host writes go to the simulator, and the host's reads are filled from what the
    // simulator transmits.
    m.setHandler([&](const uint8_t* data, size_t n, usbemu::EmulatedModule&) { sim.receive(data, n); });
    m.setSource([&](uint8_t* out, size_t max) { return sim.transmit(out, max); });
    uint32_t id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetModuleAddress(id), kAddress);
    EXPECT_EQ(QueryModel(id), kModel);
    // The reader waits in a bulk read; the stop does not wait out the
    // second such a read may take.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    // Destroy has to finish in under half the bulk read timeout, so stopping the reader cannot
    // wait for that read to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(QV_USB_READ_TIMEOUT_MS / 2));
    // Every claim of the interface made during the link's life has been released.
    EXPECT_EQ(m.releases(), m.claims());
    // libusb is shut down while the testbed still exists, inside its scope.
    Quorvanta_libusb_exit();
  }
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

TEST(EmulatedUsb, DeviceRemoved_LinkDrops) {
  USBEMU_RUN_EMULATED();
  qvsim::SimModule sim(Config());
  {
    usbemu::Testbed bed;
    usbemu::ModuleSpec spec;
    spec.serial = "40F5849A";
    auto& m = bed.add(spec);
    m.setHandler([&](const uint8_t* data, size_t n, usbemu::EmulatedModule&) { sim.receive(data, n); });
    m.setSource([&](uint8_t* out, size_t max) { return sim.transmit(out, max); });
    uint32_t id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    // The drop count is read first, so AwaitDrop waits for a drop that happens after this point.
    const uint32_t before = aLink_GetDropCount(id);
    // The emulated device disappears as though it had been unplugged.
    m.setGone(true);
    EXPECT_EQ(aLink_AwaitDrop(id, before, 1000), aErrNone);
    EXPECT_NE(aLink_GetStatus(id), RUNNING);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    Quorvanta_libusb_exit();
  }
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

}  // namespace
