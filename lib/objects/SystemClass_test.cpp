// The system entity's operations against the simulated module: each one's
// option, width and sign, and the values that round-trip.
#include "objects/SystemClass.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/objects_sim.h"

namespace {

using namespace qvtest;

class SystemTest : public SimModuleTest {
 protected:
  // Every seeded option gets a value that encodes its number: the 32-bit option 23 becomes
  // 0xF0001717, and the 8-bit option 30 becomes 0x9E.
  void SetUp() override {
    auto config = SimConfig();
    // A distinct value per option, with the top bit set where the value is
    // 32 bits wide so a lost sign or a narrowed width shows.
    for (uint8_t option : {12, 21, 22, 23, 25, 26, 27, 28, 33, 34, 35, 40, 41, 43, 45})
      config.system_values[option] = 0xF0000000u | uint32_t(option) << 8 | option;
    for (uint8_t option : {2, 3, 4, 6, 13, 14, 15, 16, 29, 30, 38, 42}) config.system_values[option] = 0x80u | option;
    config.system_values[7] = 0x2F020B03;
    Start(config);
    // system is bound to the connected module at index 0, and every test calls through it.
    system.init(module.get(), 0);
  }
  SystemClass system;
};

// Repeats the seeding formula so checks can recompute each value: option 45 gives 0xF0002D2D.
uint32_t Expected32(uint8_t option) { return 0xF0000000u | uint32_t(option) << 8 | option; }

// Member-function pointers pair each getter with its option, so a getter that reads the wrong
// option or at the wrong width fails with its option number in the message.
TEST_F(SystemTest, Getters_ReadTheirOptionAtTheirWidth) {
  using Get8 = aErr (SystemClass::*)(uint8_t*);
  using Get32 = aErr (SystemClass::*)(uint32_t*);
  using GetS32 = aErr (SystemClass::*)(int32_t*);
  const std::vector<std::pair<Get8, uint8_t>> get8 = {
      {&SystemClass::getRouter, 2},           {&SystemClass::getHBInterval, 3},
      {&SystemClass::getLED, 4},              {&SystemClass::getBootSlot, 6},
      {&SystemClass::getModuleHardwareOffset, 13}, {&SystemClass::getModuleBaseAddress, 14},
      {&SystemClass::getModuleSoftwareOffset, 15}, {&SystemClass::getRouterAddressSetting, 16},
      {&SystemClass::getInputPowerSource, 29}, {&SystemClass::getInputPowerBehavior, 30},
      {&SystemClass::getLinkInterface, 38},   {&SystemClass::getLEDMaxBrightness, 42},
  };
  for (const auto& [get, option] : get8) {
    uint8_t v = 0;
    EXPECT_EQ((system.*get)(&v), aErrNone) << int(option);
    EXPECT_EQ(v, 0x80 | option) << int(option);
  }
  const std::vector<std::pair<Get32, uint8_t>> get32 = {
      {&SystemClass::getInputVoltage, 12}, {&SystemClass::getInputCurrent, 21},
      {&SystemClass::getPowerLimit, 33},   {&SystemClass::getPowerLimitMax, 34},
      {&SystemClass::getPowerLimitState, 35}, {&SystemClass::getHardwareVersion, 40},
      {&SystemClass::getErrors, 41},       {&SystemClass::getBuild, 43},
      {&SystemClass::getProtocolFeatures, 45},
  };
  for (const auto& [get, option] : get32) {
    uint32_t v = 0;
    EXPECT_EQ((system.*get)(&v), aErrNone) << int(option);
    EXPECT_EQ(v, Expected32(option)) << int(option);
  }
  const std::vector<std::pair<GetS32, uint8_t>> getS32 = {
      {&SystemClass::getMaximumTemperature, 23}, {&SystemClass::getUnregulatedVoltage, 25},
      {&SystemClass::getUnregulatedCurrent, 26}, {&SystemClass::getTemperature, 27},
      {&SystemClass::getMinimumTemperature, 28},
  };
  for (const auto& [get, option] : getS32) {
    int32_t v = 0;
    EXPECT_EQ((system.*get)(&v), aErrNone) << int(option);
    EXPECT_EQ(v, int32_t(Expected32(option))) << int(option);
    // The seeded top bit makes every correct signed reading negative, so a getter that returned
    // the raw unsigned word as a positive number fails here.
    EXPECT_LT(v, 0) << "sign lost on option " << int(option);
  }
  uint8_t address = 0, model = 0;
  // uptime starts at 99, so a getter that left it unwritten would fail the under-60 check.
  uint32_t version = 0, serial = 0, uptime = 99;
  EXPECT_EQ(system.getModule(&address), aErrNone);
  EXPECT_EQ(address, kSimAddress);
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 0x12);
  EXPECT_EQ(system.getVersion(&version), aErrNone);
  EXPECT_EQ(version, 0x2F020B03u);
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSimSerial);
  EXPECT_EQ(system.getUptime(&uptime), aErrNone);
  EXPECT_LT(uptime, 60u);
}

