/*
 * Tests SimModule through its byte interface: receive takes request bytes, transmit drains queued
 * replies, tick moves the module's clock and wait_output blocks until output is queued. A table of
 * cases pairs each request string with the exact reply bytes a fresh module gives. The cases cover
 * sync, system and UEI queries, error replies and recovery from bad framing. Separate tests cover
 * split input, stalled partial packets, short transmit buffers, the packet log, heartbeats driven
 * by tick or by a real clock, and a reader thread draining replies while requests arrive.
 */
#include "sim/modsim/SimModule.h"

#include <gtest/gtest.h>

#include <thread>

#include "sim/modsim/Wire.h"

namespace qvsim {
namespace {

// Every test starts from this config, so expected replies carry address 4, the serial as 0x40 0xF5
// 0x84 0x9A in that order, model 0x12 and build 300 (0x00 0x00 0x01 0x2C in BuildQuery).
ModuleConfig config() {
  ModuleConfig c;
  c.address = 4;
  c.serial = 0x40F5849A;
  c.model = 0x12;
  c.version = wire::pack_version(2, 15, 1);
  c.build = 300;
  c.router = 4;
  return c;
}

// transmit returns how many bytes it copied, so resizing to that count leaves just the queued
// output; 4096 is far above what any single drain here expects.
Bytes drain(SimModule& m) {
  Bytes out(4096);
  out.resize(m.transmit(out.data(), out.size()));
  return out;
}

// Replies are ready straight after receive, with no tick in between.
Bytes exchange(SimModule& m, const Bytes& in) {
  m.receive(in.data(), in.size());
  return drain(m);
}

// One table row: name becomes the test name through the lambda closing the instantiation; out is
// the whole expected output, empty where no reply is due.
struct Case {
  const char* name;
  Bytes in;
  Bytes out;
};

// Test names carry the case name, not the parameter's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Answers : public testing::TestWithParam<Case> {};

// Each row gets a new module, so no state carries over between rows.
TEST_P(Answers, ReplyBytesMatchTheWireForm) {
  SimModule m(config());
  EXPECT_EQ(exchange(m, GetParam().in), GetParam().out);
}

// The last rows check resynchronisation: a sync byte followed by a nonzero length is not treated
// as sync, and a length too large for the packet makes the module drop the address byte and still
// answer the sync that follows.
INSTANTIATE_TEST_SUITE_P(
    SimModule, Answers,
    testing::Values(
        Case{"SyncRequest_AnsweredWithAddressPacket", {0xAD, 0x00}, {0x04, 0x00}},
        Case{"SixSyncRequests_SixAddressPackets",
             {0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0},
             {4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0}},
        Case{"ModelQuery_ModelInFourthByte", {0x04, 3, 0x03, 0x48, 0x20}, {0x04, 4, 0x03, 0x08, 0x00, 0x12}},
        Case{"SerialGet_MostSignificantByteFirst", {0x04, 3, 0x03, 0x49, 0x20},
             {0x04, 7, 0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}},
        Case{"VersionGet_PackedCurrentLayout", {0x04, 3, 0x03, 0x47, 0x20},
             {0x04, 7, 0x03, 0x07, 0x00, 0x2F, 0x02, 0x0F, 0x01}},
        Case{"DebugEcho_RepeatsTheData", {0x04, 4, 0x17, 1, 2, 3}, {0x04, 4, 0x17, 1, 2, 3}},
        Case{"BuildQuery_ThirtyTwoBitsBigEndian", {0x04, 2, 0x49, 0xFF},
             {0x04, 6, 0x49, 0xFF, 0x00, 0x00, 0x01, 0x2C}},
        Case{"HasUEI_ReadableOption_Zero", {0x04, 6, 0x49, 1, 3, 9, 0, 0x40}, {0x04, 6, 0x49, 1, 3, 9, 0, 0}},
        Case{"HasUEI_SetOfReadOnly_ModeError", {0x04, 6, 0x49, 1, 3, 9, 0, 0x80}, {0x04, 6, 0x49, 1, 3, 9, 0, 7}},
        Case{"HasUEI_UnknownOption_InvalidOption", {0x04, 6, 0x49, 1, 3, 63, 0, 0}, {0x04, 6, 0x49, 1, 3, 63, 0, 29}},
        Case{"HasUEI_UnknownClass_InvalidEntity", {0x04, 6, 0x49, 1, 0x10, 1, 0, 0}, {0x04, 6, 0x49, 1, 0x10, 1, 0, 28}},
        Case{"HasUEI_GetAndSetFlags_ParamError", {0x04, 6, 0x49, 1, 3, 9, 0, 0xC0}, {0x04, 6, 0x49, 1, 3, 9, 0, 2}},
        Case{"ClassQuantity_OneSystemEntity", {0x04, 3, 0x49, 4, 3}, {0x04, 4, 0x49, 4, 3, 1}},
        Case{"ClassQuantity_UnknownClassNone", {0x04, 3, 0x49, 4, 0x30}, {0x04, 4, 0x49, 4, 0x30, 0}},
        Case{"UnknownUEIClass_InvalidEntityError", {0x04, 3, 0x10, 0x49, 0x20}, {0x04, 4, 0x10, 0x09, 0x80, 28}},
        Case{"UnknownSystemOption_InvalidOptionError", {0x04, 3, 0x03, 0x7F, 0x20}, {0x04, 4, 0x03, 0x3F, 0x80, 29}},
        Case{"PacketForOtherModule_NoReply", {0x06, 3, 0x03, 0x48, 0x20}, {}},
        Case{"UnknownRawCommand_NoReply", {0x04, 1, 0x09}, {}},
        Case{"RouteCommand_NoReply", {0xAF, 1, 1}, {}},
        Case{"PooledRequests_RepliesInOrder", {0x04, 3, 0x03, 0x48, 0x20, 0xAD, 0x00},
             {0x04, 4, 0x03, 0x08, 0x00, 0x12, 0x04, 0x00}},
        Case{"GarbageBeforeSync_SkippedThenAnswered", {0x05, 0xFF, 0xAD, 0x00}, {0x04, 0x00}},
        Case{"OversizedLength_AddressByteSkipped", {0x04, 0x1D, 0xAD, 0x00}, {0x04, 0x00}},
        Case{"SyncWithLength_NotTakenAsSync", {0xAD, 0x01, 0xAD, 0x00}, {0x04, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeding one byte per receive gives the same reply, so partial packets are kept across calls.
TEST(SimModule, BytesSplitAcrossReceives_SameReply) {
  SimModule m(config());
  const Bytes req{0x04, 3, 0x03, 0x48, 0x20};
  for (uint8_t b : req) m.receive(&b, 1);
  EXPECT_EQ(drain(m), (Bytes{0x04, 4, 0x03, 0x08, 0x00, 0x12}));
}

// The clock is set before the partial packet arrives; after a further 1000 ms with no bytes, the
// three waiting bytes are discarded and counted by skipped_bytes.
TEST(SimModule, StalledPartialPacket_DroppedAfterPause) {
  SimModule m(config());
  m.tick(1000);
  EXPECT_EQ(exchange(m, {0x04, 3, 0x03}), Bytes{});
  m.tick(2000);  // the rest never came; the next bytes start a new packet
  EXPECT_EQ(exchange(m, {0xAD, 0x00}), (Bytes{0x04, 0x00}));
  EXPECT_EQ(m.skipped_bytes(), 3u);
}

// transmit hands out at most the buffer's size and keeps the rest queued in order: the nine-byte
// serial reply comes out as 4 + 5.
TEST(SimModule, TransmitSmallBuffer_HandsOutRestLater) {
  SimModule m(config());
  const Bytes req{0x04, 3, 0x03, 0x49, 0x20};
  m.receive(req.data(), req.size());
  uint8_t buf[4];
  ASSERT_EQ(m.transmit(buf, 4), 4u);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x04, 7, 0x03, 0x09}));
  EXPECT_EQ(drain(m), (Bytes{0x00, 0x40, 0xF5, 0x84, 0x9A}));
}

// Whole packets are logged whether or not they are answered; the leading skipped 0x05 is not
// logged.
TEST(SimModule, ReceivedPackets_Logged) {
  SimModule m(config());
  exchange(m, {0x05, 0xAD, 0x00, 0xAF, 1, 1, 0x04, 3, 0x03, 0x48, 0x20});
  auto log = m.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].packet, (Packet{0xAD, {}}));
  EXPECT_EQ(log[1].packet, (Packet{0xAF, {1}}));
  EXPECT_EQ(log[2].packet, (Packet{0x04, {0x03, 0x48, 0x20}}));
}

class Heartbeat : public testing::Test {
 protected:
  // Fixture: 100 ms heartbeat and the clock at 1000 before each test, so a route taken now makes
  // the first heartbeat due at 1100.
  Heartbeat() : m(make()) { m.tick(1000); }
  static ModuleConfig make() {
    ModuleConfig c = config();
    c.heartbeat_ms = 100;
    return c;
  }
  SimModule m;
};

// With no route held, no heartbeat goes out even after 4 seconds.
TEST_F(Heartbeat, NoRoute_NoHeartbeat) {
  m.tick(5000);
  EXPECT_EQ(drain(m), Bytes{});
}

// Each heartbeat is 0x04, 2, 0x00 and a counter starting at 0; after the one at 1200 the next is
// due at 1300, one interval on.
TEST_F(Heartbeat, RouteHeld_OnePerInterval) {
  exchange(m, {0xAF, 1, 1});
  m.tick(1099);
  EXPECT_EQ(drain(m), Bytes{});
  m.tick(1100);
  EXPECT_EQ(drain(m), (Bytes{0x04, 2, 0x00, 0x00}));
  m.tick(1200);
  EXPECT_EQ(drain(m), (Bytes{0x04, 2, 0x00, 0x01}));
  EXPECT_EQ(m.next_due(), 1300u);
}

// A jump of 59000 ms covers 590 intervals but yields a single heartbeat (4 bytes).
TEST_F(Heartbeat, ClockJump_NoBurst) {
  exchange(m, {0xAF, 1, 1});
  m.tick(60000);
  EXPECT_EQ(drain(m).size(), 4u);
}

// 0xAF 1 0 releases the route taken by 0xAF 1 1.
TEST_F(Heartbeat, RouteReleased_HeartbeatsStop) {
  exchange(m, {0xAF, 1, 1});
  exchange(m, {0xAF, 1, 0});
  m.tick(2000);
  EXPECT_EQ(drain(m), Bytes{});
  EXPECT_FALSE(m.route_held());
}

// A host reply of value + 2 answers the oldest outstanding heartbeat; a wrong value, a wrong
// length and a reply with nothing outstanding each count as bad, and together the three replies
// clear every outstanding one, so unanswered ends at 0.
TEST_F(Heartbeat, HostAnswers_CheckedAgainstValuePlusTwo) {
  exchange(m, {0xAF, 1, 1});
  m.tick(1100);
  m.tick(1200);
  m.tick(1300);
  drain(m);  // values 0, 1, 2
  exchange(m, {0x04, 2, 0x00, 0x02});  // right for 0
  exchange(m, {0x04, 2, 0x00, 0x01});  // wrong for 1 (echoed, not answered)
  exchange(m, {0x04, 1, 0x00});        // wrong length for 2
  exchange(m, {0x04, 2, 0x00, 0x06});  // nothing outstanding
  HeartbeatStats s = m.heartbeat_stats();
  EXPECT_EQ(s.sent, 3u);
  EXPECT_EQ(s.good, 1u);
  EXPECT_EQ(s.bad, 3u);
  EXPECT_EQ(s.unanswered, 0u);
}

// With steady_ms as the clock no tick is called, so wait_output itself must wake when the 20 ms
// heartbeat falls due.
TEST(SimModule, SelfClocked_WaitOutputWakesForHeartbeat) {
  ModuleConfig c = config();
  c.heartbeat_ms = 20;
  c.clock = steady_ms;
  SimModule m(c);
  exchange(m, {0xAF, 1, 1});
  ASSERT_TRUE(m.wait_output(2000));
  EXPECT_EQ(drain(m), (Bytes{0x04, 2, 0x00, 0x00}));
}

// With nothing queued and no heartbeat configured, wait_output returns false once its 20 ms run
// out.
TEST(SimModule, WaitOutput_TimesOutWhenSilent) {
  SimModule m(config());
  EXPECT_FALSE(m.wait_output(20));
}

// receive on this thread and wait_output/transmit on another: the reply count, 4000 bytes, and the
// address byte at each even offset show each of the 2000 sync replies arrives exactly once.
TEST(SimModule, ReaderAndWriterThreads_EveryReplyArrivesOnce) {
  SimModule m(config());
  constexpr int kRequests = 2000;
  Bytes got;
  std::thread reader([&] {
    uint8_t buf[64];
    // The 2000 ms wait ends the loop if replies stop coming, so a lost reply fails the test
    // instead of hanging it.
    while (got.size() < 2 * kRequests && m.wait_output(2000)) {
      size_t n = m.transmit(buf, sizeof buf);
      got.insert(got.end(), buf, buf + n);
    }
  });
  const uint8_t sync[2] = {0xAD, 0x00};
  for (int i = 0; i < kRequests; ++i) m.receive(sync, 2);
  reader.join();
  ASSERT_EQ(got.size(), 2u * kRequests);
  for (size_t i = 0; i < got.size(); i += 2) ASSERT_EQ(got[i], 0x04);
}

}  // namespace
}  // namespace qvsim
