// UEI exchanges of an entity against the module simulator over TCP.
#include "objects/Entity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "objects/SystemClass.h"
#include "testing/objects_sim.h"

namespace {

using namespace qvtest;
using qvsim::Packet;

// A UEI command the simulator does not know, so each test scripts its replies.
constexpr uint8_t kScripted = 0x30;

class EntityTest : public SimModuleTest {
 protected:
  // The simulator must be started before the entity can be bound to the module it serves.
  void SetUp() override {
    Start();
    entity.init(module.get(), kScripted, 1);
  }
  EntityClass entity;
};

struct GetCase {
  const char* name;
  // Each decoy differs from the real reply in one field: the address, the option, a set-shaped
  // option, the index, or an index with another flag bit.
  std::vector<Packet> replies;  // decoys first, the real reply (if any) last
  aErr result;
  uint32_t value;
};

TEST_F(EntityTest, Get32_TakesOnlyItsOwnReply) {
  const std::vector<GetCase> cases = {
      {"plain", {{kSimAddress, {kScripted, 9, 1, 0x12, 0x34, 0x56, 0x78}}}, aErrNone, 0x12345678},
      {"error reply", {{kSimAddress, {kScripted, 9, 0x81, 5}}}, aErrBusy, 0},
      {"other address first",
       {{0x0A, {kScripted, 9, 1, 0, 0, 0, 1}}, {kSimAddress, {kScripted, 9, 1, 0, 0, 0, 2}}}, aErrNone, 2},
      {"other option first",
       {{kSimAddress, {kScripted, 10, 1, 0, 0, 0, 1}}, {kSimAddress, {kScripted, 9, 1, 0, 0, 0, 3}}},
       aErrNone, 3},
      {"set reply first",
       {{kSimAddress, {kScripted, 0xC9, 1}}, {kSimAddress, {kScripted, 9, 1, 0, 0, 0, 4}}}, aErrNone, 4},
      {"other index first",
       {{kSimAddress, {kScripted, 9, 2, 0, 0, 0, 1}}, {kSimAddress, {kScripted, 9, 1, 0, 0, 0, 5}}}, aErrNone, 5},
      {"stream sample first",
       {{kSimAddress, {kScripted, 9, 0x41, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {kSimAddress, {kScripted, 9, 1, 0, 0, 0, 6}}},
       aErrNone, 6},
      {"8-bit answer to a 32-bit get", {{kSimAddress, {kScripted, 9, 1, 7}}}, aErrSize, 0},
      {"odd-length answer", {{kSimAddress, {kScripted, 9, 1, 0, 0, 0, 7, 0}}}, aErrSize, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->set_handler(kScripted, Replies(c.replies));
    uint32_t value = 0;
    EXPECT_EQ(entity.getUEI32(9, &value), c.result);
    if (c.result == aErrNone) {
      EXPECT_EQ(value, c.value);
    }
    // Decoys stay queued; clear them so the next case starts clean.
    for (uint8_t option : {9, 10, 0xC9}) entity.drainUEI(option);
    module->getLink()->dropMatchingUEIPackets(0x0A, kScripted, 9, 1);
  }
}

TEST_F(EntityTest, RequestBytes_MatchTheirValueForm) {
  // Set requests get a set-shaped reply; get requests get the 16-bit value 0xABCD.
  sim->set_handler(kScripted, [](const Packet& in, std::vector<Packet>& out) {
    const uint8_t opt = in.data[1];
    if (opt & 0x80)
      out.push_back({kSimAddress, {kScripted, uint8_t(opt | 0xC0), 1}});
    else
      out.push_back({kSimAddress, {kScripted, uint8_t(opt & 0x3F), 1, 0xAB, 0xCD}});
    return true;
  });
  uint16_t v16 = 0;
  EXPECT_EQ(entity.getUEI16(3, &v16), aErrNone);
  EXPECT_EQ(v16, 0xABCD);
  EXPECT_EQ(entity.getUEI16(3, 7, &v16), aErrNone);
  EXPECT_EQ(entity.setUEI8(4, 0x11), aErrNone);
  EXPECT_EQ(entity.setUEI16(4, 0x1234), aErrNone);
  EXPECT_EQ(entity.setUEI32(4, 0x01020304), aErrNone);
  EXPECT_EQ(entity.setUEI8(4, 9, 0x11), aErrNone);
  EXPECT_EQ(entity.setUEI16(4, 9, 0x1234), aErrNone);
  EXPECT_EQ(entity.setUEI32(4, 9, 0x01020304), aErrNone);
  EXPECT_EQ(entity.callUEI(5), aErrNone);
  // The index byte is 0x21, which is index 1 with the host bit. A subindex comes before the value,
  // values are sent high byte first, and callUEI sends no value.
  const std::vector<Bytes> expected = {
      {kScripted, 0x43, 0x21},
      {kScripted, 0x43, 0x21, 7},
      {kScripted, 0x84, 0x21, 0x11},
      {kScripted, 0x84, 0x21, 0x12, 0x34},
      {kScripted, 0x84, 0x21, 1, 2, 3, 4},
      {kScripted, 0x84, 0x21, 9, 0x11},
      {kScripted, 0x84, 0x21, 9, 0x12, 0x34},
      {kScripted, 0x84, 0x21, 9, 1, 2, 3, 4},
      {kScripted, 0x85, 0x21},
  };
  EXPECT_EQ(AwaitReceived(kScripted, expected.size()), expected);
}

TEST_F(EntityTest, SerialNumberGet_SendsGetAndTakesErrorCode) {
  SystemClass system;
  system.init(module.get(), 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSimSerial);
  // The serial-number get goes out on command 3 as option 9 with the get bit (0x49), at index 0
  // with the host bit (0x20).
  EXPECT_EQ(AwaitReceived(3, 1), std::vector<Bytes>({{0x03, 0x49, 0x20}}));
  sim->set_handler(3, Replies({{kSimAddress, {0x03, 0x09, 0x80, 0x05}}}));
  EXPECT_EQ(system.getSerialNumber(&serial), aErrBusy);
}

TEST_F(EntityTest, SetCall_CompletedOnlyBySetReply) {
  EntityClass upgrade;
  upgrade.init(module.get(), 0x5F, 0);
  // The get-shaped 0x0A reply comes first and must be skipped. The 0xCA set reply completes the
  // call.
  sim->set_handler(0x5F, Replies({{kSimAddress, {0x5F, 0x0A, 0x00}}, {kSimAddress, {0x5F, 0xCA, 0x00}}}));
  EXPECT_EQ(upgrade.callUEI(10), aErrNone);
  EXPECT_EQ(AwaitReceived(0x5F, 1), std::vector<Bytes>({{0x5F, 0x8A, 0x20}}));
  sim->set_handler(0x5F, Replies({{kSimAddress, {0x5F, 0x0A, 0x00}}}));
  EXPECT_EQ(upgrade.callUEI(10), aErrTimeout) << "a get-shaped reply completed a set";
}

TEST_F(EntityTest, NullOutputsAndNoModule_Refused) {
  uint8_t v8;
  EXPECT_EQ(entity.getUEI8(1, nullptr), aErrParam);
  EXPECT_EQ(entity.getUEI32(1, 2, static_cast<uint32_t*>(nullptr)), aErrParam);
  EXPECT_EQ(entity.getUEI(1, nullptr), aErrParam);
  EntityClass unbound;
  EXPECT_EQ(unbound.getUEI8(1, &v8), aErrResource);
  EXPECT_EQ(unbound.callUEI(1), aErrResource);
  // None of the refused calls put anything on the wire.
  EXPECT_TRUE(Received(kScripted).empty());
}

struct BlockCase {
  size_t length;
  std::vector<size_t> packetSizes;
  std::vector<uint8_t> sequences;
};

TEST_F(EntityTest, ByteBlockWrite_PacketSizesAndSequenceBytes) {
  SystemClass system;
  system.init(module.get(), 0);
  // Each packet is the 3 header bytes, up to 24 data bytes and one sequence byte. The sequence
  // byte has 0x80 set while more packets follow. For example, 50 bytes go as 24 + 24 + 2, so the
  // packets are 28, 28 and 6 bytes with sequences 0x80, 0x81 and 0x02.
  const std::vector<BlockCase> cases = {
      {0, {4}, {0x00}},
      {24, {28}, {0x00}},
      {25, {28, 5}, {0x80, 0x01}},
      {50, {28, 28, 6}, {0x80, 0x81, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    sim->clear_log();
    Bytes block(c.length);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t('a' + i % 26);
    ASSERT_EQ(system.setName(block.data(), block.size()), aErrNone);
    std::vector<size_t> sizes;
    std::vector<uint8_t> sequences;
    for (const auto& p : Received(3)) {
      sizes.push_back(p.size());
      sequences.push_back(p.back());
      // 0xA0 is option 32 with the set bit, and 0x20 is index 0 with the host bit.
      EXPECT_EQ(Bytes(p.begin(), p.begin() + 3), Bytes({0x03, 0xA0, 0x20}));
    }
    EXPECT_EQ(sizes, c.packetSizes);
    EXPECT_EQ(sequences, c.sequences);
    EXPECT_EQ(sim->system_block(32), block);
    // Read back through the module's own block encoder.
    Bytes back(64);
    // Starting at 99 shows that getName really wrote the count.
    size_t received = 99;
    ASSERT_EQ(system.getName(back.data(), back.size(), &received), aErrNone);
    back.resize(received);
    EXPECT_EQ(back, block);
  }
}

TEST_F(EntityTest, ByteBlockRead_OutOfOrderOverflowAndErrors) {
  // The first packet carries three bytes with the more-to-come bit set. The second carries one
  // byte with sequence 1.
  const Packet first{kSimAddress, {kScripted, 7, 1, 'a', 'b', 'c', 0x80}};
  const Packet second{kSimAddress, {kScripted, 7, 1, 'd', 0x01}};
  struct Case {
    const char* name;
    std::vector<Packet> replies;
    size_t capacity;
    aErr result;
    std::string data;
  };
  // The "second packet first" row is still put in order by sequence. Overflow keeps the three
  // bytes that fit. An error reply or a timeout after the first packet still reports "abc".
  const std::vector<Case> cases = {
      {"in order", {first, second}, 8, aErrNone, "abcd"},
      {"second packet first", {second, first}, 8, aErrNone, "abcd"},
      {"exactly fits", {first, second}, 4, aErrNone, "abcd"},
      {"overflow", {first, second}, 3, aErrMemory, "abc"},
      {"error reply after first", {first, {kSimAddress, {kScripted, 7, 0x81, 9}}}, 8, aErrRead, "abc"},
      {"last packet missing", {first}, 8, aErrTimeout, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->set_handler(kScripted, Replies(c.replies));
    // Four 0xEE guard bytes after the capacity catch any write past it.
    Bytes buffer(c.capacity + 4, 0xEE);
    size_t received = 0;
    EXPECT_EQ(entity.getUEIBytes(7, buffer.data(), c.capacity, &received), c.result);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + received), c.data);
    EXPECT_EQ(buffer[c.capacity], 0xEE) << "wrote past the capacity";
    entity.drainUEI(7);
  }
  size_t received = 0;
  uint8_t b;
  EXPECT_EQ(entity.getUEIBytes(7, &b, 0, &received), aErrParam);
  EXPECT_EQ(entity.getUEIBytes(7, nullptr, 1, &received), aErrParam);
  EXPECT_EQ(entity.getUEIBytes(7, &b, 1, nullptr), aErrParam);
}

TEST_F(EntityTest, LongBlockWaitsFourSeconds_ShortOneSecond) {
  SystemClass system;
  system.init(module.get(), 0);
  qvsim::Faults slow;
  slow.delay_ms = 2000;
  sim->set_faults(slow);
  Bytes shortBlock(50, 'x');
  auto start = std::chrono::steady_clock::now();
  // With 2 s of delay, the 50-byte block gives up in less than 3 s.
  EXPECT_EQ(system.setName(shortBlock.data(), shortBlock.size()), aErrTimeout);
  EXPECT_LT(SecondsSince(start), 3.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The late set reply (option 32 with both flag bits) is dropped so it cannot answer the next
  // set.
  system.drainUEI(32 | 0xC0);
  // The module refuses a block this long (size error), but only after 2 s,
  // which the longer wait still sees.
  Bytes longBlock(1001, 'y');
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(system.setName(longBlock.data(), longBlock.size()), aErrSize);
  EXPECT_GT(SecondsSince(start), 1.5);
}

TEST_F(EntityTest, LateReplyDrained_NextGetSeesFreshValue) {
  SystemClass system;
  system.init(module.get(), 0);
  qvsim::Faults slow;
  slow.delay_ms = 1600;
  sim->set_faults(slow);
  uint8_t value = 0;
  // The 1600 ms delay makes this get time out, but its reply still arrives later.
  EXPECT_EQ(system.getLEDMaxBrightness(&value), aErrTimeout);
  sim->set_faults(qvsim::Faults{});
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // the late reply arrives
  ASSERT_EQ(system.setLEDMaxBrightness(77), aErrNone);
  // Drops that late get reply. Without this, the next get would take it instead of the fresh 77.
  ASSERT_EQ(system.drainUEI(42), aErrNone);
  EXPECT_EQ(system.getLEDMaxBrightness(&value), aErrNone);
  EXPECT_EQ(value, 77);
}

TEST_F(EntityTest, AwaitUEI32Val_TakesUnsolicitedValueWithoutSending) {
  // This value is pushed with no request; 0x01 and 0x02 are the low bytes of 0x0102.
  sim->send({kSimAddress, {kScripted, 12, 1, 0, 0, 0x01, 0x02}});
  uint32_t value = 0;
  EXPECT_EQ(entity.awaitUEI32Val(12, &value), aErrNone);
  EXPECT_EQ(value, 0x0102u);
  sim->send({kSimAddress, {kScripted, 12, 0x81, 29}});
  EXPECT_EQ(entity.awaitUEI32Val(12, &value), aErrInvalidOption);
  // Nothing is left queued, so the third wait times out.
  EXPECT_EQ(entity.awaitUEI32Val(12, &value), aErrTimeout);
  EXPECT_TRUE(Received(kScripted).empty());
}

TEST(EntityUnits, BytesCheck_WholeUnitsOnly) {
  struct Case {
    size_t count, unit;
    aErr result;
    size_t after;
  } cases[] = {{12, 4, aErrNone, 3}, {13, 4, aErrMemory, 13}, {0, 4, aErrNone, 0}, {8, 0, aErrParam, 8}};
  for (const auto& c : cases) {
    size_t count = c.count;
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, c.unit), c.result) << c.count << "/" << c.unit;
    EXPECT_EQ(count, c.after);
  }
  EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

TEST_F(EntityTest, ThreadsOnOneLink_EachGetOnlyTheirOwnReplies) {
  // Replies come back in reverse order of a burst, so waiters see each
  // other's replies first.
  sim->set_handler(kScripted, [](const Packet& in, std::vector<Packet>& out) {
    // The reply's value is 0, 0, option, subindex, so the expected value is t << 8 | i. Any reply
    // that reaches the wrong waiter counts as wrong.
    const uint8_t opt = in.data[1] & 0x3F;
    out.push_back({kSimAddress, {kScripted, opt, 1, 0, 0, opt, in.data[3]}});
    return true;
  });
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  // Six threads, each with its own option t, issue 40 gets each on one shared link.
  for (uint8_t t = 1; t <= 6; ++t) {
    threads.emplace_back([&, t] {
      EntityClass mine;
      mine.init(module.get(), kScripted, 1);
      for (uint8_t i = 0; i < 40; ++i) {
        uint32_t v = 0;
        if (mine.getUEI32(t, i, &v) != aErrNone)
          ++failed;
        else if (v != (uint32_t(t) << 8 | i))
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
