/*
 * Checks the router as bytes in and bytes out. A table pairs I2C requests and forwarded packets
 * with their exact replies. Further tests cover a probe across every even address, the router's
 * faults applying to forwarded replies, the hooks disappearing with the I2CRouter, refused behind
 * addresses, and the whole program serving a behind module over TCP.
 */
#include "sim/modsim/I2CRouter.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/modsim/Wire.h"
#include "testing/test_program.h"

namespace qvsim {
namespace {

ModuleConfig module(uint8_t address, uint32_t serial, uint8_t model = 4) {
  ModuleConfig c;
  c.address = address;
  c.serial = serial;
  c.model = model;
  c.version = wire::pack_version(2, 15, 3);
  c.build = 77;
  return c;
}

// Feeds the bytes and collects what is ready at once; the clock never moves, so only immediate
// replies appear.
Bytes exchange(SimModule& m, const Bytes& in) {
  m.receive(in.data(), in.size());
  Bytes out(4096);
  out.resize(m.transmit(out.data(), out.size()));
  return out;
}

// A router at 2 with modules at 6 and 0x40 behind it.
struct Net {
  // Declared before i2c, so the router exists when I2CRouter hooks into it and is destroyed after
  // it.
  SimModule router{module(2, 0x11111111, 0x13)};
  I2CRouter i2c{router, {module(6, 0x40F5849A, 0x12), module(0x40, 0x0BADCAFE, 0x0E)}};
};

struct Case {
  const char* name;
  Bytes in;
  Bytes out;
};

// Test names carry the case name, not the parameter's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RouterAnswers : public testing::TestWithParam<Case> {};

TEST_P(RouterAnswers, ReplyBytes) {
  Net net;
  EXPECT_EQ(exchange(net.router, GetParam().in), GetParam().out);
}

// Example row: 2 7 08 00 06 02 03 00 00 is a packet for the router at 2, writing two bytes to 6 at
// speed 3. The reply 2 5 08 00 06 00 00 echoes index and target with count 0 and status 0. The
// same write to 8, or to the router's own 2, gives status 0x83. A read of 3 from 0x41 gets three
// zero bytes after the status.
INSTANTIATE_TEST_SUITE_P(
    I2CRouter, RouterAnswers,
    testing::Values(
        Case{"WriteToModuleBehind_Acknowledged", {2, 7, 8, 0, 6, 2, 3, 0, 0}, {2, 5, 8, 0, 6, 0, 0}},
        Case{"WriteToEmptyAddress_NotFoundStatus", {2, 7, 8, 0, 8, 2, 3, 0, 0}, {2, 5, 8, 0, 8, 0, 0x83}},
        Case{"WriteToRouterItself_NotFoundStatus", {2, 7, 8, 0, 2, 2, 3, 0, 0}, {2, 5, 8, 0, 2, 0, 0x83}},
        Case{"ReadFromModuleBehind_CountBytesFollow", {2, 5, 8, 0, 0x41, 3, 0}, {2, 8, 8, 0, 0x41, 3, 0, 0, 0, 0}},
        Case{"ReadFromEmptyAddress_NotFoundNoBytes", {2, 5, 8, 0, 0x43, 3, 0}, {2, 5, 8, 0, 0x43, 0, 0x83}},
        Case{"TwentyFourBytes_SizeError", {2, 5, 8, 0, 0x41, 24, 0}, {2, 5, 8, 0, 0x41, 0, 0x80 | 14}},
        Case{"SpeedFour_ParamError", {2, 7, 8, 0, 6, 2, 4, 0, 0}, {2, 5, 8, 0, 6, 0, 0x82}},
        Case{"WriteShorterThanCount_ParamError", {2, 6, 8, 0, 6, 2, 3, 0}, {2, 5, 8, 0, 6, 0, 0x82}},
        Case{"OtherEntityIndex_IndexError", {2, 7, 8, 1, 6, 2, 3, 0, 0}, {2, 5, 8, 1, 6, 0, 0x80 | 26}},
        Case{"Pullup_Acknowledged", {2, 4, 8, 0, 1, 1}, {2, 5, 8, 0, 1, 0, 0}},
        Case{"PullupValueTwo_ParamError", {2, 4, 8, 0, 1, 2}, {2, 5, 8, 0, 1, 0, 0x82}},
        Case{"ShortRequest_NoReply", {2, 3, 8, 0, 6}, {}},
        Case{"SerialGetForModuleBehind_AnsweredWithItsAddress", {6, 3, 0x03, 0x49, 0x20},
             {6, 7, 0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}},
        Case{"RouterGetForModuleBehind_RouterAddress", {0x40, 3, 0x03, 0x42, 0x20}, {0x40, 4, 0x03, 0x02, 0x00, 2}},
        Case{"BuildQueryForModuleBehind_ItsBuild", {0x40, 2, 0x49, 0xFF}, {0x40, 6, 0x49, 0xFF, 0, 0, 0, 77}},
        Case{"SerialGetForRouter_RouterAnswers", {2, 3, 0x03, 0x49, 0x20},
             {2, 7, 0x03, 0x09, 0x00, 0x11, 0x11, 0x11, 0x11}},
        Case{"PacketForAddressNobodyHas_NoReply", {8, 3, 0x03, 0x49, 0x20}, {}},
        Case{"RequestsForTwoModulesPooled_BothAnswered", {6, 3, 0x03, 0x48, 0x20, 0x40, 3, 0x03, 0x48, 0x20},
             {6, 4, 0x03, 0x08, 0x00, 0x12, 0x40, 4, 0x03, 0x08, 0x00, 0x0E}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every even address from 2 to 252 gets a 7-byte reply. Byte 6 is the status, zero only for 6 and
// 0x40; the router's own 2 is among the refusals.
TEST(I2CRouter, ProbeOfEveryEvenAddress_OnlyModulesBehindAcknowledge) {
  Net net;
  std::vector<uint8_t> acked;
  for (int a = 2; a <= 252; a += 2) {
    const Bytes r = exchange(net.router, {2, 7, 8, 0, uint8_t(a), 2, 3, 0, 0});
    ASSERT_EQ(r.size(), 7u) << a;
    if (r[6] == 0) acked.push_back(uint8_t(a));
  }
  EXPECT_EQ(acked, (std::vector<uint8_t>{6, 0x40}));
}

// The drop fault is set on the router, so the first reply forwarded from 6 is lost and the second
// arrives.
TEST(I2CRouter, RouterFaults_ApplyToRepliesFromBehind) {
  Net net;
  Faults f;
  f.drop_replies = 1;
  net.router.set_faults(f);
  EXPECT_EQ(exchange(net.router, {6, 3, 0x03, 0x48, 0x20}), Bytes{});
  EXPECT_EQ(exchange(net.router, {6, 3, 0x03, 0x48, 0x20}), (Bytes{6, 4, 0x03, 0x08, 0x00, 0x12}));
}

// Once the I2CRouter's scope closes, a packet for 6 and an I2C write from the host both go
// unanswered.
TEST(I2CRouter, Destroyed_RouterStopsForwardingAndI2C) {
  SimModule router(module(2, 1));
  {
    I2CRouter i2c(router, {module(6, 2)});
    ASSERT_FALSE(exchange(router, {6, 3, 0x03, 0x48, 0x20}).empty());
  }
  EXPECT_EQ(exchange(router, {6, 3, 0x03, 0x48, 0x20}), Bytes{});
  EXPECT_EQ(exchange(router, {2, 7, 8, 0, 6, 2, 3, 0, 0}), Bytes{});
}

TEST(I2CRouter, BadAddressBehind_Refused) {
  SimModule router(module(2, 1));
  for (const auto& behind : std::vector<std::vector<ModuleConfig>>{
           {module(2, 5)}, {module(7, 5)}, {module(0, 5)}, {module(6, 5), module(6, 9)}}) {
    // Each set is refused for one reason: the router's own address, an odd one, zero, or 6 given
    // twice. The last address labels any failure.
    EXPECT_THROW(I2CRouter(router, behind), std::invalid_argument) << int(behind.back().address);
  }
}

TEST(RouterProgram, ModuleBehind_ProbedAndReadOverTheRoutersTcpLink) {
  // Router at 2 with one module behind it at 0x0A; with port 0, the chosen port is read from the
  // first output line.
  testio::ModsimProcess p({"--tcp", "0", "--address", "2", "--behind", "0x0A:40F5849A:0x12:2.15.1:300"});
  const uint16_t port = testio::announced_port(p.line());
  ASSERT_NE(port, 0);
  const int s = testio::connect_loopback(port);
  ASSERT_GE(s, 0);
  // Probe at 8 (nobody) and 10, then the serial number of the module at 10.
  testio::write_all(s, {2, 7, 8, 0, 8, 2, 3, 0, 0, 2, 7, 8, 0, 10, 2, 3, 0, 0, 10, 3, 0x03, 0x49, 0x20});
  // Three pooled replies, 23 bytes: status 0x83 for 8, 0 for 10, then the serial reply, carrying
  // address 10.
  EXPECT_EQ(testio::read_n(s, 23), (Bytes{2, 5, 8, 0, 8, 0, 0x83, 2, 5, 8, 0, 10, 0, 0, 10, 7, 0x03, 0x09, 0x00,
                                          0x40, 0xF5, 0x84, 0x9A}));
  close(s);
  EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace qvsim
