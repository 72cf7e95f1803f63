/*
 * Checks the packet byte parser, packet construction and copying, header field accessors, and the
 * UEI helpers for big-endian values, payload classification and splitting blocks into sequenced
 * packets. Byte feeding is table-driven: each FeedCase feeds all but its last byte expecting
 * aErrNone, then compares the last byte's result and the completion state. The other tests build
 * packets with aPacket_CreateWithData and compare fields, wire form and accessor results with
 * traced values.
 */
#include "link/aPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "link/aUEI.h"

namespace {

struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

// complete is the expected aPacket_IsComplete after the last byte; name only labels the
// instantiation.
struct FeedCase {
  const char* name;
  std::vector<uint8_t> bytes;
  aErr lastResult;   // result of feeding the last byte (all earlier ones succeed)
  bool complete;
};

// Test names carry the case name, not the parameter's bytes.
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class PacketFeed : public testing::TestWithParam<FeedCase> {};

TEST_P(PacketFeed, LastByteResultAndCompletion) {
  const FeedCase& c = GetParam();
  Packet p(aPacket_Create());
  ASSERT_TRUE(p);
  // Feeds every byte but the last; each case holds at least one byte, so back() below is valid.
  for (size_t i = 0; i + 1 < c.bytes.size(); ++i)
    ASSERT_EQ(aPacket_AddByte(p.get(), c.bytes[i]), aErrNone) << "byte " << i;
  EXPECT_EQ(aPacket_AddByte(p.get(), c.bytes.back()), c.lastResult);
  EXPECT_EQ(aPacket_IsComplete(p.get()), c.complete);
}

// Address byte, length 28, then 28 + extra data bytes counting from 1; Full28(1) adds a 29th data
// byte, which the parser reports as aErrOverrun.
std::vector<uint8_t> Full28(size_t extra) {
  std::vector<uint8_t> b{0x04, 28};
  for (size_t i = 0; i < 28 + extra; ++i) b.push_back(static_cast<uint8_t>(i + 1));
  return b;
}

// The fourth argument names each instantiation after its case, for example
// Wire/PacketFeed.LastByteResultAndCompletion/Full28_Complete.
INSTANTIATE_TEST_SUITE_P(
    Wire, PacketFeed,
    testing::Values(FeedCase{"EmptyPacket_CompleteAfterLength", {0x04, 0x00}, aErrNone, true},
                    FeedCase{"OddAddress_Refused", {0xAD}, aErrPacket, false},
                    FeedCase{"ZeroAddress_Refused", {0x00}, aErrPacket, false},
                    FeedCase{"Length29_Refused", {0x04, 29}, aErrPacket, false},
                    FeedCase{"PartialData_NotComplete", {0x04, 3, 1, 2}, aErrNone, false},
                    FeedCase{"Full28_Complete", Full28(0), aErrNone, true},
                    FeedCase{"ByteAfterFull28_Overrun", Full28(1), aErrOverrun, false},
                    FeedCase{"ByteAfterZeroLength_Refused", {0x04, 0x00, 0x06}, aErrPacket, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketFeed, RefusedByte_LeavesPacketUnusableUntilReset) {
  Packet p(aPacket_Create());
  // A refused length must not let later bytes assemble a phantom packet.
  ASSERT_EQ(aPacket_AddByte(p.get(), 0x04), aErrNone);
  ASSERT_EQ(aPacket_AddByte(p.get(), 29), aErrPacket);
  // 300 bytes is far more than the 30 of the longest packet, so no count of further bytes
  // completes it before Reset.
  for (int i = 0; i < 300; ++i) {
    EXPECT_NE(aPacket_AddByte(p.get(), 0x02), aErrNone);
    EXPECT_FALSE(aPacket_IsComplete(p.get()));
  }
  ASSERT_EQ(aPacket_Reset(p.get()), aErrNone);
  EXPECT_EQ(aPacket_AddByte(p.get(), 0x02), aErrNone);
  EXPECT_EQ(aPacket_AddByte(p.get(), 0x00), aErrNone);
  EXPECT_TRUE(aPacket_IsComplete(p.get()));
  // The first byte after Reset becomes the address, so the parser restarted from scratch.
  EXPECT_EQ(p->address, 0x02);
}

TEST(Packet, CreateWithData_RejectsBadInputAndCopiesData) {
  const uint8_t data[29] = {9, 8, 7};
  // 29 data bytes exceed the 28 the parser accepts, and a nonzero size with null data is refused.
  EXPECT_EQ(aPacket_CreateWithData(4, 29, data), nullptr);
  EXPECT_EQ(aPacket_CreateWithData(4, 3, nullptr), nullptr);
  Packet empty(aPacket_CreateWithData(4, 0, data));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(aPacket_IsComplete(empty.get()));
  // An empty packet counts its address and length bytes as received.
  EXPECT_EQ(empty->received, 2);
  Packet p(aPacket_CreateWithData(6, 3, data));
  Packet copy(aPacket_Copy(p.get()));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), p.get());
  EXPECT_EQ(copy->address, 6);
  EXPECT_EQ(copy->dataSize, 3);
  EXPECT_EQ(copy->data[2], 7);
  // The byte after the three copied ones is zero in the copy.
  EXPECT_EQ(copy->data[3], 0);
  uint8_t wire[aMAXPACKETWIREBYTES];
  // 5 = address + length + 3 data bytes.
  ASSERT_EQ(aPacket_WireForm(p.get(), wire), 5u);
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + 5), (std::vector<uint8_t>{6, 3, 9, 8, 7}));
}

