// Server mode end to end: a Module with the default configuration opens an
// emulated USB module through an in-process link server; other modules of
// the process reach it as clients. The server joins the loopback probe's
// multicast group, so these run in a private network namespace.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "link/aLinkManagerInternal.h"
#include "objects/Module.h"
#include "objects/SystemClass.h"
#include "platform/QuorvantaUSB.h"
#include "testing/netns.h"
#include "testing/objects_sim.h"
#include "testing/usbemu_fixture.h"

namespace {

using namespace qvtest;

class NetnsServerMode : public testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PRIVATE_NETWORK(); }

  // Runs body with the simulated module on the emulated bus.
  template <typename Body>
  void WithModule(Body body) {
    qvsim::SimModule sim(SimConfig());
    {
      usbemu::Testbed bed;
      usbemu::ModuleSpec spec;
      char serial[9];
      std::snprintf(serial, sizeof serial, "%08X", kSimSerial);
      spec.serial = serial;
      spec.product = sim.config().model;
      auto& m = bed.add(spec);
      m.setHandler([&sim](const uint8_t* data, size_t n, usbemu::EmulatedModule&) { sim.receive(data, n); });
      m.setSource([&sim](uint8_t* out, size_t max) { return sim.transmit(out, max); });
      body(m);
      EXPECT_EQ(aLinkManager_Count(), 0u);
      EXPECT_EQ(m.releases(), m.claims());
      Quorvanta_libusb_exit();
    }
  }
};

uint32_t SerialOf(Module& module) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
}

TEST_F(NetnsServerMode, DefaultUsbConnect_ServesTheModuleToClientsAndRefusesDirectOpens) {
  USBEMU_RUN_EMULATED();
  WithModule([](usbemu::EmulatedModule&) {
    Module owner(2);
    ASSERT_EQ(owner.connect(USB, kSimSerial), aErrNone);
    EXPECT_EQ(owner.getModuleAddress(), kSimAddress);
    EXPECT_EQ(SerialOf(owner), kSimSerial);
    NimbexConfig config;
    ASSERT_EQ(owner.getConfig(&config), aErrNone);
    EXPECT_NE(config.port, 0) << "the server's port is written back";
    EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));

    EXPECT_EQ(aLink_CreateUSB(kSimSerial), 0u) << "a served module must not be opened directly";

    // Found by discovery as a link server and used as a client.
    Module client(2);
    ASSERT_EQ(client.connect(NIMBEX, kSimSerial), aErrNone);
    EXPECT_EQ(SerialOf(client), kSimSerial);
    linkSpec spec;
    ASSERT_EQ(client.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.t.ip.ip_port, config.port);

    // Through the owner's link: shares the owner's client link.
    Module through(kSimAddress, false, 0);
    ASSERT_EQ(through.connectThroughLinkModule(owner), aErrNone);
    EXPECT_EQ(through.getLink()->getLinkHandle(), owner.getLink()->getLinkHandle());
    EXPECT_EQ(SerialOf(through), kSimSerial);

    // Both clients at once.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(SerialOf(owner), kSimSerial);
      EXPECT_EQ(SerialOf(client), kSimSerial);
    }
  });
}

TEST_F(NetnsServerMode, ModuleLeavesTheBus_RequestsFailInBoundedTimeAndResetBringsItBack) {
  USBEMU_RUN_EMULATED();
  WithModule([](usbemu::EmulatedModule& m) {
    Module owner(2);
    ASSERT_EQ(owner.connect(USB, kSimSerial), aErrNone);
    ASSERT_EQ(SerialOf(owner), kSimSerial);
    m.setGone(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SerialOf(owner), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    m.setGone(false);
    // The client link's reset opens the module's USB link anew under the
    // same server.
    owner.getLink()->reset();
    ASSERT_TRUE(owner.isConnected());
    EXPECT_EQ(SerialOf(owner), kSimSerial);
  });
}

}  // namespace
