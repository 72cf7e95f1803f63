/*
 * Unit tests for the link engine's thread-free helpers: the sync machine driven by byte sequences,
 * heartbeat recognition and replies, the wire form of the control packets, pooled writes drawn
 * from a packet FIFO, and the baud-rate table. The Events helper plays the engine's part by
 * putting the machine back to FIRST after every restart. Each case's expected string can therefore
 * be read one byte at a time.
 */
#include "link/aLinkManagerInternal.h"

#include <gtest/gtest.h>

#include <vector>

#include "link/aProtocol.h"

namespace {

// Lets unique_ptr free packets through aPacket_Destroy, which takes the pointer's address.
struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using Packet = std::unique_ptr<aPacket, PacketDeleter>;

// Feeds bytes to a machine that has just queued an attempt; returns the
// events, one letter per byte: c continue, r restart, d done.
std::string Events(std::vector<uint8_t> bytes, uint8_t* address = nullptr) {
  // Starts where an attempt has just been queued; the address field is overwritten by the first
  // accepted byte.
  aLinkSyncMachine m{aLINKSYNC_FIRST, 1};
  std::string out;
  for (uint8_t b : bytes) {
    switch (aLinkSync_Feed(&m, b)) {
      case aLINKSYNC_CONTINUE: out += 'c'; break;
      case aLINKSYNC_RESTART:
        out += 'r';
        m.state = aLINKSYNC_FIRST;  // the engine queues a new attempt
        break;
      case aLINKSYNC_DONE: out += 'd'; break;
    }
  }
  // Read after the last byte, so it is the address of the final attempt.
  if (address != nullptr) *address = m.address;
  return out;
}

TEST(SyncMachine, ByteSequences) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string events;
  };
  // For example, 0x03 is odd, so the first byte restarts; the machine is set back to FIRST and the
  // clean answer that follows ends in done.
  const std::vector<Case> cases = {
      {{0x04, 0x00, 0x04, 0x00}, "cccd"},
      {{0x04, 0x00, 0x06, 0x00}, "cccr"},             // mismatched address: next byte restarts
      {{0x05}, "r"},                                   // odd first byte
      {{0x00}, "r"},                                   // zero first byte
      {{0x04, 0x01, 0x02}, "ccr"},                     // non-zero second byte
      {{0x04, 0x00, 0x04, 0x07, 0x04}, "ccccr"},       // non-zero fourth byte
      {{0x03, 0x04, 0x00, 0x04, 0x00}, "rcccd"},       // junk, then a clean answer
      {{0x04, 0x00, 0x04, 0x00, 0x04}, "cccdr"},       // a byte after success restarts
  };
  for (const auto& c : cases) EXPECT_EQ(Events(c.bytes), c.events) << testing::PrintToString(c.bytes);
  uint8_t address = 0;
  // A separate run checks that DONE leaves the accepted address in the machine.
  Events({0x2A, 0x00, 0x2A, 0x00}, &address);
  EXPECT_EQ(address, 0x2A);
}

TEST(Heartbeat, AnsweredWithValuePlusTwo) {
  struct Case {
    std::vector<uint8_t> data;
    bool request;
    uint8_t answer;
  };
  const std::vector<Case> cases = {
      {{0x00, 0x01}, true, 0x03},
      {{0x00, 0x00}, true, 0x02},
      {{0x00, 0xFE}, true, 0x00},  // wraps in the byte
      {{0x00, 0x01, 0x00}, false, 0},
      {{0x03, 0x01}, false, 0},
      {{0x00}, false, 0},
  };
  for (const auto& c : cases) {
    uint8_t buf[aMAXPACKETBYTES] = {};
    std::copy(c.data.begin(), c.data.end(), buf);
    // Every request comes from address 0x04, which the reply must keep.
    Packet req(aPacket_CreateWithData(0x04, static_cast<uint8_t>(c.data.size()), buf));
    Packet reply(aLink_CreateHeartbeatReply(req.get()));
    EXPECT_EQ(aLink_IsHeartbeatRequest(req.get()), c.request);
    ASSERT_EQ(reply != nullptr, c.request);
    if (!reply) continue;
    EXPECT_EQ(reply->address, 0x04);
    EXPECT_EQ(reply->dataSize, 2);
    EXPECT_EQ(reply->data[0], 0x00);
    EXPECT_EQ(reply->data[1], c.answer);
  }
}

