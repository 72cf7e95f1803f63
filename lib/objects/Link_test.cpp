// Link: connecting from a specifier, raw exchanges, argument checks and the
// packet log, against the module simulator over TCP and a pseudo-terminal.
#include "objects/Link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "objects/SystemClass.h"
#include "sim/modsim/PtyServer.h"
#include "testing/objects_sim.h"
#include "testing/wait_until.h"

namespace {

using namespace qvtest;
using qvsim::Packet;

// Start() runs before each body; link() dereferences the Module's Link unchecked, which the Module
// constructor always creates.
class LinkTest : public SimModuleTest {
 protected:
  void SetUp() override { Start(); }
  Link& link() { return *module->getLink(); }
};

TEST_F(LinkTest, ReceivePacket_MatchesBytesFromAnyAddress) {
  // The reply comes from address 0x0A, not kSimAddress, yet the receive below asking for
  // kSimAddress succeeds: only the bytes are matched.
  sim->set_handler(0x5F, Replies({{0x0A, {0x5F, 0x07, 0x00, 0x42}}}));
  const uint8_t data[2] = {0x07, 0x01};
  ASSERT_EQ(link().sendPacket(kSimAddress, 0x5F, 2, data), aErrNone);
  EXPECT_EQ(AwaitReceived(0x5F, 1), std::vector<Bytes>({{0x5F, 0x07, 0x01}}));
  // Match bytes and reply buffer are the same memory.
  uint8_t buffer[aMAXPACKETBYTES] = {0x5F, 0x07};
  uint8_t length = 2;
  // The first length bytes of buffer (0x5F 0x07) are the pattern and also receive the reply; on
  // success length becomes the reply size, 4.
  ASSERT_EQ(link().receivePacket(kSimAddress, buffer, &length, buffer), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + length), Bytes({0x5F, 0x07, 0x00, 0x42}));
  // length is reset to the two-byte pattern; the one matching reply was already taken, so this
  // wait times out.
  length = 2;
  EXPECT_EQ(link().receivePacket(kSimAddress, buffer, &length, buffer), aErrTimeout);
}

// Bytes no packet starts with make the link synchronise again. A request
// made meanwhile waits for the resynchronisation instead of failing as "not
// connected", its reply is still taken, and the late answers to the link's
// own synchronisation packets are no one's replies.
TEST_F(LinkTest, LostStep_RequestWaitsForTheResyncAndItsReplyIsTaken) {
  sim->set_handler(0x5F, Replies({{kSimAddress, {0x5F, 0x07, 0x00, 0x42}}}));
  qvsim::Faults deaf;
  // Ignoring sync answers keeps the link in SYNCING after the garbage forces a resync, until the
  // thread below clears the faults after 250 ms.
  deaf.ignore_sync = true;
  sim->set_faults(deaf);
  sim->inject(qvsim::kGarbage);
  ASSERT_TRUE(WaitUntil([&] { return link().getStatus() == SYNCING; }));
  std::thread answering([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    sim->set_faults(qvsim::Faults{});
  });
  const uint8_t data[2] = {0x07, 0x01};
  // Sent during SYNCING: aErrNone shows the request waited for the resync instead of failing with
  // aErrConnection.
  EXPECT_EQ(link().sendPacket(kSimAddress, 0x5F, 2, data), aErrNone);
  uint8_t buffer[aMAXPACKETBYTES] = {0x5F, 0x07};
  uint8_t length = 2;
  EXPECT_EQ(link().receivePacket(kSimAddress, buffer, &length, buffer), aErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + length), Bytes({0x5F, 0x07, 0x00, 0x42}));
  answering.join();
  // Gives late sync answers time to arrive; any queued packet without data bytes is taken for one
  // and must not be there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto addressOnly = [](const aPacket* p, const void*) { return p->dataSize == 0; };
  aPacket* stale = aLink_GetFirst(link().getLinkHandle(), addressOnly, nullptr);
  EXPECT_EQ(stale, nullptr) << "a late synchronisation answer was queued as a reply";
  aPacket_Destroy(&stale);
}

