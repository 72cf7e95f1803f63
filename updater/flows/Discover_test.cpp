/*
 * Tests the device table and the discovery helpers. A parameterised suite prints DeviceInfo lists
 * through _display_device_list with stdout captured and compares every byte, including the IP
 * column that TCPIP adds and the error lines. Other tests call _discovered_link directly. They
 * also run _get_version, _get_build_number and _disableNimbex against a simulated module whose
 * reply to any command can be replaced.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CLI_Display.h"
#include "flows/UpdateFlow.h"
#include "flows/Updater.h"
#include "platform/aVersion.h"
#include "testing/objects_sim.h"

namespace {

// A zero error fills in version 2.11.2 build 99528558. A nonzero error leaves the DeviceInfo
// defaults, which the TCPIP error case prints as "0.0.0 (0)".
DeviceInfo Device(linkType type, uint32_t serial, uint8_t module, uint8_t router, uint8_t model, uint32_t error = 0) {
  DeviceInfo d;
  d.spec.type = type;
  d.spec.serial_num = serial;
  d.spec.module = module;
  d.spec.router = router;
  d.spec.model = model;
  d.error = error;
  if (error == 0) {
    d.major = 2;
    d.minor = 11;
    d.patch = 2;
    d.build = 99528558;
  }
  return d;
}

// A TCP/IP entry at module 4, router 0, model 16. inet_addr stores the address in network byte
// order, and the table prints it back in dotted form.
DeviceInfo TcpDevice(uint32_t serial, const char* ip, uint32_t error = 0) {
  DeviceInfo d = Device(TCPIP, serial, 4, 0, 16, error);
  d.spec.t.ip.ip_address = inet_addr(ip);
  return d;
}

// Returns exactly what the printer wrote to stdout.
std::string Table(std::vector<DeviceInfo> list, linkType link) {
  CLI_Display display;
  testing::internal::CaptureStdout();
  _display_device_list(display, list, link);
  return testing::internal::GetCapturedStdout();
}

const std::string kUsbHeader = "    Device    Module   Router  Model          Firmware Version (Build)\n";
const std::string kIpHeader = "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n";

struct TableCase {
  const char* name;
  std::vector<DeviceInfo> list;
  linkType link;
  std::string expected;
};

class DeviceTable : public testing::TestWithParam<TableCase> {};

TEST_P(DeviceTable, PrintsEachDeviceInItsColumns) { EXPECT_EQ(Table(GetParam().list, GetParam().link), GetParam().expected); }

// A USB error row replaces the version columns with the error text, while a TCPIP error row keeps
// the version line with zeros. The lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Lines, DeviceTable,
    testing::Values(
        TableCase{"EmptyUsb", {}, USB, "Discovered Devices: (USB)\n    No devices found.\n"},
        TableCase{"EmptyRouterSearchWithoutTransport", {}, INVALID,
                  "Discovered Devices: (Unknown)\n    No devices found.\n"},
        TableCase{"UsbModules",
                  {Device(USB, 0x40F5849A, 6, 0, 18), Device(USB, 0x0000BEEF, 0x0A, 0x0C, 200)},
                  USB,
                  "Discovered Devices: (USB)\n" + kUsbHeader +
                      "    40F5849A  06       00      QVServo8       2.11.2 (99528558)\n"
                      "    0000BEEF  0A       0C      Unknown        2.11.2 (99528558)\n"},
        TableCase{"UsbConnectionErrorShowsErrorLine",
                  {Device(USB, 0x40F5849A, 0, 0, 18, aErrBusy)},
                  USB,
                  "Discovered Devices: (USB)\n" + kUsbHeader +
                      "    40F5849A  [Error (5): Is someone else connected to this device?]\n"},
        TableCase{"TcpipAddsTheAddressColumn",
                  {TcpDevice(0x12345678, "192.0.2.2")},
                  TCPIP,
                  "Discovered Devices: (TCPIP)\n" + kIpHeader +
                      "    12345678  04       00      QVRouter       2.11.2 (99528558) [192.0.2.2]\n"},
        TableCase{"TcpipConnectionErrorKeepsTheVersionLine",
                  {TcpDevice(0x12345678, "127.0.0.1", aErrConnection)},
                  TCPIP,
                  "Discovered Devices: (TCPIP)\n" + kIpHeader +
                      "    12345678  04       00      QVRouter       0.0.0 (0) [127.0.0.1]\n"}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// A spec with a different serial lets the enumeration continue and leaves pair[1] at 0. The
// matching spec stops the enumeration and records its transport, TCPIP here.
TEST(DiscoveredLink, StopsOnlyAtTheSearchedSerialNumber) {
  uint32_t pair[2] = {0x40F5849A, 0};
  linkSpec other{};
  other.type = USB;
  other.serial_num = 0x11111111;
  bool found = false;
  EXPECT_TRUE(_discovered_link(&other, &found, pair));
  EXPECT_EQ(pair[1], 0u);
  linkSpec mine = other;
  mine.type = TCPIP;
  mine.serial_num = 0x40F5849A;
  EXPECT_FALSE(_discovered_link(&mine, &found, pair));
  EXPECT_EQ(pair[1], uint32_t(TCPIP));
}

using qvtest::SimModuleTest;

// Starts the simulator with version 2.11.2 and router 0x0C, and lets each test change the config
// before Start.
class ModuleReads : public SimModuleTest {
 protected:
  void StartWith(std::function<void(qvsim::ModuleConfig&)> change) {
    qvsim::ModuleConfig c = qvtest::SimConfig();
    c.version = aVersion_Pack(2, 11, 2);
    c.router = 0x0C;
    change(c);
    Start(c);
  }
};

// module is preset to 0x22 so the test shows _get_version replacing it with the address the module
// reports. 4321 is what the default simulator answers to the build query.
TEST_F(ModuleReads, VersionAndAddressesComeFromTheModule) {
  StartWith([](qvsim::ModuleConfig&) {});
  DeviceInfo info;
  info.spec.module = 0x22;
  EXPECT_EQ(_get_version(*module, info), aErrNone);
  EXPECT_EQ(info.major, 2);
  EXPECT_EQ(info.minor, 11);
  EXPECT_EQ(info.patch, 2u);
  EXPECT_EQ(info.spec.module, qvtest::kSimAddress);
  EXPECT_EQ(info.spec.router, 0x0Cu);
  EXPECT_EQ(_get_build_number(*module), 4321u);
}

TEST_F(ModuleReads, BuildReplyOfAnotherLengthGivesZero) {
  StartWith([](qvsim::ModuleConfig&) {});
  // This reply is five bytes, not six, so the build comes back as 0.
  sim->set_handler(0x49, qvtest::Replies({{qvtest::kSimAddress, {0x49, 0xFF, 0, 0, 0x10}}}));
  EXPECT_EQ(_get_build_number(*module), 0u);
}

TEST_F(ModuleReads, SilentBuildQueryGivesZeroAndVersionIsStillRead) {
  StartWith([](qvsim::ModuleConfig&) {});
  // A handler that queues no reply makes the receive fail; reading the version afterwards shows
  // the module still answers other commands.
  sim->set_handler(0x49, [](const qvsim::Packet&, std::vector<qvsim::Packet>&) { return true; });
  EXPECT_EQ(_get_build_number(*module), 0u);
  DeviceInfo info;
  EXPECT_EQ(_get_version(*module, info), aErrNone);
  EXPECT_EQ(info.minor, 11);
}

// The fixture's module refuses the configuration and the error line goes to stderr. A fresh,
// unconnected Module(2, 0) accepts the same configuration.
TEST_F(ModuleReads, DisableNimbexRefusedWhileConnectedSaysSo) {
  StartWith([](qvsim::ModuleConfig&) {});
  CLI_Display display;
  testing::internal::CaptureStderr();
  EXPECT_NE(_disableNimbex(*module, display), aErrNone);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to SET network configuration\n");
  Lumivard::Quorvanta::Module fresh(2, 0);
  EXPECT_EQ(_disableNimbex(fresh, display), aErrNone);
}

}  // namespace