TEST(ControlPackets, WireForms) {
  uint8_t wire[aMAXPACKETWIREBYTES];
  Packet sync(aLink_CreateSyncPacket());
  // The sync packet carries no data, so its wire form is just the address byte and the size byte.
  ASSERT_EQ(aPacket_WireForm(sync.get(), wire), 2u);
  EXPECT_EQ(wire[0], 0xAD);
  EXPECT_EQ(wire[1], 0x00);
  Packet route(aLink_CreateRoutePacket(0));
  ASSERT_EQ(aPacket_WireForm(route.get(), wire), 3u);
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + 3), (std::vector<uint8_t>{0xAF, 1, 0}));
}

TEST(PooledWrites, BoundedAt4096AndKeepOrder) {
  struct Case {
    int packets;
    uint8_t dataSize;
    std::vector<size_t> writes;  // bytes per pooled write
  };
  // With 28 data bytes each wire form is 30 bytes. After 135 packets the buffer holds 4050, still
  // within 4066, so a 136th brings it to 4080; the other 64 make 1920. With 2 data bytes, 200
  // four-byte forms give 800 and never reach the threshold.
  const std::vector<Case> cases = {
      {200, 28, {4080, 1920}},  // 136 packets cross the threshold, 64 remain
      {200, 2, {800}},
      {1, 0, {2}},
  };
  for (const auto& c : cases) {
    aPacketFifoId fifo = aPacketFifo_Create();
    uint8_t data[aMAXPACKETBYTES];
    for (int i = 0; i < c.packets; ++i) {
      // Every data byte carries the packet's sequence number, so the first data byte checks order
      // across writes.
      for (auto& b : data) b = static_cast<uint8_t>(i);
      Packet p(aPacket_CreateWithData(4, c.dataSize, data));
      aPacketFifo_Put(fifo, p.get());
    }
    std::vector<size_t> writes;
    int seen = 0;
    while (Packet first{aPacketFifo_Get(fifo)}) {
      // The 64 spare bytes are prefilled with 0xEE, so any write past aLINK_POOL_SIZE shows at
      // buf[aLINK_POOL_SIZE].
      std::vector<uint8_t> buf(aLINK_POOL_SIZE + 64, 0xEE);
      const size_t n = aLink_PoolPackets(fifo, first.get(), buf.data());
      ASSERT_LE(n, static_cast<size_t>(aLINK_POOL_SIZE));
      EXPECT_EQ(buf[aLINK_POOL_SIZE], 0xEE) << "wrote past the pool";
      // Steps through the wire forms using the size byte at at + 1: two header bytes plus that
      // many data bytes.
      for (size_t at = 0; at < n; at += 2u + buf[at + 1]) {
        EXPECT_EQ(buf[at + 1], c.dataSize);
        if (c.dataSize > 0) {
          EXPECT_EQ(buf[at + 2], static_cast<uint8_t>(seen));
        }
        ++seen;
      }
      writes.push_back(n);
    }
    EXPECT_EQ(seen, c.packets);
    EXPECT_EQ(writes, c.writes) << c.packets << "x" << int(c.dataSize);
    aPacketFifo_Destroy(&fifo);
  }
}

TEST(SerialLink, BaudRatesMapToIndicesAndOthersRefused) {
  const std::vector<std::pair<uint32_t, int>> cases = {
      {2400, 0}, {9600, 2}, {115200, 6}, {230400, 7}, {14400, -1}, {0, -1}, {460800, -1}};
  for (auto [rate, index] : cases) EXPECT_EQ(aLink_BaudIndex(rate), index) << rate;
}

}  // namespace
