#include "sim/imxsdp/SdpRom.h"

#include <gtest/gtest.h>

#include "sim/imxsdp/SdpWire.h"

namespace {

using Bytes = std::vector<uint8_t>;

namespace wire = imxsim::wire;

// A 16-byte command, fields big-endian.
std::string Command(uint16_t type, uint32_t address, uint8_t format, uint32_t count, uint32_t data = 0) {
  std::string c;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) c += static_cast<char>(v >> (8 * i));
  };
  put(type, 2);
  put(address, 4);
  put(format, 1);
  put(count, 4);
  put(data, 4);
  put(0, 1);
  return c;
}

// The same as a HID command report.
Bytes CommandReport(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
  const std::string c = Command(type, address, format, count);
  Bytes r(1 + c.size(), wire::kReportCommand);
  std::copy(c.begin(), c.end(), r.begin() + 1);
  return r;
}

std::string Feed(imxsim::SerialSdp& s, const std::string& bytes) {
  for (char c : bytes) s.Feed(static_cast<uint8_t>(c));
  return s.TakeOutput();
}

const std::string kHab("\x56\x78\x78\x56", 4);

TEST(SerialRom, StatusWriteRegisterJump) {
  imxsim::SdpRom rom;
  imxsim::SerialSdp s(rom);
  EXPECT_EQ(Feed(s, Command(wire::kErrorStatus, 0, 0, 0)), kHab + "\xF0\xF0\xF0\xF0");
  EXPECT_EQ(Feed(s, Command(wire::kWriteFile, 0x20000000, 0x20, 6)), "");
  EXPECT_EQ(Feed(s, "abc"), "") << "nothing until the image is complete";
  EXPECT_EQ(Feed(s, "def"), kHab + "\x88\x88\x88\x88");
  EXPECT_EQ(rom.Images().at(0x20000000), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(Feed(s, Command(wire::kReadRegister, wire::kUniqueIdLow, 0x20, 4)), kHab + "\x3D\x2C\x1B\x0A");
  EXPECT_EQ(Feed(s, Command(wire::kJumpAddress, 0x30000000, 0, 0)), kHab + "\x33\x33\x33\x33") << "no image there";
  EXPECT_FALSE(rom.JumpedTo());
  EXPECT_EQ(Feed(s, Command(wire::kJumpAddress, 0x20000004, 0, 0)), kHab);
  EXPECT_EQ(rom.JumpedTo(), 0x20000004u);
  EXPECT_EQ(Feed(s, Command(wire::kErrorStatus, 0, 0, 0)), "") << "the loader runs now, not the ROM";
  EXPECT_EQ(rom.TakeEvents(), std::vector<std::string>({"write 0x20000000 6", "jump 0x20000004"}));
}

// An LPC probe's bytes on the same port must not shift the commands that
// follow the host's set-up pause; without the pause they still count.
TEST(SerialRom, StrayBytesBeforeAPause_Dropped) {
  imxsim::SdpRom rom;
  uint64_t now = 0;
  imxsim::SerialSdp s(rom, [&] { return now; });
  EXPECT_EQ(Feed(s, "?\r\n"), "");
  now += imxsim::SerialSdp::kCommandPauseMs;
  EXPECT_EQ(Feed(s, Command(wire::kErrorStatus, 0, 0, 0)), kHab + "\xF0\xF0\xF0\xF0");
  EXPECT_EQ(Feed(s, "?"), "");
  EXPECT_EQ(Feed(s, Command(wire::kErrorStatus, 0, 0, 0)), "") << "a byte with no pause after it was dropped";
}

TEST(HidRom, RepliesAsSecurityReportAndResponseReport) {
  imxsim::SdpRom rom;
  imxsim::HidSdp h(rom);
  const Bytes status = CommandReport(wire::kErrorStatus, 0, 0, 0);
  ASSERT_TRUE(h.Write(status.data(), status.size()));
  auto hab = h.Read();
  ASSERT_TRUE(hab);
  EXPECT_EQ(*hab, Bytes({3, 0x56, 0x78, 0x78, 0x56}));
  auto resp = h.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->size(), 65u);
  EXPECT_EQ((*resp)[0], 4);
  EXPECT_EQ((*resp)[1], 0xF0);
  EXPECT_FALSE(h.Read());
  // Wrong sizes and unknown report IDs are refused.
  const Bytes shortCommand(16, 1), tooMuchData(1026, 2), unknown = {7, 0};
  EXPECT_FALSE(h.Write(shortCommand.data(), shortCommand.size()));
  EXPECT_FALSE(h.Write(tooMuchData.data(), tooMuchData.size()));
  EXPECT_FALSE(h.Write(unknown.data(), unknown.size()));
}

TEST(HidRom, FaultsOnRequest) {
  imxsim::SdpRom rom({.faults = {.ignoreStatus = 1, .chatter = true}});
  imxsim::HidSdp h(rom);
  const Bytes status = CommandReport(wire::kErrorStatus, 0, 0, 0);
  h.Write(status.data(), status.size());
  EXPECT_FALSE(h.Read());
  const Bytes write = CommandReport(wire::kWriteFile, 0x20000000, 0x20, 2048);
  h.Write(write.data(), write.size());
  const Bytes chunk(1025, 2);
  h.Write(chunk.data(), chunk.size());
  EXPECT_TRUE(h.Read()) << "chatter during the transfer";
}

}  // namespace
