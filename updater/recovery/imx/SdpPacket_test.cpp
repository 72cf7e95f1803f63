/*
 * Checks the packet helpers against byte-exact expectations: command layout for the four command
 * types used, 1024-byte chunking with the report ID in front, and the length and offset rules for
 * finding the response word in HID and serial replies.
 */
#include "recovery/imx/SdpPacket.h"

#include <gtest/gtest.h>

#include "recovery/imx/SdpProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SdpPacket, CommandLayoutBigEndianWithReportId) {
  struct Case {
    uint16_t type;
    uint32_t address;
    uint8_t format;
    uint32_t count;
    Bytes bytes;
  } cases[] = {
      {sdp::kWriteFile, 0x20000000, 0x20, 2500, {1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x09, 0xC4, 0, 0, 0, 0, 0}},
      {sdp::kErrorStatus, 0, 0, 0, {1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {sdp::kJumpAddress, 0x20000400, 0, 0, {1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {sdp::kReadRegister, 0x401F4410, 0x20, 4, {1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
  };
  // Each type repeats its code in both bytes (0x0404 gives 4, 4), and the address and count appear
  // big-endian.
  for (const auto& c : cases) EXPECT_EQ(sdp::CommandPacket(c.type, c.address, c.format, c.count), c.bytes) << c.type;
}

TEST(SdpPacket, ImageSplitsIntoChunksOf1024AfterReportId2) {
  Bytes image(2500);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  // 2500 bytes give chunks of 1024, 1024 and 452; index 3 is past the end and yields an empty
  // packet.
  ASSERT_EQ(sdp::DataPacketCount(image.size()), 3u);
  const size_t sizes[] = {1024, 1024, 452};
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    const Bytes p = sdp::DataPacket(image, i);
    ASSERT_EQ(p.size(), sizes[i] + 1);
    EXPECT_EQ(p[0], 2);
    EXPECT_TRUE(std::equal(p.begin() + 1, p.end(), image.begin() + static_cast<long>(at)));
    at += sizes[i];
  }
  EXPECT_TRUE(sdp::DataPacket(image, 3).empty());
  EXPECT_EQ(sdp::DataPacketCount(0), 0u);
  EXPECT_EQ(sdp::DataPacketCount(1024), 1u);
  EXPECT_EQ(sdp::DataPacketCount(1025), 2u);
}

TEST(SdpReply, HidWordOnlyInExactly70Bytes) {
  for (size_t size : {0, 5, 69, 70, 71, 140}) {
    Bytes reply(size, 0);
    if (size >= 10) {
      // The word is planted only where a 70-byte reply would carry it; 71 and 140 bytes contain it
      // too, yet must still be refused.
      reply[6] = 0x88, reply[7] = 0x88, reply[8] = 0x88, reply[9] = 0x88;
    }
    uint32_t w = 0;
    EXPECT_EQ(sdp::HidResponseWord(reply, 0, &w), size == 70) << size;
    if (size == 70) {
      EXPECT_EQ(w, sdp::kWriteComplete);
    }
  }
}

// Cases: 8 bytes give a word; 7 are one short; offset 2 on 16 bytes reads bytes 6..9 as
// 0x06050403; offset 16 exceeds the limit even on 80 bytes.
TEST(SdpReply, SerialWordNeedsEightBytesLittleEndianAfterHab) {
  struct Case {
    Bytes reply;
    unsigned offset;
    bool found;
    uint32_t word;
  } cases[] = {
      {{0x56, 0x78, 0x78, 0x56, 0x78, 0x56, 0x34, 0x12}, 0, true, 0x12345678},
      {{0x56, 0x78, 0x78, 0x56, 0x78, 0x56, 0x34}, 0, false, 0},
      {{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2, true, 0x06050403},
      {Bytes(80, 0), 16, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t w = 0;
    EXPECT_EQ(sdp::SerialResponseWord(c.reply, c.offset, &w), c.found);
    EXPECT_EQ(w, c.word);
  }
  // The word is OR-ed in: callers start from 0.
  uint32_t w = 0xF0000000;
  // The existing high bits survive and the found bit is added.
  sdp::SerialResponseWord({0, 0, 0, 0, 1, 0, 0, 0}, 0, &w);
  EXPECT_EQ(w, 0xF0000001u);
}

}  // namespace