TEST(Packet, InvalidPackets_RejectedEverywhere) {
  aPacket forged{};  // no tag
  uint8_t out = 0;
  EXPECT_FALSE(aVALIDPACKET(nullptr));
  EXPECT_EQ(aPacket_Copy(&forged), nullptr);
  EXPECT_EQ(aPacket_AddByte(&forged, 4), aErrParam);
  EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
  EXPECT_FALSE(aPacket_IsComplete(&forged));
  EXPECT_EQ(aPacket_GetCmd(&forged, &out), aErrPacket);
  aPacket* none = nullptr;
  EXPECT_EQ(aPacket_Destroy(&none), aErrParam);
  EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
  Packet p(aPacket_Create());
  aPacket* raw = p.release();
  // On success Destroy also nulls the caller's pointer, as the next check shows.
  EXPECT_EQ(aPacket_Destroy(&raw), aErrNone);
  EXPECT_EQ(raw, nullptr);
}

TEST(PacketHeader, FieldsMaskedAndShortPacketsRefused) {
  const uint8_t data[3] = {0x03, 0xC5, 0xE7};
  Packet one(aPacket_CreateWithData(4, 1, data));
  Packet three(aPacket_CreateWithData(4, 3, data));
  uint8_t v = 0;
  EXPECT_EQ(aPacket_GetCmd(one.get(), &v), aErrNone);
  EXPECT_EQ(v, 0x03);
  // A one-byte packet has a command but no option or index byte, so those accessors refuse it.
  EXPECT_EQ(aPacket_GetOption(one.get(), &v), aErrPacket);
  EXPECT_EQ(aPacket_GetIndex(one.get(), &v), aErrPacket);
  EXPECT_EQ(aPacket_GetOption(three.get(), &v), aErrNone);
  // 5 from 0xC5 and, below, 7 from 0xE7 show that high bits are masked off.
  EXPECT_EQ(v, 5);
  EXPECT_EQ(aPacket_GetIndex(three.get(), &v), aErrNone);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(aPacket_GetCmd(three.get(), nullptr), aErrParam);
}

TEST(UEIValues, BigEndianRoundTrip) {
  const uint8_t i32[4] = {0x12, 0x34, 0x56, 0x78};
  const uint8_t i16[2] = {0xFF, 0xFE};
  EXPECT_EQ(aUEI_RetrieveInt(i32), 0x12345678);
  EXPECT_EQ(aUEI_RetrieveShort(i16), -2);
  uint8_t buf[4];
  aUEI_StoreInt(buf, -0x12345678);
  EXPECT_EQ(aUEI_RetrieveInt(buf), -0x12345678);
  // -0x12345678 is 0xEDCBA988 in two's complement, stored most significant byte first.
  EXPECT_EQ(buf[0], 0xED);
  aUEI_StoreShort(buf, 0x1234);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  uint8_t words[8] = {0, 0, 0, 1, 0x80, 0, 0, 0};
  int32_t w[2];
  std::memcpy(w, words, 8);
  // Each word is read as big-endian in place: 00 00 00 01 becomes 1 and 80 00 00 00 becomes
  // INT32_MIN.
  aUEI_ModifyIntBuffer(w, 2);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[1], INT32_MIN);
}

struct PayloadCase {
  std::vector<uint8_t> data;
  bool uei;
  bool stream;
};