TEST_F(LinkTest, BadArguments_RefusedWithoutSending) {
  uint8_t data[aMAXPACKETBYTES] = {};
  uint8_t length = 1;
  uei request;
  request.command = 3;
  // Each got is computed as the array is initialised, so every call runs once, in order, before
  // any check; the 27-byte send (28 with the command byte) is the only one meant to reach the
  // module.
  struct Case {
    const char* name;
    aErr got;
    aErr want;
  } cases[] = {
      {"27 bytes after the command fit", link().sendPacket(kSimAddress, 0x17, 27, data), aErrNone},
      {"28 bytes after the command", link().sendPacket(kSimAddress, 0x17, 28, data), aErrParam},
      {"address 0", link().sendPacket(0, 0x17, 1, data), aErrPacket},
      {"odd address", link().sendPacket(3, 0x17, 1, data), aErrPacket},
      {"receive from odd address", link().receivePacket(5, data, &length, data), aErrPacket},
      {"uei to address 0", link().sendUEI(request), aErrPacket},
      {"uei wait on odd address", link().receiveUEI(7, 3, 1, 0, &request), aErrPacket},
      {"drop on address 0", link().dropMatchingUEIPackets(0, 3, 1, 0), aErrPacket},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // One 0x17 packet arrives; the 50 ms wait lets a wrongly sent second one show up before counting
  // again.
  EXPECT_EQ(AwaitReceived(0x17, 1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Received(0x17).size(), 1u) << "a refused request reached the module";
}

TEST_F(LinkTest, NotConnected_RequestsGiveConnectionError) {
  ASSERT_EQ(module->disconnect(), aErrNone);
  uint8_t data[4] = {};
  uint8_t length = 1;
  uei request;
  request.address = kSimAddress;
  EXPECT_EQ(link().sendPacket(kSimAddress, 0x17, 1, data), aErrConnection);
  EXPECT_EQ(link().receivePacket(kSimAddress, data, &length, data), aErrConnection);
  EXPECT_EQ(link().sendUEI(request), aErrConnection);
  EXPECT_EQ(link().receiveUEI(kSimAddress, 3, 1, 0, &request), aErrConnection);
  EXPECT_EQ(link().dropMatchingUEIPackets(kSimAddress, 3, 1, 0), aErrConnection);
  // 8 is the status without a link handle.
  EXPECT_EQ(module->getStatus(), 8);
  EXPECT_FALSE(module->isConnected());
  // The specifier survives, so the same link can be made again.
  ASSERT_EQ(module->reconnect(), aErrNone);
  SystemClass system;
  system.init(module.get(), 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSimSerial);
}

TEST_F(LinkTest, ModuleStopsAnswering_TimeoutIsBoundedAndLinkStaysUsable) {
  SystemClass system;
  system.init(module.get(), 0);
  qvsim::Faults mute;
  mute.mute = true;
  sim->set_faults(mute);
  uint32_t serial = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(system.getSerialNumber(&serial), aErrTimeout);
  // Bounded well under 3 s; once the faults clear, the same link answers again without
  // reconnecting.
  EXPECT_LT(SecondsSince(start), 3.0);
  sim->set_faults(qvsim::Faults{});
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSimSerial);
}

TEST_F(LinkTest, ConnectAndSpecifierRules) {
  EXPECT_EQ(link().connect(), aErrConnection) << "second connect while a handle exists";
  EXPECT_EQ(link().setLinkSpecifier(TcpSpec(1)), aErrBusy);
  EXPECT_EQ(module->connectFromSpec(TcpSpec(1)), aErrBusy);
  EXPECT_EQ(module->setConfig(NimbexConfig{}), aErrMode);
  EXPECT_EQ(module->getConfig(nullptr), aErrParam);

  Link fresh("fresh");
  linkSpec spec;
  EXPECT_EQ(fresh.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(fresh.connect(), aErrConfiguration) << "connect without a specifier";
  spec = TcpSpec(server->port());
  // An unknown type is stored without complaint and only refused, with aErrMode, when connect uses
  // it.
  spec.type = 9;
  ASSERT_EQ(fresh.setLinkSpecifier(spec), aErrNone);
  EXPECT_EQ(fresh.connect(), aErrMode);
  spec.type = NIMBEX;
  ASSERT_EQ(fresh.setLinkSpecifier(spec), aErrNone);
  // A NIMBEX specifier with the link server disabled makes connect fail with aErrConfiguration.
  NimbexConfig off;
  off.enabled = 0;
  ASSERT_EQ(fresh.setConfig(off), aErrNone);
  EXPECT_EQ(fresh.connect(), aErrConfiguration) << "Nimbex client while the link server is off";
  EXPECT_STREQ(fresh.getName(), "fresh");
  EXPECT_EQ(fresh.getStatus(), 8);
}

TEST(LinkConnect, NothingListening_ConnectionErrorAndNoLinkLeft) {
  // A port that was just free: bound, then closed.
  qvsim::SimModule sim(SimConfig());
  uint16_t port = 0;
  { qvsim::TcpServer probe(sim, 0); port = probe.port(); }
  // The probe bound port 0, got a port from the system and closed at the end of its block, so
  // nothing listens there now.
  Link link(TcpSpec(port), "nowhere");
  EXPECT_EQ(link.connect(), aErrConnection);
  // A failed connect leaves no handle on this Link and no link in the link manager.
  EXPECT_EQ(link.getLinkHandle(), 0u);
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

TEST(LinkConnect, StillSynchronisingAfterTwoSeconds_ConnectionError) {
  qvsim::SimModule sim(SimConfig());
  qvsim::TcpServer server(sim, 0);
  qvsim::Faults deaf;
  deaf.ignore_sync = true;
  sim.set_faults(deaf);
  uint32_t id = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), server.port());
  ASSERT_NE(id, 0u);
  // With sync answers ignored, the first sync leaves the raw link in SYNCING.
  ASSERT_EQ(aLink_Sync(id), aErrNotReady);
  ASSERT_EQ(aLink_GetStatus(id), SYNCING);
  const auto start = std::chrono::steady_clock::now();
  // waitForLink gives up on a link still synchronising after about two seconds; the upper bound
  // allows for slow scheduling.
  EXPECT_EQ(Link::waitForLink(id), aErrConnection);
  EXPECT_GT(SecondsSince(start), 1.9);
  EXPECT_LT(SecondsSince(start), 6.0);
  EXPECT_EQ(Link::waitForLink(0), aErrConnection) << "no such link";
  aLink_Destroy(&id);
}

TEST(LinkConnect, SerialLineOverPseudoTerminal) {
  qvsim::SimModule sim(SimConfig());
  qvsim::PtyServer pty(sim);
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = SERIAL;
  spec.serial_num = kSimSerial;
  spec.t.serial.baudrate = 115200;
  const std::string path = pty.slave_path();
  // Strictly less, so the path and its terminating NUL both fit; the memset already zeroed the
  // rest.
  ASSERT_LT(path.size(), sizeof spec.t.serial.port);
  std::memcpy(spec.t.serial.port, path.c_str(), path.size() + 1);
  {
    // The one-argument constructor turns networking mode on, so address 2 is replaced by the one
    // the module reports.
    Module module(2);
    ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), kSimAddress);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x12);
  }
  // The Module and its Link were destroyed with the block, and no link may remain.
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the \r\n line ends that the expected log lines contain.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(LinkTest, PacketLog_WritesStartAndBothDirections) {
  char dir[] = "/tmp/qv-packetlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/packets.log";
  Link unconnected("none");
  // A Link that never connected has no live link, so its log cannot be enabled.
  EXPECT_EQ(unconnected.enablePacketLog(path.c_str()), aErrConfiguration);
  ASSERT_EQ(module->enablePacketLog(path.c_str()), aErrNone);
  SystemClass system;
  system.init(module.get(), 0);
  uint8_t model = 0;
  ASSERT_EQ(system.getModel(&model), aErrNone);
  std::string text;
  const std::string sent = "5 > 0x6 0x3 0x3 0x48 0x20 \r\n";
  const std::string received = "6 < 0x6 0x4 0x3 0x8 0x0 0x12 \r\n";
  // Polls for up to 200 × 10 ms = 2 s until the reply's line appears in the file.
  for (int i = 0; i < 200; ++i) {
    text = ReadFile(path);
    if (text.find(received) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(module->disablePacketLog(), aErrNone);
  // rfind from position 0 matches only at the start, so the file must begin with the START line.
  EXPECT_EQ(text.rfind("6 < START\r\n", 0), 0u) << text;
  EXPECT_NE(text.find(sent), std::string::npos) << text;
  EXPECT_NE(text.find(received), std::string::npos) << text;

  // After a reconnect the log follows the new link, appending to the file.
  ASSERT_EQ(module->disconnect(), aErrNone);
  ASSERT_EQ(module->reconnect(), aErrNone);
  ASSERT_EQ(module->enablePacketLog(path.c_str()), aErrNone);
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
  const std::string again = "5 > 0x6 0x3 0x3 0x49 0x20 \r\n";
  for (int i = 0; i < 200; ++i) {
    text = ReadFile(path);
    if (text.find(again) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(text.find(again), std::string::npos) << text;
  // The first START line, still at offset 0, shows the second enable appended rather than
  // truncating.
  EXPECT_EQ(text.rfind("6 < START\r\n", 0), 0u) << "the file was not appended to";
  // The module goes first, then the file, so rmdir finds the directory empty.
  module.reset();
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
