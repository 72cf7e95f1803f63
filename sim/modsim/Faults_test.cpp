// Fault switches of the simulated module, on the byte-fed core with a fake
// clock and over the TCP and pseudo-terminal front ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/modsim/PtyServer.h"
#include "sim/modsim/SimModule.h"
#include "sim/modsim/TcpServer.h"
#include "testing/test_io.h"

namespace qvsim {
namespace {

// Each reply starts with address 4 and a length byte, and the model reply ends in 0x12; both match
// what config() gives the module.
const Bytes kSync{0xAD, 0x00};
const Bytes kSyncReply{0x04, 0x00};
const Bytes kModelQuery{0x04, 3, 0x03, 0x48, 0x20};
const Bytes kModelReply{0x04, 4, 0x03, 0x08, 0x00, 0x12};

// Every test here uses this module, so the reply constants above stay valid.
ModuleConfig config() {
  ModuleConfig c;
  c.address = 4;
  c.model = 0x12;
  c.heartbeat_ms = 100;
  return c;
}

// Takes everything the module has ready, up to 4096 bytes, and shrinks the vector to the count
// transmit reports.
Bytes drain(SimModule& m) {
  Bytes out(4096);
  out.resize(m.transmit(out.data(), out.size()));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One table row: the faults are set before the input is fed, and the output is read back at once
// without moving the clock.
struct FaultCase {
  const char* name;
  Faults faults;
  Bytes in;
  Bytes out;       // what the host gets at once
  bool close;      // whether the front end is asked to close
};

// Test names carry the case name, not the parameter's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTable : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTable, HostSeesExactlyTheFaultyStream) {
  SimModule m(config());
  m.set_faults(GetParam().faults);
  m.receive(GetParam().in.data(), GetParam().in.size());
  EXPECT_EQ(drain(m), GetParam().out);
  EXPECT_EQ(m.close_requested(), GetParam().close);
}

// Traced rows: drop_replies 1 swallows the first of two sync replies, and -1 swallows all replies.
// garbage_after 1 puts kGarbage once, between the first and second reply; garbage_after 0 puts it
// before the first. close_after 2 asks for the close only after the second reply is queued.
INSTANTIATE_TEST_SUITE_P(
    SimModule, FaultTable,
    testing::Values(
        FaultCase{"DropOne_SecondReplyArrives", {.drop_replies = 1}, cat({kSync, kSync}), kSyncReply, false},
        FaultCase{"DropAll_Silence", {.drop_replies = -1}, cat({kSync, kModelQuery, kSync}), {}, false},
        FaultCase{"IgnoreSync_OtherRequestsAnswered", {.ignore_sync = true}, cat({kSync, kModelQuery}), kModelReply,
                  false},
        FaultCase{"Mute_NothingAtAll", {.mute = true}, cat({kSync, kModelQuery}), {}, false},
        FaultCase{"GarbageAfterOne_MalformedBytesOnce", {.garbage_after = 1}, cat({kSync, kSync, kSync}),
                  cat({kSyncReply, kGarbage, kSyncReply, kSyncReply}), false},
        FaultCase{"GarbageAfterZero_AtOnce", {.garbage_after = 0}, kSync, cat({kGarbage, kSyncReply}), false},
        FaultCase{"CloseAfterTwo_RepliesFirst", {.close_after = 2}, cat({kSync, kSync}),
                  cat({kSyncReply, kSyncReply}), true},
        FaultCase{"CloseAfterTwo_NotYet", {.close_after = 2}, kSync, kSyncReply, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock reads 1000 when the query arrives with a 50 ms delay, so its reply is due at 1050. The
// sync after it is not delayed but waits behind it: at 1049 nothing is out, and at 1050 both
// replies leave in arrival order.
TEST(SimModuleFaults, DelayedReply_HeldUntilClockReachesIt_OrderKept) {
  SimModule m(config());
  m.tick(1000);
  m.set_faults({.delay_ms = 50});
  m.receive(kModelQuery.data(), kModelQuery.size());
  m.set_faults({});
  m.receive(kSync.data(), kSync.size());  // not delayed, but must not overtake
  EXPECT_EQ(drain(m), Bytes{});
  EXPECT_EQ(m.next_due(), 1050u);
  m.tick(1049);
  EXPECT_FALSE(m.has_output());
  m.tick(1050);
  EXPECT_EQ(drain(m), cat({kModelReply, kSyncReply}));
}

// While muted, the tick at 500 yields nothing. After unmuting, the tick at 600 yields a
// two-byte-long packet from address 4.
TEST(SimModuleFaults, Mute_StopsHeartbeats_UnmuteResumes) {
  SimModule m(config());
  m.tick(0);
  const Bytes route{0xAF, 1, 1};
  m.receive(route.data(), route.size());
  m.set_faults({.mute = true});
  m.tick(500);
  EXPECT_EQ(drain(m), Bytes{});
  m.set_faults({});
  m.tick(600);
  EXPECT_EQ(drain(m), (Bytes{0x04, 2, 0x00, 0x00}));
}

TEST(SimModuleFaults, Inject_RawBytesGoOutAsGiven) {
  SimModule m(config());
  m.inject({0x04, 0x1D, 0x01});
  EXPECT_EQ(drain(m), (Bytes{0x04, 0x1D, 0x01}));
}

using namespace testio;

// Port 0 lets the server pick a free port, read back through port(). With close_after 1, the first
// connection gets one reply and then end of stream. The second connection gets both replies, so
// the fault does not fire again.
TEST(TcpFaults, CloseAfterReply_HostGetsReplyThenEnd_ReconnectServedWithoutFault) {
  SimModule m(config());
  TcpServer server(m, 0);
  m.set_faults({.close_after = 1});
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  write_all(fd, kSync);
  EXPECT_EQ(read_n(fd, 2), kSyncReply);
  EXPECT_TRUE(sees_end(fd));
  close(fd);
  fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  write_all(fd, cat({kSync, kSync}));
  EXPECT_EQ(read_n(fd, 4), cat({kSyncReply, kSyncReply}));
  close(fd);
}

// The host writes only once; the delayed reply still arrives with no further input from the host.
TEST(TcpFaults, DelayedReply_ArrivesWithoutHostActivity) {
  SimModule m(config());
  TcpServer server(m, 0);
  m.set_faults({.delay_ms = 30});
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  write_all(fd, kModelQuery);
  EXPECT_EQ(read_n(fd, 6), kModelReply);
  close(fd);
}

// mkdtemp makes a fresh directory for the line's node. The inner scope destroys the server and
// module before remove_all deletes the directory.
TEST(PtyFaults, CloseRequested_LineHungUpAndReopened) {
  char tmpl[] = "/tmp/modsim_fault_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    SimModule m(config());
    PtyServer server(m, dir);
    m.set_faults({.close_after = 1});
    int fd = open_line(server.node_path());
    ASSERT_GE(fd, 0);
    write_all(fd, kSync);
    EXPECT_EQ(read_n(fd, 2), kSyncReply);
    EXPECT_TRUE(sees_end(fd));
    close(fd);
    // Waits up to 200 rounds of 5 ms (one second) for the server to reopen the line after hanging
    // up.
    for (int i = 0; i < 200 && server.opens() < 2; ++i) usleep(5000);
    ASSERT_EQ(server.opens(), 2u);
    fd = open_line(server.node_path());
    ASSERT_GE(fd, 0);
    write_all(fd, kSync);
    EXPECT_EQ(read_n(fd, 2), kSyncReply);
    close(fd);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qvsim
