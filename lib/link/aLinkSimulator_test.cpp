// The link engine against the module simulator, over TCP on 127.0.0.1 and
// over a pseudo-terminal used as a serial line.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "link/aLink.h"
#include "link/aLinkManagerInternal.h"
#include "sim/modsim/PtyServer.h"
#include "sim/modsim/SimModule.h"
#include "sim/modsim/TcpServer.h"
#include "testing/link_sim.h"
#include "testing/wait_until.h"

namespace {

using qvtest::kLinkSimModel;
using qvtest::LinkSimConfig;
using qvtest::Packet;

using namespace std::chrono_literals;

constexpr uint8_t kAddress = 0x06;
constexpr uint8_t kModel = kLinkSimModel;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

qvsim::ModuleConfig Config(uint32_t heartbeatMs = 0) { return LinkSimConfig(kAddress, 0x40F5849A, heartbeatMs); }

uint8_t QueryModel(uint32_t link) { return qvtest::QueryModel(link, kAddress); }

using qvtest::WaitUntil;

class SimTcp : public testing::Test {
 protected:
  void start(uint32_t heartbeatMs = 0, qvsim::TcpServer::Ending ending = qvsim::TcpServer::Ending::Close) {
    module = std::make_unique<qvsim::SimModule>(Config(heartbeatMs));
    server = std::make_unique<qvsim::TcpServer>(*module, 0, kLoopback, ending);
  }
  void TearDown() override {
    if (id != 0) aLink_Destroy(&id);
    server.reset();
    module.reset();
    EXPECT_EQ(aLinkManager_Count(), 0u);
  }
  std::unique_ptr<qvsim::SimModule> module;
  std::unique_ptr<qvsim::TcpServer> server;
  uint32_t id = 0;
};

TEST_F(SimTcp, SyncModelQueryAndHeartbeats) {
  start(20);
  id = aLink_CreateTCPIP(kLoopback, server->port());
  ASSERT_NE(id, 0u);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_EQ(aLink_GetModuleAddress(id), kAddress);
  EXPECT_EQ(QueryModel(id), kModel);
  // Heartbeats that arrived while the link was synchronising were never seen
  // by the host; the module counts answers in order, so start it afresh.
  aLink_ForceRoute(id, 0);
  aLink_ForceRoute(id, 1);
  std::this_thread::sleep_for(50ms);
  const uint32_t badBefore = module->heartbeat_stats().bad;
  ASSERT_TRUE(WaitUntil([&] { return module->heartbeat_stats().good >= 5; }))
      << "route " << module->route_held() << " sent " << module->heartbeat_stats().sent
      << " bad " << module->heartbeat_stats().bad << " unanswered " << module->heartbeat_stats().unanswered;
  EXPECT_EQ(module->heartbeat_stats().bad, badBefore);
  EXPECT_EQ(aLink_GetPacket(id), nullptr) << "heartbeats must not reach the caller";
}

TEST_F(SimTcp, SyncNeverAnswered_FailsInBoundedTime) {
  start();
  qvsim::Faults f;
  f.ignore_sync = true;
  module->set_faults(f);
  id = aLink_CreateTCPIP(kLoopback, server->port());
  ASSERT_NE(id, 0u);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(aLink_Sync(id), aErrNotReady);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(aLink_GetStatus(id), SYNCING);
  EXPECT_EQ(QueryModel(id), 0) << "a link out of step must not hand out replies";
}

TEST_F(SimTcp, GarbageMidStream_ResyncsAndKeepsQueuedPackets) {
  start();
  id = aLink_CreateTCPIP(kLoopback, server->port());
  ASSERT_NE(id, 0u);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  // An unsolicited packet is queued, then the module sends bytes no packet
  // can start with.
  module->send(qvsim::Packet{kAddress, {0x03, 0x05, 0x41, 0x00, 0x01}});
  static std::atomic<int> seen;
  auto isSample = [](const aPacket* p, const void*) { return p->dataSize == 5 && p->data[2] == 0x41; };
  auto peekSample = [](const aPacket* p, const void*) {
    if (p->dataSize == 5 && p->data[2] == 0x41) seen++;
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] {
    seen = 0;
    aLink_GetFirst(id, peekSample, nullptr);
    return seen == 1;
  }));
  module->clear_log();
  module->inject(qvsim::kGarbage);
  ASSERT_TRUE(module->wait_for([](const qvsim::Packet& p) { return p.address == 0xAD; }, 3000))
      << "the link did not notice it lost step";
  ASSERT_TRUE(WaitUntil([&] { return aLink_GetStatus(id) == RUNNING; }));
  EXPECT_EQ(QueryModel(id), kModel);
  EXPECT_TRUE(Packet(aLink_GetFirst(id, isSample, nullptr))) << "queued packet lost in the resync";
}

