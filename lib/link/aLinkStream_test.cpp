// Stream keys, sample decoding and the callback queue.
#include "link/aLinkStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// aPacket_Destroy takes the address of a pointer, so the deleter hands it the address of its own
// parameter copy; the unique_ptr never sees that copy change.
struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// The data length is cut to 8 bits for aPacket_CreateWithData; the packets built here stay far
// below 256 bytes, so nothing is lost.
PacketPtr Make(std::vector<uint8_t> data, uint8_t address = 6) {
  return PacketPtr(aPacket_CreateWithData(address, uint8_t(data.size()), data.data()));
}

// A sample of the given type on command 3, option 22, index 0: timestamp
// 0x0102030405060708, value 0xA1B2C3D4 cut to the type's width.
std::vector<uint8_t> Sample(uint8_t type, uint8_t subindex = 9) {
  // Byte 2's 0x40 is the stream bit (clearing it below turns the packet into a plain reply); byte
  // 3 is the stream type.
  std::vector<uint8_t> d{0x03, 22, 0x40, type};
  // Only the subindex types 5-7 carry the extra byte, placed right after the type byte.
  if (type >= 5) d.push_back(subindex);
  for (uint8_t b = 1; b <= 8; ++b) d.push_back(b);
  // (type - 1) % 4 maps types 1, 2, 3 and 5, 6, 7 to 0, 1, 2, which become widths 1, 2 and 4; for
  // example, type 6 gives 5 % 4 = 1, so the width is 2.
  const int width = (type - 1) % 4 == 0 ? 1 : (type - 1) % 4 == 1 ? 2 : 4;
  const uint8_t value[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  // The last `width` bytes are taken in order, so width 2 appends C3 D4, which decodes as 0xC3D4.
  d.insert(d.end(), value + 4 - width, value + 4);
  // A last byte of 0 marks a sample; any other value makes a byte-block stream packet, as the next
  // test shows.
  d.push_back(0);
  return d;
}

TEST(LinkStreamKey, ElementsRoundTrip) {
  const uint64_t key = aLinkStream_CreateKey(6, 3, 22, 1, 255);
  // 255 << 32 | 6 << 24 | 3 << 16 | 22 (0x16) << 8 | 1 gives 0xFF06031601.
  EXPECT_EQ(key, 0xFF06031601ull);
  EXPECT_EQ(aLinkStream_KeyElement(key, aSTREAMKEY_MODULE), 6);
  EXPECT_EQ(aLinkStream_KeyElement(key, aSTREAMKEY_COMMAND), 3);
  EXPECT_EQ(aLinkStream_KeyElement(key, aSTREAMKEY_OPTION), 22);
  EXPECT_EQ(aLinkStream_KeyElement(key, aSTREAMKEY_INDEX), 1);
  EXPECT_EQ(aLinkStream_KeyElement(key, aSTREAMKEY_SUBINDEX), 255);
  uint32_t high = 0, low = 0;
  aLinkStream_TimestampParts(0x0102030405060708ull, &high, &low);
  EXPECT_EQ(high, 0x01020304u);
  EXPECT_EQ(low, 0x05060708u);
}

TEST(LinkStreamSample, EveryTypeDecodesAtItsExactLength) {
  struct Case {
    uint8_t type;
    size_t length;
    uint32_t value;
    uint8_t subindex;
  };
  for (const Case& c : {Case{1, 14, 0xD4, 0}, Case{2, 15, 0xC3D4, 0}, Case{3, 17, 0xA1B2C3D4, 0},
                        Case{5, 15, 0xD4, 9}, Case{6, 16, 0xC3D4, 9}, Case{7, 18, 0xA1B2C3D4, 9}}) {
    SCOPED_TRACE(int(c.type));
    std::vector<uint8_t> d = Sample(c.type);
    // 4 header bytes, 8 timestamp bytes, the value width and the sequence byte: type 3 gives 4 + 8
    // + 4 + 1 = 17, and type 7 adds the subindex byte for 18.
    ASSERT_EQ(d.size(), c.length);
    PacketPtr p = Make(d);
    EXPECT_EQ(aLinkStream_PacketType(p.get()), c.type);
    EXPECT_EQ(aLinkStream_IsSubindexType(c.type), c.type >= 5);
    ASSERT_TRUE(aLinkStream_IsSample(p.get()));
    uint64_t ts = 0;
    uint32_t value = 0;
    // Preset to 0xEE so that the check below shows GetSample writes 0 for types without a
    // subindex.
    uint8_t sub = 0xEE;
    ASSERT_EQ(aLinkStream_GetSample(p.get(), &ts, &value, &sub), aErrNone);
    EXPECT_EQ(ts, 0x0102030405060708ull);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(sub, c.subindex);
    EXPECT_EQ(aLinkStream_GetSample(p.get(), nullptr, nullptr, nullptr), aErrNone);

    // One byte more (a zero inserted before the sequence byte) or one less:
    // still a stream packet of that type, but no sample.
    for (int delta : {-1, +1}) {
      std::vector<uint8_t> bad = d;
      // Removing the last value byte or adding a zero before the sequence byte leaves the header
      // and type untouched; only the length stops matching.
      if (delta < 0)
        bad.erase(bad.end() - 2);
      else
        bad.insert(bad.end() - 1, 0);
      PacketPtr q = Make(bad);
      EXPECT_EQ(aLinkStream_PacketType(q.get()), c.type);
      EXPECT_FALSE(aLinkStream_IsSample(q.get()));
      EXPECT_EQ(aLinkStream_GetSample(q.get(), &ts, &value, &sub), aErrPacket);
    }
  }
}

TEST(LinkStreamSample, PacketsThatAreNoSamples) {
  // A non-zero last byte marks a byte-block stream packet.
  std::vector<uint8_t> block = Sample(3);
  block.back() = 0x81;
  PacketPtr p = Make(block);
  EXPECT_EQ(aLinkStream_PacketType(p.get()), aSTREAMPACKET_BYTES);
  EXPECT_EQ(aLinkStream_GetSample(p.get(), nullptr, nullptr, nullptr), aErrSize);

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> unknownType = Sample(3);
  // 8 is past the last known type, 7.
  unknownType[3] = 8;
  std::vector<uint8_t> reply = Sample(3);
  reply[2] = 0x00;  // no stream bit
  std::vector<uint8_t> get = Sample(3);
  get[1] = 22 | 0x40;
  std::vector<uint8_t> raw = Sample(3);
  raw[0] = 0x04;  // store command: no UEI
  for (const Case& c : {Case{"type 8", unknownType}, Case{"reply", reply}, Case{"get bit", get},
                        Case{"raw command", raw}, Case{"four bytes", {0x03, 22, 0x40, 1}}}) {
    SCOPED_TRACE(c.what);
    PacketPtr q = Make(c.data);
    EXPECT_EQ(aLinkStream_PacketType(q.get()), aSTREAMPACKET_NONE);
    EXPECT_EQ(aLinkStream_GetSample(q.get(), nullptr, nullptr, nullptr), aErrPacket);
  }
  EXPECT_EQ(aLinkStream_PacketType(nullptr), aSTREAMPACKET_NONE);
}

TEST(LinkStreamQueue, HoldsOneLessThanItsSlotsInOrderAcrossTheWrap) {
  // With 500 slots, push fails once the next slot would reach the tail, so 499 values fit.
  LocklessQueue_SPSC<int, 500> queue;
  int out = 0;
  EXPECT_FALSE(queue.pop(out));
  for (int round = 0; round < 3; ++round) {  // the ring wraps in later rounds
    for (int i = 0; i < 499; ++i) ASSERT_TRUE(queue.push(i)) << i;
    EXPECT_FALSE(queue.push(499)) << "the 500th is dropped";
    for (int i = 0; i < 499; ++i) {
      ASSERT_TRUE(queue.pop(out));
      EXPECT_EQ(out, i);
    }
    EXPECT_TRUE(queue.empty());
    // After 499 pushes and pops, head and tail both sit at slot 499, so this push wraps around to
    // slot 0.
    ASSERT_TRUE(queue.push(7));  // shift the start by one
    ASSERT_TRUE(queue.pop(out));
  }
}

}  // namespace
