// A whole update of a module behind a simulated router, found by the
// router's TCP/IP discovery answer: runs only in the private network
// namespace (scripts/netns-run).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cli/CLI_Display.h"
#include "flows/UpdateFlow.h"
#include "flows/Updater.h"
#include "sim/birdtool/birdwriter.h"
#include "sim/modsim/Discovery.h"
#include "sim/modsim/I2CRouter.h"
#include "sim/modsim/TcpServer.h"
#include "sim/modsim/UpgradeEntity.h"
#include "testing/netns.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRouterSerial = 0x0BADCAFE;
constexpr uint32_t kTargetSerial = 0x40F5849A;
// The target's address on the simulated router's bus; the upgrade entity attaches to the module
// the router holds at this address.
constexpr uint8_t kTargetAddress = 6;

class NetnsUpdateThroughRouter : public testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_NETWORK();
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/qv_router_XXXXXX";
    dir = mkdtemp(pattern);

    qvsim::ModuleConfig router;
    router.address = 2;
    router.serial = kRouterSerial;
    router.model = 16;
    router.clock = qvsim::steady_ms;
    qvsim::ModuleConfig target;
    target.address = kTargetAddress;
    target.serial = kTargetSerial;
    target.model = 18;
    target.clock = qvsim::steady_ms;
    routerSim = std::make_unique<qvsim::SimModule>(router);
    network = std::make_unique<qvsim::I2CRouter>(*routerSim, std::vector<qvsim::ModuleConfig>{target});
    qvsim::UpgradeConfig upgradeConfig;
    upgradeConfig.restart_ms = 0;  // the router's link never shows the restart
    upgrade = std::make_unique<qvsim::UpgradeEntity>(*network->module_at(kTargetAddress), upgradeConfig);
    // The TCP server asks for port 0 and so gets a free port, and the discovery responder
    // advertises server->port(), so the answer points at the port actually bound.
    const uint32_t far = inet_addr(QV_NETNS_FAR);
    server = std::make_unique<qvsim::TcpServer>(*routerSim, 0, far);
    responder = std::make_unique<qvsim::DiscoveryResponder>(router, server->port(), far);
  }
  void TearDown() override {
    // Resets run in reverse order of construction, so each object goes before the simulators it
    // was built from; resetting a null pointer does nothing when SetUp stopped early.
    responder.reset();
    server.reset();
    upgrade.reset();
    network.reset();
    routerSim.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<qvsim::SimModule> routerSim;
  std::unique_ptr<qvsim::I2CRouter> network;
  std::unique_ptr<qvsim::UpgradeEntity> upgrade;
  std::unique_ptr<qvsim::TcpServer> server;
  std::unique_ptr<qvsim::DiscoveryResponder> responder;
};

TEST_F(NetnsUpdateThroughRouter, ModuleBehindRouterTakesTheImagesAndIsRecorded) {
  // The image bytes follow i*5+3 modulo 256 (i=51 gives 258, stored as 2), so a shifted or
  // misplaced block in flash fails the comparison below.
  birdwriter::Bytes loader(120, 0x11), image(900);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 5 + 3);
  birdwriter::Info info;
  info.build = 4242;
  info.version = "2.15.3";
  info.serial = kTargetSerial;
  info.model = "QVServo8";
  const std::string bird = dir + "/target.bird";
  // The info block names the target's serial number, which is what lets the file pass the
  // device-specific image check.
  ASSERT_TRUE(birdwriter::WriteFile(
      bird, birdwriter::Pack({birdwriter::LoaderBlock(0x10000000, loader), birdwriter::FirmwareBlock(0x4000, image),
                              birdwriter::InfoBlock(info)})));

  CLI_Display display;
  Updater updater("http://127.0.0.1:1", (dir + "/updater").c_str(), display);
  // Stdout is captured so that a failed update prints everything the display showed.
  testing::internal::CaptureStdout();
  const bool ok = updater.Update_Firmware(kTargetSerial, 0, bird, 0, kRouterSerial, false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(upgrade->loader(), loader);
  EXPECT_EQ(upgrade->flash(0x4000, image.size()), image);
  // The target must boot exactly once, into the new firmware.
  EXPECT_EQ(upgrade->boots(), 1u);
  std::ifstream settings(dir + "/updater/40F5849A/.settings");
  std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  // A successful transfer records the file's path as LATEST_TRANSFER in the target's settings,
  // under the directory named by its serial number in hex.
  EXPECT_NE(text.find("LATEST_TRANSFER=" + bird + "\n"), std::string::npos) << text;
}

}  // namespace
