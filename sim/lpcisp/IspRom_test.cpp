/*
 * Drives IspRom only through Feed and TakeOutput and compares the exact bytes it sends back. The
 * Rom fixture synchronises and switches echo off, so most expectations are bare return codes. Its
 * WriteRam helper runs a complete W transfer with correct checksums. Tests cover the sync
 * fallback, return codes and check order, preparation and programming rules, checksum groups both
 * ways, compare, ESC, XON/XOFF and injected faults.
 */
#include "sim/lpcisp/IspRom.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using lpcsim::IspRom;

// A ROM past synchronisation with echo switched off, so replies are bare.
struct Rom : ::testing::Test {
  IspRom rom;
  void SetUp() override {
    rom.Feed("?");
    ASSERT_EQ(rom.TakeOutput(), "Synchronized\r\n");
    rom.Feed("Synchronized\r\n");
    // Echo is already on before sync, so the sync word comes back ahead of OK.
    ASSERT_EQ(rom.TakeOutput(), "Synchronized\r\nOK\r\n");
    rom.Feed("14746\r\n");
    ASSERT_EQ(rom.TakeOutput(), "14746\r\nOK\r\n");
    ASSERT_TRUE(rom.Synchronized());
    // A 0 is echoed because echo switches off only after the whole line is handled.
    ASSERT_EQ(Cmd("A 0"), "A 0\r\n0\r\n");
  }
  std::string Cmd(const std::string& c) {
    rom.Feed(c + "\r\n");
    return rom.TakeOutput();
  }
  // Writes data to RAM through W with correct checksums.
  void WriteRam(uint32_t address, const std::vector<uint8_t>& data) {
    ASSERT_EQ(Cmd("W " + std::to_string(address) + " " + std::to_string(data.size())), "0\r\n");
    // Sends 45 bytes per line and a checksum after every 20 lines and after the last, matching the
    // ROM's grouping. groupStart marks the first byte of the current group.
    size_t off = 0, groupStart = 0, lines = 0;
    while (off < data.size()) {
      const size_t n = std::min<size_t>(45, data.size() - off);
      rom.Feed(lpcsim::UuEncodeLine(data.data() + off, n) + "\r\n");
      off += n;
      if (++lines == 20 || off == data.size()) {
        const uint32_t sum = std::accumulate(data.begin() + groupStart, data.begin() + off, 0u);
        ASSERT_EQ(Cmd(std::to_string(sum)), "OK\r\n");
        groupStart = off;
        lines = 0;
      }
    }
  }
};

TEST(RomSync, WrongSyncWordOrFrequencyFallsBackToAutobaud) {
  IspRom rom;
  // The x is dropped, because only the autobaud byte counts before sync.
  rom.Feed("x?");
  EXPECT_EQ(rom.TakeOutput(), "Synchronized\r\n");
  // A near miss on the sync word silently restarts autobaud.
  rom.Feed("Synchronised\r\n");
  EXPECT_FALSE(rom.Synchronized());
  rom.TakeOutput();
  // A non-numeric frequency also restarts autobaud.
  rom.Feed("?Synchronized\r\nfast\r\n");
  EXPECT_FALSE(rom.Synchronized());
  rom.TakeOutput();
  rom.Feed("?Synchronized\r\n12000\r\nN\r\n");
  EXPECT_TRUE(rom.Synchronized());
  // After CMD_SUCCESS the serial words come back in decimal, one per line.
  EXPECT_EQ(rom.TakeOutput(), "Synchronized\r\nSynchronized\r\nOK\r\n12000\r\nOK\r\nN\r\n0\r\n305419896\r\n2596069104\r\n253635900\r\n1264216440\r\n");
}

TEST_F(Rom, EchoFollowsSetEcho) {
  // A 1 itself is not echoed, since echo was off while it arrived. Later lines are echoed.
  EXPECT_EQ(Cmd("A 1"), "0\r\n");
  EXPECT_EQ(Cmd("U 23130"), "U 23130\r\n0\r\n");
  EXPECT_EQ(Cmd("A 2"), "A 2\r\n12\r\n");
}

