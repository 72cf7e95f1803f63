// The I2C entity against a simulated routing module whose replies each case
// scripts: request bytes, size limits, status bytes and reply checks.
#include "objects/I2CClass.h"

#include <gtest/gtest.h>

#include "testing/objects_sim.h"

namespace {

using namespace qvtest;
using qvsim::Packet;

// Command 8, entity index 1 and an even device address; a read request sets bit 0 of the address,
// which gives 0x11.
constexpr uint8_t kI2C = 8;
constexpr uint8_t kIndex = 1;
constexpr uint8_t kTarget = 0x10;

class I2CTest : public SimModuleTest {
 protected:
  void SetUp() override {
    Start();
    i2c.init(module.get(), kIndex);
  }
  // Each later request with command 8 gets this one scripted reply from the simulated module.
  void Reply(Bytes data) { sim->set_handler(kI2C, Replies({{kSimAddress, std::move(data)}})); }
  I2CClass i2c;
};

TEST_F(I2CTest, Write_RequestBytesAndStatus) {
  // Speed 2 is set first so the fifth request byte shows that the speed travels with every write.
  ASSERT_EQ(i2c.setSpeed(2), aErrNone);
  struct Case {
    const char* name;
    Bytes reply;
    aErr result;
  } cases[] = {
      {"done", {kI2C, kIndex, kTarget, 0, 0x00}, aErrNone},
      {"status 0x83", {kI2C, kIndex, kTarget, 0, 0x83}, aErrNotFound},
      {"failure bit without code", {kI2C, kIndex, kTarget, 0, 0x80}, aErrUnknown},
      {"no status byte", {kI2C, kIndex, kTarget, 0}, aErrPacket},
      {"reply for another device", {kI2C, kIndex, 0x12, 0, 0x00}, aErrTimeout},
  };
  const uint8_t data[3] = {0xA1, 0xA2, 0xA3};
  // A reply whose address byte differs fails the match bytes, so the wait runs out and the result
  // is aErrTimeout, not a status error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clear_log();
    Reply(c.reply);
    EXPECT_EQ(i2c.write(kTarget, 3, data), c.result);
    // Every case sends the same request: command, index, address, count 3, speed 2, then the three
    // data bytes.
    EXPECT_EQ(AwaitReceived(kI2C, 1), std::vector<Bytes>({{kI2C, kIndex, kTarget, 3, 2, 0xA1, 0xA2, 0xA3}}));
  }
}

TEST_F(I2CTest, Read_CopiesAnnouncedBytesOnly) {
  const uint8_t readAddress = kTarget | 1;
  struct Case {
    const char* name;
    Bytes reply;
    aErr result;
    Bytes data;
  } cases[] = {
      {"three bytes", {kI2C, kIndex, readAddress, 3, 0x00, 'x', 'y', 'z'}, aErrNone, {'x', 'y', 'z'}},
      {"status 0x86", {kI2C, kIndex, readAddress, 0, 0x86}, aErrIO, {}},
      {"announces more than it carries", {kI2C, kIndex, readAddress, 3, 0x00, 'x'}, aErrPacket, {}},
      {"announces more than asked", {kI2C, kIndex, readAddress, 5, 0x00, 1, 2, 3, 4, 5}, aErrPacket, {}},
      {"too short", {kI2C, kIndex, readAddress, 3}, aErrPacket, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clear_log();
    Reply(c.reply);
    // buffer[3] is a guard: a read of 3 must never touch it, not even when the reply announces 5
    // bytes.
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(i2c.read(kTarget, 3, buffer), c.result);
    EXPECT_EQ(buffer[3], 0xEE) << "wrote past the requested count";
    if (c.result == aErrNone) {
      EXPECT_EQ(Bytes(buffer, buffer + c.data.size()), c.data);
    }
    // The speed is never set in this test, so the request ends with 0.
    EXPECT_EQ(AwaitReceived(kI2C, 1), std::vector<Bytes>({{kI2C, kIndex, readAddress, 3, 0}}));
  }
}

TEST_F(I2CTest, SizeAndSpeedLimits_RefusedWithoutSending) {
  uint8_t data[24] = {};
  // 24 is one past kMaxTransfer, so the call is refused before any packet goes out.
  EXPECT_EQ(i2c.write(kTarget, 24, data), aErrSize);
  EXPECT_EQ(i2c.read(kTarget, 24, data), aErrSize);
  EXPECT_EQ(i2c.setSpeed(4), aErrParam);
  uint8_t speed = 9;
  EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(i2c.getSpeed(nullptr), aErrParam);
  Reply({kI2C, kIndex, kTarget, 0, 0x00});
  EXPECT_EQ(i2c.write(kTarget, 23, data), aErrNone) << "23 bytes fill one packet";
  ASSERT_EQ(AwaitReceived(kI2C, 1).size(), 1u);
  // 28 data bytes: command, index, address, count and speed, then the 23 data bytes.
  EXPECT_EQ(Received(kI2C)[0].size(), 28u);
}

TEST_F(I2CTest, Pullup_RequestAndStatus) {
  // Only the index and the pullup option are matched; the reply's fourth byte echoes the setting
  // and the fifth is the status.
  Reply({kI2C, kIndex, 0x01, 0x01, 0x00});
  EXPECT_EQ(i2c.setPullup(true), aErrNone);
  Reply({kI2C, kIndex, 0x01, 0x00, 0x85});
  EXPECT_EQ(i2c.setPullup(false), aErrBusy);
  EXPECT_EQ(AwaitReceived(kI2C, 2), std::vector<Bytes>({{kI2C, kIndex, 0x01, 0x01}, {kI2C, kIndex, 0x01, 0x00}}));
}

}  // namespace