TEST_F(SystemTest, Setters_RoundTripAndLedSendsOne) {
  using Set8 = aErr (SystemClass::*)(uint8_t);
  const std::vector<std::pair<Set8, uint8_t>> set8 = {
      {&SystemClass::setRouter, 2},          {&SystemClass::setHBInterval, 3},
      {&SystemClass::setBootSlot, 6},        {&SystemClass::setModuleSoftwareOffset, 15},
      {&SystemClass::setInputPowerBehavior, 30}, {&SystemClass::setLinkInterface, 38},
      {&SystemClass::setLEDMaxBrightness, 42}, {&SystemClass::routeToMe, 20},
  };
  // Each 8-bit setter writes 0x33, and the simulator's stored value for that option must match.
  for (const auto& [set, option] : set8) {
    EXPECT_EQ((system.*set)(0x33), aErrNone) << int(option);
    EXPECT_EQ(sim->system_value(option), 0x33u) << int(option);
  }
  EXPECT_EQ(system.setPowerLimitMax(0xA1B2C3D4), aErrNone);
  EXPECT_EQ(sim->system_value(34), 0xA1B2C3D4u);
  sim->clear_log();
  EXPECT_EQ(system.setLED(5), aErrNone);
  EXPECT_EQ(system.setLED(0), aErrNone);
  // setLED(5) sends 1 and setLED(0) sends 0. The option byte is 0x84, that is, option 4 with the
  // top bit set, following the same pattern as the calls test.
  EXPECT_EQ(AwaitReceived(3, 2), std::vector<Bytes>({{0x03, 0x84, 0x20, 0x01}, {0x03, 0x84, 0x20, 0x00}}));
  // A read-only option refused by the module comes back as its error code.
  EXPECT_EQ(system.setUEI32(9, 1), aErrPermission);
}

TEST_F(SystemTest, Calls_ReachTheModule) {
  const std::vector<std::pair<aErr (SystemClass::*)(), uint8_t>> calls = {
      {&SystemClass::save, 10}, {&SystemClass::reset, 11}, {&SystemClass::logEvents, 24},
      {&SystemClass::resetEntityToFactoryDefaults, 36}, {&SystemClass::resetDeviceToFactoryDefaults, 37},
  };
  std::vector<Bytes> expected;
  for (const auto& [call, option] : calls) {
    EXPECT_EQ((system.*call)(), aErrNone) << int(option);
    // A call packet carries command 3, the option with its top bit set, and 0x20, with no value.
    expected.push_back({0x03, uint8_t(0x80 | option), 0x20});
  }
  EXPECT_EQ(AwaitReceived(3, expected.size()), expected);
  // Exactly one of the five calls registers as a reset in the simulator.
  EXPECT_EQ(sim->resets(), 1u);
}

TEST_F(SystemTest, ByteBlockOptions_RoundTrip) {
  const uint32_t words[3] = {0x11223344, 0x55667788, 0x99AABBCC};
  ASSERT_EQ(system.setInputPowerBehaviorConfig(words, 3), aErrNone);
  uint32_t back[4] = {};
  size_t count = 0;
  ASSERT_EQ(system.getInputPowerBehaviorConfig(back, 4, &count), aErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(back, back + 3), std::vector<uint32_t>(words, words + 3));
  // Three stored words do not fit in a capacity of two, so the get reports aErrMemory.
  EXPECT_EQ(system.getInputPowerBehaviorConfig(back, 2, &count), aErrMemory) << "three words into two";

  // The name is longer than one packet, so the round trip covers a block split across packets.
  const std::string name = "a module with a name longer than one packet";
  ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name.data()), name.size()), aErrNone);
  uint8_t buffer[100];
  size_t received = 0;
  ASSERT_EQ(system.getName(buffer, sizeof buffer, &received), aErrNone);
  EXPECT_EQ(std::string(buffer, buffer + received), name);
}

}  // namespace