// Cases run in order against one ROM: the lock codes come before U, and after it E 0 0 fails only
// for lack of P. 268439552 is 0x10001000, the address the other tests write to.
TEST_F(Rom, CommandReturnCodes) {
  struct Case {
    std::string command, reply;
  } cases[] = {
      {"E 0 0", "15\r\n"},  // locked
      {"C 0 268439552 256", "15\r\n"},
      {"G 0 T", "15\r\n"},
      {"U 1234", "16\r\n"},
      {"U 23130", "0\r\n"},
      {"P 3 2", "7\r\n"},
      {"P 0 30", "7\r\n"},
      {"E 0 0", "9\r\n"},  // not prepared
      {"W 268439554 4", "13\r\n"},
      {"W 268439552 6", "6\r\n"},
      {"W 268435456 4", "14\r\n"},  // the ROM's own RAM
      {"R 524288 4", "14\r\n"},
      {"B 115200 1", "0\r\n"},
      {"B 115201 1", "17\r\n"},
      {"B 9600 3", "18\r\n"},
      {"G 0 A", "12\r\n"},
      {"Z", "1\r\n"},
      {"P x 1", "12\r\n"},
      {"J", "0\r\n638664503\r\n"},
      {"K", "0\r\n4\r\n1\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cmd(c.command), c.reply) << c.command;
}

// Each case prepares again because failed copies leave preparation as it was. Only the successful
// copy clears it, as the last case shows. The codes follow the order of checks: 128 misaligned,
// flash end passed, source misaligned, source in the ROM's area, 2048 not a copy size, sector 1
// unprepared.
TEST_F(Rom, CopyChecks) {
  ASSERT_EQ(Cmd("U 23130"), "0\r\n");
  struct Case {
    std::string prepare, copy, reply;
  } cases[] = {
      {"P 0 0", "C 128 268439552 256", "3\r\n"},
      {"P 0 0", "C 524032 268439552 512", "5\r\n"},
      {"P 0 0", "C 0 268439554 256", "2\r\n"},
      {"P 0 0", "C 0 268435456 256", "4\r\n"},
      {"P 0 0", "C 0 268439552 2048", "6\r\n"},
      {"P 0 0", "C 4096 268439552 256", "9\r\n"},
      {"P 0 0", "C 3840 268439552 512", "9\r\n"},  // crosses into sector 1
      {"P 0 1", "C 3840 268439552 512", "0\r\n"},
      {"", "C 0 268439552 256", "9\r\n"},  // a copy uses up the preparation
  };
  for (const auto& c : cases) {
    if (!c.prepare.empty()) {
      ASSERT_EQ(Cmd(c.prepare), "0\r\n");
    }
    EXPECT_EQ(Cmd(c.copy), c.reply) << c.copy;
  }
}

TEST_F(Rom, WriteCopyEraseGo) {
  std::vector<uint8_t> data(1000);
  // 1000 bytes at 45 per line take 23 W lines, in checksum groups of 20 and 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  WriteRam(0x10001000, data);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rom.Ram().begin() + 0x1000));
  ASSERT_EQ(Cmd("U 23130"), "0\r\n");
  ASSERT_EQ(Cmd("P 0 0"), "0\r\n");
  // Copies 1024 bytes; the 24 beyond the written data come from RAM that is still zero.
  ASSERT_EQ(Cmd("C 0 268439552 1024"), "0\r\n");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rom.Flash().begin()));
  // Programming without erasing only clears bits.
  ASSERT_EQ(Cmd("P 0 0"), "0\r\n");
  WriteRam(0x10001000, std::vector<uint8_t>(256, 0xF0));
  ASSERT_EQ(Cmd("C 0 268439552 256"), "0\r\n");
  // Flash held 7 and RAM held 0xF0, so the AND gives 0.
  EXPECT_EQ(rom.Flash()[1], static_cast<uint8_t>(7 & 0xF0));
  // The first four bytes, 0, 7, 14 and 21, each masked with 0xF0, give 0, 0, 0 and 0x10, which
  // read little-endian as 0x10000000.
  EXPECT_EQ(Cmd("I 0 0"), "8\r\n0\r\n268435456\r\n");  // offset 0, first word 0x10000000
  ASSERT_EQ(Cmd("P 0 0"), "0\r\n");
  ASSERT_EQ(Cmd("E 0 0"), "0\r\n");
  EXPECT_EQ(rom.Flash()[1], 0xFF);
  EXPECT_EQ(Cmd("I 0 0"), "0\r\n");
  EXPECT_EQ(Cmd("G 0 T"), "0\r\n");
  EXPECT_EQ(rom.JumpedTo(), 0u);
  EXPECT_EQ(Cmd("N"), "");  // running the code now, not the ROM
}