TEST_F(SimTcp, ModuleClosesConnection_LinkReconnectsAndAnswersAgain) {
  start();
  id = aLink_CreateTCPIP(kLoopback, server->port());
  ASSERT_NE(id, 0u);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  module->request_close();
  ASSERT_TRUE(WaitUntil([&] { return !server->connected(); }));
  // The next write finds the connection gone and makes a new one.
  for (int i = 0; i < 20 && server->sessions() < 2; ++i) {
    aLink_ForceRoute(id, 1);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(server->sessions(), 2u);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_EQ(QueryModel(id), kModel);
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(SimTcp, CreateUseDestroyRepeatedly_LeaksNoThreadOrFd) {
  start();
  auto cycle = [&](int i) {
    uint32_t link = aLink_CreateTCPIP(kLoopback, server->port());
    ASSERT_NE(link, 0u) << "cycle " << i;
    ASSERT_EQ(QueryModel(link), kModel) << "cycle " << i;
    ASSERT_EQ(aLink_Destroy(&link), aErrNone);
    // The simulator's end of the connection is this process's too.
    ASSERT_TRUE(WaitUntil([&] { return !server->connected(); }));
  };
  cycle(-1);
  const size_t threads = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  // The thousand-cycle run over a socket pair lives in aLink_test.cpp.
  for (int i = 0; i < 300 && !HasFatalFailure(); ++i) cycle(i);
  // A joined thread leaves the task list a moment after the join returns
  // (long moments under emulation), and a thread that a stop let go before
  // it ever ran ends on its own: the first cycle's may still be listed in
  // the count before. A leak shows as more threads than before.
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") <= threads; }))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

TEST(SimPty, SerialLinkOverPseudoTerminal) {
  qvsim::SimModule module(Config(20));
  qvsim::PtyServer pty(module);
  uint32_t id = aLink_CreateSerial(0x40F5849A, pty.slave_path().c_str(), 115200);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_EQ(QueryModel(id), kModel);
  aLink_ForceRoute(id, 0);  // restart the module's count of answers (see above)
  aLink_ForceRoute(id, 1);
  EXPECT_TRUE(WaitUntil([&] { return module.heartbeat_stats().good >= 3; }));
  uint32_t again = aLink_CreateSerial(0x40F5849A, "/dev/null", 9600);
  EXPECT_EQ(again, id) << "a second holder must share the open link";
  aLink_Destroy(&again);
  EXPECT_EQ(aLink_GetStatus(id), RUNNING);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

// However the module ends its connection, the link counts a drop at once,
// even though it connects again by itself right after.
class SimTcpEnding : public SimTcp, public testing::WithParamInterface<qvsim::TcpServer::Ending> {};

TEST_P(SimTcpEnding, ModuleEndsConnection_LinkCountsOneDropAndComesBack) {
  start(0, GetParam());
  id = aLink_CreateTCPIP(kLoopback, server->port());
  ASSERT_NE(id, 0u);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  const uint32_t before = aLink_GetDropCount(id);
  module->request_close();
  ASSERT_TRUE(WaitUntil([&] { return !server->connected(); }));
  // A connection the module forgot shows only when the host sends on it.
  if (GetParam() == qvsim::TcpServer::Ending::Silent) aLink_ForceRoute(id, 1);
  EXPECT_EQ(aLink_AwaitDrop(id, before, 1000), aErrNone);
  ASSERT_TRUE(WaitUntil([&] { return aLink_GetStatus(id) == RUNNING; }));
  EXPECT_EQ(QueryModel(id), kModel);
  EXPECT_EQ(aLink_GetDropCount(id), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, SimTcpEnding,
                         testing::Values(qvsim::TcpServer::Ending::Close, qvsim::TcpServer::Ending::Reset,
                                         qvsim::TcpServer::Ending::Silent),
                         [](const auto& info) { return std::string(qvtest::TcpEndingName(info.param)); });

TEST_F(SimTcp, AwaitDrop_TimesOutOnAHealthyLinkAndEndsWhenItIsDestroyed) {
  start();
  id = aLink_CreateTCPIP(kLoopback, server->port());
  ASSERT_NE(id, 0u);
  EXPECT_EQ(aLink_AwaitDrop(id, aLink_GetDropCount(id), 50), aErrTimeout);
  uint32_t watched = id;
  std::thread destroyer([&] {
    std::this_thread::sleep_for(50ms);
    aLink_Destroy(&id);
  });
  EXPECT_EQ(aLink_AwaitDrop(watched, 0, 5000), aErrConnection);
  destroyer.join();
}

TEST(SimPty, OtherEndClosed_LinkDrops) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  uint32_t id = aLink_CreateSerial(0x40F5849A, ptsname(master), 115200);
  ASSERT_NE(id, 0u);
  const uint32_t before = aLink_GetDropCount(id);
  close(master);
  EXPECT_EQ(aLink_AwaitDrop(id, before, 1000), aErrNone);
  EXPECT_NE(aLink_GetStatus(id), RUNNING);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// A peer that takes the connection and never reads: the writer is stuck on a
// full socket with more packets queued behind. Destroying the link must not
// wait for any of them.
TEST(SilentPeer, DestroyWithWritesStuck_ReturnsPromptly) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int small = 4096;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = kLoopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  uint32_t id = aLink_CreateTCPIP(kLoopback, ntohs(a.sin_port));
  ASSERT_NE(id, 0u);
  const uint8_t data[28] = {};
  Packet p(aPacket_CreateWithData(kAddress, sizeof data, data));
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(aLink_PutPacket(id, p.get()), aErrNone);
  std::this_thread::sleep_for(200ms);  // the writer fills the socket
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  close(listener);
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

}  // namespace
