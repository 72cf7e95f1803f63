/*
 * Exercises the Linux discovery helpers: parsing USB serial strings, listing the machine's IPv4
 * interfaces, and enumerating and finding emulated USB modules. The USB tests build a fresh
 * testbed of emulated devices with plug. Each device the enumeration reports goes to sRecord,
 * which copies it into a Calls and can end the walk after a set number of devices.
 */
#include "link/discover_transports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "link/discover.h"
#include "platform/QuorvantaUSB.h"
#include "platform/qvusb_wire.h"
#include "testing/usbemu_fixture.h"

namespace {

// Each row gives the text, whether it is accepted, and the value it yields. " 1234567" and
// "+1234567" are eight characters long, so only the digit rule can refuse them.
TEST(DiscoveryUsbSerial, OnlyEightHexDigitsAreASerialNumber) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t serial;
  } cases[] = {
      {"40F5849A", true, 0x40F5849A}, {"40f5849a", true, 0x40F5849A}, {"00000000", true, 0},
      {"1234567", false, 0},          {"123456789", false, 0},        {"0000ABCG", false, 0},
      {"", false, 0},                 {" 1234567", false, 0},         {"+1234567", false, 0},
  };
  for (const Case& c : cases) {
    // The sentinel shows that a refused text leaves the output untouched.
    uint32_t serial = 0xEEEEEEEE;
    EXPECT_EQ(c.ok, aDiscovery_ParseUSBSerial(c.text, &serial)) << c.text;
    EXPECT_EQ(c.ok ? c.serial : 0xEEEEEEEE, serial) << c.text;
  }
  uint32_t serial;
  // Only the result is checked here; serial is never read.
  EXPECT_FALSE(aDiscovery_ParseUSBSerial(nullptr, &serial));
}

TEST(DiscoverySystemInterfaces, ListIncludesLoopbackAndHonoursCapacity) {
  uint32_t all[64];
  int n = aDiscovery_SystemIPv4Interfaces(all, 64);
  // Loopback is always listed, so even a machine with no network reports at least one address.
  ASSERT_GE(n, 1);
  bool loopback = false;
  for (int i = 0; i < n; ++i) loopback = loopback || all[i] == htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(loopback);
  // A capacity of 1 caps the count at 1, even though the list above held more.
  EXPECT_EQ(1, aDiscovery_SystemIPv4Interfaces(all, 1));
  // A null list stores nothing and counts as 0, not as the -1 of an unreadable list.
  EXPECT_EQ(0, aDiscovery_SystemIPv4Interfaces(nullptr, 4));
}

// stopAfter -1 means the walk is never ended early.
struct Calls {
  std::vector<linkSpec> specs;
  int stopAfter = -1;
};

bool sRecord(const linkSpec* spec, bool* found, void* reference) {
  auto* c = static_cast<Calls*>(reference);
  c->specs.push_back(*spec);
  *found = true;
  // Returns false once stopAfter devices are recorded. For example, with stopAfter 1 the first
  // call makes size 1, and 1 < 1 is false.
  return c->stopAfter < 0 || static_cast<int>(c->specs.size()) < c->stopAfter;
}

usbemu::ModuleSpec sModule(const char* serial, uint16_t product = 0x0012, uint16_t vendor = QV_USB_VENDOR_ID) {
  usbemu::ModuleSpec s;
  s.serial = serial;
  s.product = product;
  s.vendor = vendor;
  return s;
}

// Emulated USB devices; libusb is ended before the testbed goes.
class UsbDiscovery : public ::testing::Test {
 protected:
  void TearDown() override {
    Quorvanta_libusb_exit();
    bed.reset();
  }
  // Each call replaces any earlier testbed with a new one holding only these modules.
  void plug(std::initializer_list<usbemu::ModuleSpec> modules) {
    bed = std::make_unique<usbemu::Testbed>();
    for (const auto& m : modules) bed->add(m);
  }
  std::unique_ptr<usbemu::Testbed> bed;
};

// Of the seven devices only two are reported: "40F5849A" (product 0x0013) and the lower-case
// "0000abcd" (product 0x0107). The three malformed serials, the vendor 0x1234 device and the
// product 0x8012 device are all skipped.
TEST_F(UsbDiscovery, OddSerialStringsAndForeignDevices_AreNotReported) {
  USBEMU_RUN_EMULATED();
  plug({sModule("40F5849A", 0x0013), sModule("1234567"), sModule("123456789"), sModule("0000ABCG"),
        sModule("2181F0EE", 0x0012, 0x1234), sModule("2181F0EE", 0x8012), sModule("0000abcd", 0x0107)});
  Calls calls;
  EXPECT_EQ(2, aDiscovery_EnumerateModules(USB, sRecord, &calls, 0));
  ASSERT_EQ(2u, calls.specs.size());
  const linkSpec* a = &calls.specs[0];
  const linkSpec* b = &calls.specs[1];
  // The enumeration order is not fixed, so swap until a is the 40F5849A device.
  if (a->serial_num != 0x40F5849A) std::swap(a, b);
  EXPECT_EQ(0x40F5849Au, a->serial_num);
  EXPECT_EQ(0x40F5849Au, a->t.usb_id);
  EXPECT_EQ(0x13u, a->model);
  EXPECT_EQ(0u, a->module);
  EXPECT_EQ(0u, a->router);
  EXPECT_EQ(0u, a->router_serial_num);
  EXPECT_EQ(0x0000ABCDu, b->serial_num);
  EXPECT_EQ(0x07u, b->model) << "the model is the low byte of the product";
}

TEST_F(UsbDiscovery, CallbackStopAndFind_EndAtTheModuleOrAfterAll) {
  USBEMU_RUN_EMULATED();
  plug({sModule("00000001"), sModule("00000002"), sModule("00000003")});
  Calls calls;
  calls.stopAfter = 1;
  // The return value counts the devices reported before the callback ended the walk, not all
  // three.
  EXPECT_EQ(1, aDiscovery_EnumerateModules(USB, sRecord, &calls, 0));
  EXPECT_EQ(1u, calls.specs.size());

  linkSpec* found = aDiscovery_FindModule(USB, 2, 0);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(USB, found->type);
  EXPECT_EQ(2u, found->serial_num);
  // The found spec is owned by the caller and must be freed.
  aLinkSpec_Destroy(&found);
  EXPECT_EQ(nullptr, aDiscovery_FindModule(USB, 0x12345678, 0));
  linkSpec* first = aDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(nullptr, first);
  aLinkSpec_Destroy(&first);
}

}  // namespace