TEST_F(Rom, WriteChecksumMismatchAsksResendAndKeepsRamUntouched) {
  ASSERT_EQ(Cmd("W 268439552 8"), "0\r\n");
  const uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  rom.Feed(lpcsim::UuEncodeLine(d, 8) + "\r\n");
  // The eight bytes sum to 36, so 35 is refused.
  EXPECT_EQ(Cmd("35"), "RESEND\r\n");
  EXPECT_EQ(rom.Ram()[0x1000], 0);
  rom.Feed(lpcsim::UuEncodeLine(d, 8) + "\r\n");
  EXPECT_EQ(Cmd("36"), "OK\r\n");
  EXPECT_EQ(rom.Ram()[0x1007], 8);
  EXPECT_EQ(Cmd("J"), "0\r\n638664503\r\n");  // back in command mode
}

TEST_F(Rom, ReadSendsGroupsOf20LinesAndResendsOnRequest) {
  for (int i = 0; i < 1000; ++i) rom.MutableFlash()[i] = static_cast<uint8_t>(i);
  rom.faults().corruptReads = 1;
  // The damage is queued before the read starts, so it hits the first group.
  const std::string first = Cmd("R 0 1000");
  // Code line, 20 data lines, checksum line.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 22);
  const std::string again = Cmd("RESEND");
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 21);
  // substr(3) drops the leading "0\r\n" code line so the two groups line up.
  EXPECT_NE(first.substr(3), again) << "the first group was to be damaged";
  std::vector<uint8_t> got;
  size_t pos = 0;
  for (int l = 0; l < 20; ++l) {
    const size_t e = again.find("\r\n", pos);
    ASSERT_TRUE(lpcsim::UuDecodeLine(again.substr(pos, e - pos), got));
    pos = e + 2;
  }
  // Twenty lines of 45 bytes give 900.
  EXPECT_EQ(got.size(), 900u);
  EXPECT_EQ(got[899], static_cast<uint8_t>(899));
  const std::string last = Cmd("OK");
  // The remaining 100 bytes take lines of 45, 45 and 10, plus the checksum.
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 4);
  // The final OK ends the read with no output.
  EXPECT_EQ(Cmd("OK"), "");
  EXPECT_EQ(Cmd("J"), "0\r\n638664503\r\n");
}