TEST(UEIPayload, CommandAndStreamClassification) {
  // The stream cases differ one bit at a time: 0x45 against 0x05 in the second byte, and 0x01
  // against 0x41 in the third.
  const std::vector<PayloadCase> cases = {
      {{0x00, 0x01}, false, false},                 // heartbeat
      {{173}, false, false},
      {{175, 1}, false, false},
      {{73, 0, 0, 0, 0}, false, false},
      {{}, false, false},                           // no command byte at all
      {{0x03, 0x48, 0x20}, true, false},
      {{0x03, 0x05, 0x41, 1, 2}, true, true},       // sample: no get/set bit, stream bit
      {{0x03, 0x05, 0x41, 1}, true, false},         // too short to be a sample
      {{0x03, 0x45, 0x41, 1, 2}, true, false},      // a get reply is not a sample
      {{0x03, 0x05, 0x01, 1, 2}, true, false},
  };
  for (const auto& c : cases) {
    // A zeroed buffer of maximum size gives the empty case a non-null data pointer.
    uint8_t buf[aMAXPACKETBYTES] = {};
    std::copy(c.data.begin(), c.data.end(), buf);
    Packet p(aPacket_CreateWithData(4, static_cast<uint8_t>(c.data.size()), buf));
    const std::string what = testing::PrintToString(c.data);
    EXPECT_EQ(aUEI_isUEIPayload(p.get()), c.uei) << what;
    EXPECT_EQ(aUEI_isNotUEIPayload(p.get()), !c.uei) << what;
    EXPECT_EQ(aUEI_isStreamPacket(p.get()), c.stream) << what;
  }
  // Null is neither UEI nor not-UEI, so isNotUEIPayload is not simply the negation of
  // isUEIPayload.
  EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
  EXPECT_FALSE(aUEI_isUEIPayload(nullptr));
  EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

TEST(UEIBlock, SplitsIntoSequencedPackets) {
  struct Case {
    size_t length;
    std::vector<size_t> shares;
    std::vector<uint8_t> sequenceBytes;
  };
  // Blocks split into 24-byte shares. The last byte of each packet holds its index in the low
  // seven bits, plus 0x80 while more packets follow: 50 bytes give 24, 24, 2 with 0x80, 0x81,
  // 0x02. Even an empty block yields one packet.
  const std::vector<Case> cases = {
      {50, {24, 24, 2}, {0x80, 0x81, 0x02}},
      {0, {0}, {0x00}},
      {24, {24}, {0x00}},
      {25, {24, 1}, {0x80, 0x01}},
  };
  std::vector<uint8_t> block(200);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  const uint8_t header[3] = {0x03, 0x80 | 32, 0x20};
  for (const auto& c : cases) {
    ASSERT_EQ(aUEI_BlockPacketCount(c.length), c.shares.size()) << c.length;
    size_t offset = 0;
    for (size_t n = 0; n < c.shares.size(); ++n) {
      Packet p(aUEI_CreateBlockPacket(4, header, block.data(), c.length, n));
      ASSERT_TRUE(p);
      // Data is the 3 header bytes, the share and the sequence byte, hence share + 4.
      ASSERT_EQ(p->dataSize, c.shares[n] + 4) << c.length << "/" << n;
      EXPECT_EQ(0, std::memcmp(p->data, header, 3));
      EXPECT_EQ(0, std::memcmp(p->data + 3, block.data() + offset, c.shares[n]));
      EXPECT_EQ(p->data[p->dataSize - 1], c.sequenceBytes[n]);
      EXPECT_EQ(aUEI_getBytesSequence(p.get()), c.sequenceBytes[n] & 0x7F);
      EXPECT_EQ(aUEI_getBytesContinue(p.get()) != 0, (c.sequenceBytes[n] & 0x80) != 0);
      EXPECT_EQ(aUEI_getBytesFullPacket(p.get()), c.shares[n] == 24);
      offset += c.shares[n];
    }
    // An index one past the packet count yields null.
    EXPECT_EQ(aUEI_CreateBlockPacket(4, header, block.data(), c.length, c.shares.size()), nullptr);
  }
}

TEST(UEIBlock, SequenceWrapsModulo128) {
  std::vector<uint8_t> block(24 * 130);
  const uint8_t header[3] = {3, 0x80, 0x20};
  // 24 * 130 bytes make 130 packets; index 128 wraps to sequence 0 and still has the continue bit,
  // because packet 129 follows.
  Packet p(aUEI_CreateBlockPacket(4, header, block.data(), block.size(), 128));
  ASSERT_TRUE(p);
  EXPECT_EQ(aUEI_getBytesSequence(p.get()), 0);
  EXPECT_NE(aUEI_getBytesContinue(p.get()), 0);
}

TEST(UEIBlock, PacketWithoutData_ReadsAsZeroNotBeforeBuffer) {
  Packet p(aPacket_CreateWithData(4, 0, reinterpret_cast<const uint8_t*>("")));
  // With no data byte there is no sequence byte, so both getters give 0 instead of reading before
  // the buffer.
  EXPECT_EQ(aUEI_getBytesSequence(p.get()), 0);
  EXPECT_EQ(aUEI_getBytesContinue(p.get()), 0);
  EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
  EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

}  // namespace
