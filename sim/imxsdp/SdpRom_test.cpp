/*
 * Tests the ROM model through its serial and HID framings, checking the exact bytes and reports
 * that come back, then memory, images, the jump target and events. Helpers build 16-byte commands,
 * command reports and one-command DCD tables byte by byte. Feed pushes a string through SerialSdp
 * and returns everything it produced, so each expectation covers all output of one command or
 * chunk. Several tests run cases in order on one ROM, so each case's expected memory builds on the
 * cases before it.
 */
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
  // Each put writes most significant byte first, 2+4+1+4+4 bytes; the final zero byte is the
  // reserved field, making 16.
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
  // Every byte starts as the command report ID, then bytes 1-16 are overwritten, leaving the ID in
  // front of 17 bytes.
  Bytes r(1 + c.size(), wire::kReportCommand);
  std::copy(c.begin(), c.end(), r.begin() + 1);
  return r;
}

std::string Feed(imxsim::SerialSdp& s, const std::string& bytes) {
  for (char c : bytes) s.Feed(static_cast<uint8_t>(c));
  return s.TakeOutput();
}

// The default Config security-mode word as sent, ahead of every answer.
const std::string kHab("\x56\x78\x78\x56", 4);

TEST(SerialRom, StatusWriteRegisterJump) {
  imxsim::SdpRom rom;
  imxsim::SerialSdp s(rom);
  EXPECT_EQ(Feed(s, Command(wire::kErrorStatus, 0, 0, 0)), kHab + "\xF0\xF0\xF0\xF0");
  // The write command itself answers nothing; the answer comes only after the sixth data byte,
  // split here across two feeds.
  EXPECT_EQ(Feed(s, Command(wire::kWriteFile, 0x20000000, 0x20, 6)), "");
  EXPECT_EQ(Feed(s, "abc"), "") << "nothing until the image is complete";
  EXPECT_EQ(Feed(s, "def"), kHab + "\x88\x88\x88\x88");
  EXPECT_EQ(rom.Images().at(0x20000000), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  // fingerprintLow 0x0A1B2C3D comes back least significant byte first.
  EXPECT_EQ(Feed(s, Command(wire::kReadRegister, wire::kUniqueIdLow, 0x20, 4)), kHab + "\x3D\x2C\x1B\x0A");
  EXPECT_EQ(Feed(s, Command(wire::kJumpAddress, 0x30000000, 0, 0)), kHab + "\x33\x33\x33\x33") << "no image there";
  EXPECT_FALSE(rom.JumpedTo());
  // 0x20000004 lies inside the 6-byte image at 0x20000000, so the jump succeeds and answers the
  // security-mode word alone.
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
  // The lambda reads now by reference, so advancing now moves the model's clock.
  imxsim::SerialSdp s(rom, [&] { return now; });
  EXPECT_EQ(Feed(s, "?\r\n"), "");
  now += imxsim::SerialSdp::kCommandPauseMs;
  // The three probe bytes at time 0 are dropped when the first command byte arrives 300 ms later,
  // since 300 - 0 reaches kCommandPauseMs.
  EXPECT_EQ(Feed(s, Command(wire::kErrorStatus, 0, 0, 0)), kHab + "\xF0\xF0\xF0\xF0");
  EXPECT_EQ(Feed(s, "?"), "");
  // The '?' and the command's first 15 bytes form one 16-byte command of unknown type, which is
  // ignored; the last byte stays buffered.
  EXPECT_EQ(Feed(s, Command(wire::kErrorStatus, 0, 0, 0)), "") << "a byte with no pause after it was dropped";
}

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

std::string Be32(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// A DCD holding one command: tag, parameter and (address, value) pairs.
std::string Dcd(uint8_t tag, uint8_t param, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  std::string body;
  for (const auto& [a, v] : pairs) body += Be32(a) + Be32(v);
  // Total is the 4-byte table header, 4-byte command header and 8 bytes per pair: one pair gives
  // command 12, total 16; 0x40 is the version byte.
  const size_t command = 4 + body.size(), total = 4 + command;
  return std::string{'\xD2', static_cast<char>(total >> 8), static_cast<char>(total), '\x40'} +
         std::string{static_cast<char>(tag), static_cast<char>(command >> 8), static_cast<char>(command),
                     static_cast<char>(param)} +
         body;
}

// kRegisterWritten and kJumpFailed as they go out, least significant byte first.
const std::string kRegisterWritten("\x12\x8A\x8A\x12", 4);
const std::string kFailed("\x33\x33\x33\x33", 4);

TEST(SerialRom, EchoesTheAssociationKey) {
  imxsim::SdpRom rom;
  imxsim::SerialSdp s(rom);
  EXPECT_EQ(Feed(s, "\x23\x45\x45\x23"), "\x23\x45\x45\x23");
  EXPECT_TRUE(s.Associated());
  EXPECT_EQ(Feed(s, Command(wire::kErrorStatus, 0, 0, 0)), kHab + "\xF0\xF0\xF0\xF0");
  // Inside a write the same bytes are image data.
  Feed(s, Command(wire::kWriteFile, 0x20000000, 0x20, 4));
  // Inside a 4-byte write, the key's bytes complete the image and draw the write-complete answer
  // instead of an echo.
  EXPECT_EQ(Feed(s, "\x23\x45\x45\x23"), kHab + "\x88\x88\x88\x88");
}

// Register writes land in memory, register reads return memory in address
// order, whole 32-bit units.
TEST(SerialRom, RegisterWritesAndReadsShareMemory) {
  imxsim::SdpRom rom;
  imxsim::SerialSdp s(rom);
  struct Case {
    uint32_t address;
    uint8_t format;
    uint32_t value;
    std::string reply;
  } writes[] = {
      {0x00930000, wire::kFormat32, 0x11223344, kHab + kRegisterWritten},
      {0x00930004, wire::kFormat16, 0xAABBCCDD, kHab + kRegisterWritten},  // low half only
      {0x00930007, wire::kFormat8, 0x000000EE, kHab + kRegisterWritten},
      {0x00930002, wire::kFormat32, 0x1, kHab + kFailed},  // misaligned
      {0x00930008, 0x40, 0x1, kHab + kFailed},             // no such width
  };
  for (const auto& w : writes) {
    EXPECT_EQ(Feed(s, Command(wire::kWriteRegister, w.address, w.format, 4, w.value)), w.reply) << std::hex << w.address;
  }
  EXPECT_EQ(Feed(s, Command(wire::kReadRegister, 0x00930000, wire::kFormat32, 8)),
            kHab + std::string("\x44\x33\x22\x11\xDD\xCC\x00\xEE", 8));
  // Count 1 is rounded up to one whole 32-bit unit.
  EXPECT_EQ(Feed(s, Command(wire::kReadRegister, 0x00930000, wire::kFormat32, 1)), kHab + Le32(0x11223344));
  EXPECT_EQ(rom.Peek32(0x00930004), 0xEE00CCDDu);
}

// DCD_WRITE runs the data at once: plain writes, masked set and clear, and
// checks against memory; a failed check or a malformed table is an error.
TEST(SerialRom, DcdWriteRunsTheTable) {
  // Parameter 0x04 is a plain 4-byte write, 0x1C adds mask and set, 0x0C mask with clear; width 3
  // is refused. Failing cases leave memory as the case before left it.
  struct Case {
    const char* what;
    std::string dcd;
    std::string reply;
    uint32_t expect;  // at 0x00930000 afterwards
  } cases[] = {
      {"write", Dcd(0xCC, 0x04, {{0x00930000, 0x0000F0F0}}), kRegisterWritten, 0x0000F0F0},
      {"set bits", Dcd(0xCC, 0x1C, {{0x00930000, 0x0F000000}}), kRegisterWritten, 0x0F00F0F0},
      {"clear bits", Dcd(0xCC, 0x0C, {{0x00930000, 0x000000F0}}), kRegisterWritten, 0x0F00F000},
      {"check set holds", Dcd(0xCF, 0x1C, {{0x00930000, 0x0F000000}}), kRegisterWritten, 0x0F00F000},
      {"check clear fails", Dcd(0xCF, 0x0C, {{0x00930000, 0x0000F000}}), kFailed, 0x0F00F000},
      {"unknown command", Dcd(0xEE, 0x04, {{0x00930000, 0}}), kFailed, 0x0F00F000},
      {"bad width", Dcd(0xCC, 0x03, {{0x00930000, 0}}), kFailed, 0x0F00F000},
  };
  imxsim::SdpRom rom;
  imxsim::SerialSdp s(rom);
  for (const auto& c : cases) {
    // The table is loaded at 0x00910000, away from the register it changes, and no answer comes
    // until its last byte.
    EXPECT_EQ(Feed(s, Command(wire::kDcdWrite, 0x00910000, 0, static_cast<uint32_t>(c.dcd.size()))), "") << c.what;
    EXPECT_EQ(Feed(s, c.dcd), kHab + c.reply) << c.what;
    EXPECT_EQ(rom.Peek32(0x00930000), c.expect) << c.what;
  }
}

// A jump to an image vector table runs its DCD first, unless the host asked
// to skip it.
TEST(SerialRom, JumpToImageVectorTableRunsItsDcd) {
  for (bool skip : {false, true}) {
    imxsim::SdpRom rom;
    imxsim::SerialSdp s(rom);
    const uint32_t load = 0x00907000;
    std::string image(0x100, '\0');
    // IVT tag, big-endian length 0x20 and version; offset 12 points the DCD at load + 0x40, offset
    // 20 holds the table's own address.
    image.replace(0, 4, "\xD1\x00\x20\x40");
    image.replace(12, 4, Le32(load + 0x40));
    image.replace(20, 4, Le32(load));
    const std::string dcd = Dcd(0xCC, 0x04, {{0x00930000, 0xCAFE}});
    image.replace(0x40, dcd.size(), dcd);
    Feed(s, Command(wire::kWriteFile, load, 0x20, static_cast<uint32_t>(image.size())));
    ASSERT_EQ(Feed(s, image), kHab + "\x88\x88\x88\x88");
    if (skip) {
      // SKIP_DCD_HEADER answers the kDcdSkipped word least significant byte first.
      EXPECT_EQ(Feed(s, Command(wire::kSkipDcdHeader, 0, 0, 0)), kHab + "\x09\xD0\x0D\x90");
    }
    EXPECT_EQ(Feed(s, Command(wire::kJumpAddress, load, 0, 0)), kHab);
    EXPECT_EQ(rom.JumpedTo(), load);
    EXPECT_EQ(rom.Peek32(0x00930000), skip ? 0u : 0xCAFEu) << (skip ? "skipped" : "run");
  }
}

TEST(HidRom, RepliesAsSecurityReportAndResponseReport) {
  imxsim::SdpRom rom;
  imxsim::HidSdp h(rom);
  const Bytes status = CommandReport(wire::kErrorStatus, 0, 0, 0);
  ASSERT_TRUE(h.Write(status.data(), status.size()));
  auto hab = h.Read();
  ASSERT_TRUE(hab);
  // The security-mode report: ID 3 and the word least significant byte first.
  EXPECT_EQ(*hab, Bytes({3, 0x56, 0x78, 0x78, 0x56}));
  auto resp = h.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->size(), 65u);
  EXPECT_EQ((*resp)[0], 4);
  // 0xF0 is the first byte of the status-OK word; the rest of the 65-byte report is the remaining
  // three bytes and zero padding.
  EXPECT_EQ((*resp)[1], 0xF0);
  EXPECT_FALSE(h.Read());
  // Wrong sizes and unknown report IDs are refused.
  const Bytes shortCommand(16, 1), tooMuchData(1026, 2), unknown = {7, 0};
  EXPECT_FALSE(h.Write(shortCommand.data(), shortCommand.size()));
  EXPECT_FALSE(h.Write(tooMuchData.data(), tooMuchData.size()));
  EXPECT_FALSE(h.Write(unknown.data(), unknown.size()));
}

// Memory read over HID comes in 64-byte response reports.
TEST(HidRom, LongReadSpansResponseReports) {
  imxsim::SdpRom rom;
  imxsim::HidSdp h(rom);
  // 100 bytes fill one 64-byte response report and 36 bytes of a second, zero-padded.
  const Bytes read = CommandReport(wire::kReadRegister, wire::kUniqueIdLow, wire::kFormat32, 100);
  ASSERT_TRUE(h.Write(read.data(), read.size()));
  ASSERT_TRUE(h.Read());  // security mode
  auto first = h.Read(), second = h.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 65u);
  EXPECT_EQ((*first)[0], wire::kReportResponse);
  EXPECT_EQ((*first)[1], 0x3D) << "the unique ID's low word, least significant byte first";
  // kUniqueIdHigh lies 0x10 bytes above kUniqueIdLow, so fingerprintHigh's low byte 0x71 is
  // response byte 16.
  EXPECT_EQ((*first)[1 + 16], 0x71) << "its high word 16 bytes on";
  EXPECT_EQ(second->size(), 65u);
  EXPECT_EQ((*second)[0], wire::kReportResponse);
  EXPECT_FALSE(h.Read());
}

TEST(HidRom, FaultsOnRequest) {
  // The first status query goes unanswered; the first data chunk of a transfer draws one stray
  // answer.
  imxsim::SdpRom rom({.faults = {.ignoreStatus = 1, .chatter = true}});
  imxsim::HidSdp h(rom);
  const Bytes status = CommandReport(wire::kErrorStatus, 0, 0, 0);
  h.Write(status.data(), status.size());
  EXPECT_FALSE(h.Read());
  const Bytes write = CommandReport(wire::kWriteFile, 0x20000000, 0x20, 2048);
  h.Write(write.data(), write.size());
  // ID 2 plus 1024 data bytes leaves 1024 of the 2048 outstanding, so any report read now can only
  // come from chatter.
  const Bytes chunk(1025, 2);
  h.Write(chunk.data(), chunk.size());
  EXPECT_TRUE(h.Read()) << "chatter during the transfer";
}

}  // namespace