// M compares two ranges of flash or RAM; a mismatch gives COMPARE_ERROR and
// the offset of the first differing word.
TEST_F(Rom, CompareReportsFirstDifferingWord) {
  std::vector<uint8_t> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  WriteRam(0x10001000, data);
  std::copy(data.begin(), data.end(), rom.MutableFlash().begin() + 0x1000);
  // Flips byte 202 of the flash copy, which lies in the word at offset 200.
  rom.MutableFlash()[0x1000 + 202] ^= 0x40;
  // The first 200 bytes still match, and reversing the operands gives the same offset. 524284 plus
  // 8 runs past flash, and 805306368 is outside both regions.
  struct Case {
    std::string command, reply;
  } cases[] = {
      {"M 4096 268439552 200", "0\r\n"},
      {"M 4096 268439552 256", "10\r\n200\r\n"},
      {"M 268439552 4096 256", "10\r\n200\r\n"},
      {"M 4098 268439552 4", "13\r\n"},
      {"M 4096 268439554 4", "13\r\n"},
      {"M 4096 268439552 6", "6\r\n"},
      {"M 524284 268439552 8", "14\r\n"},
      {"M 4096 805306368 4", "14\r\n"},
      {"M 4096 268439552", "12\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cmd(c.command), c.reply) << c.command;
}

// ESC drops a half-typed command line and ends a transfer in progress; the
// ROM then waits for a new command.
TEST_F(Rom, EscapeAbandonsCommandLineAndTransfer) {
  // ESC clears "J 12", then CR and LF complete an empty line, which the ROM ignores.
  EXPECT_EQ(Cmd("J 12\x1b"), "") << "nothing ends the line yet";
  EXPECT_EQ(Cmd("J"), "0\r\n638664503\r\n") << "the half line before ESC is gone";
  ASSERT_EQ(Cmd("W 268439552 8"), "0\r\n");
  const uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  rom.Feed(lpcsim::UuEncodeLine(d, 8) + "\r\n");
  // The data line is in but its checksum is not, so ESC ends the transfer before anything is
  // stored.
  rom.Feed("\x1b");
  EXPECT_EQ(Cmd("J"), "0\r\n638664503\r\n");
  EXPECT_EQ(rom.Ram()[0x1000], 0) << "an abandoned group is not stored";
  // Four erased bytes encode as "$_____P``" and sum to 4 * 255 = 1020. The ROM then waits for the
  // host's reply, which the next ESC abandons.
  ASSERT_EQ(Cmd("R 0 4"), "0\r\n$_____P``\r\n1020\r\n");
  rom.Feed("\x1b");
  EXPECT_EQ(Cmd("K"), "0\r\n4\r\n1\r\n");
}

// XOFF holds the ROM's output until XON; neither byte is echoed or becomes
// part of a command.
TEST_F(Rom, XonXoffHoldOutputAndAreNoText) {
  ASSERT_EQ(Cmd("A 1"), "0\r\n");
  rom.Feed("\x13");
  // The echo and the reply are held, not lost.
  EXPECT_EQ(Cmd("J"), "");
  rom.Feed("\x11");
  EXPECT_EQ(rom.TakeOutput(), "J\r\n0\r\n638664503\r\n");
  // The trailing XON releases the output, and the control bytes inside the line are not part of
  // the command.
  EXPECT_EQ(Cmd("K\x11\x13\x11"), "K\r\n0\r\n4\r\n1\r\n");
  ASSERT_EQ(Cmd("W 268439552 4"), "W 268439552 4\r\n0\r\n");
  const uint8_t d[4] = {9, 8, 7, 6};
  std::string line = lpcsim::UuEncodeLine(d, 4);
  // The bytes are inserted after the count character and one data character, and the ROM removes
  // them before decoding.
  line.insert(2, "\x13\x11");
  rom.Feed(line + "\r\n");
  rom.TakeOutput();
  // 9 + 8 + 7 + 6 = 30.
  EXPECT_EQ(Cmd("30"), "30\r\nOK\r\n");
  EXPECT_EQ(rom.Ram()[0x1003], 6);
}

TEST_F(Rom, FaultsOnRequest) {
  rom.faults().errorCommand = 'P';
  rom.faults().errorCode = 11;
  rom.faults().errorTimes = 1;
  // An errorTimes of 1 fires once, and then P works again.
  EXPECT_EQ(Cmd("P 0 1"), "11\r\n");
  EXPECT_EQ(Cmd("P 0 1"), "0\r\n");
  rom.faults().garbageReplies = 1;
  // The noise reply does not start with a return code.
  EXPECT_NE(Cmd("P 0 1").substr(0, 1), "0");
  EXPECT_EQ(Cmd("A 1"), "0\r\n");
  rom.faults().loseEcho = 3;
  // A 1 turned echo on; the lost echo takes P, the space and 0, leaving " 1" and the line end
  // before the reply.
  EXPECT_EQ(Cmd("P 0 1"), " 1\r\n0\r\n");
  rom.faults().silentAfter = 2;
  // silentAfter 2 lets P and the space through, then every byte from 0 on is dropped.
  EXPECT_EQ(Cmd("P 0 1"), "P ");
}

}  // namespace
