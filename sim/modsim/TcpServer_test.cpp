/*
 * Tests of the TCP front end over loopback. Each test builds a module and a server on a free port,
 * then talks to it with the test_io helpers. The tests check the answers a host gets, that a new
 * connection replaces the old one and starts a clean session, that heartbeats flow while a route
 * is held, that the server's loop sleeps when idle, and how each Ending looks to the host while
 * the module restarts.
 */
#include "sim/modsim/TcpServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "testing/test_io.h"

namespace qvsim {
namespace {

using namespace testio;

const Bytes kSync{0xAD, 0x00};
const Bytes kModelQuery{0x04, 3, 0x03, 0x48, 0x20};
// The reply's last byte is the model configured in cfg().
const Bytes kModelReply{0x04, 4, 0x03, 0x08, 0x00, 0x12};

class Tcp : public testing::Test {
 public:
  static ModuleConfig cfg() {
    ModuleConfig c;
    c.address = 4;
    c.model = 0x12;
    // A short heartbeat period, so the heartbeat test sees three of them quickly.
    c.heartbeat_ms = 20;
    return c;
  }

 protected:
  // Records the descriptor so the fixture's destructor closes it.
  int connect_ok() {
    int fd = connect_loopback(server.port());
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  ~Tcp() override {
    for (int fd : fds) close(fd);
  }
  // The module is declared before the server, so the server and its thread are destroyed first;
  // the module must outlive the server.
  SimModule module{cfg()};
  TcpServer server{module, 0};
  std::vector<int> fds;
};

TEST_F(Tcp, RequestsOverLoopback_Answered) {
  int fd = connect_ok();
  write_all(fd, kSync);
  EXPECT_EQ(read_n(fd, 2), (Bytes{0x04, 0x00}));
  write_all(fd, kModelQuery);
  EXPECT_EQ(read_n(fd, 6), kModelReply);
}

// Connection a sends a whole packet to 0xAF, then only the first three bytes of the model query.
// If the new session kept that half packet, it would merge with b's query and the reply would be
// garbled. The route that 0xAF took would also stay held.
TEST_F(Tcp, NewConnection_HalfPacketAndRouteOfOldSessionForgotten) {
  int a = connect_ok();
  write_all(a, {0xAF, 1, 1, 0x04, 3, 0x03});
  ASSERT_TRUE(module.wait_for([](const Packet& p) { return p.address == 0xAF; }, 2000));
  close(a);
  // a is already closed; clearing the list keeps the destructor from closing it a second time.
  fds.clear();
  int b = connect_ok();
  write_all(b, kModelQuery);
  // Heartbeats of the old session must not come before the reply.
  EXPECT_EQ(read_n(b, 6), kModelReply);
  EXPECT_FALSE(module.route_held());
  EXPECT_EQ(server.sessions(), 2u);
}

TEST_F(Tcp, SecondConnection_ReplacesFirst) {
  int a = connect_ok();
  write_all(a, kSync);
  ASSERT_EQ(read_n(a, 2).size(), 2u);
  int b = connect_ok();
  EXPECT_TRUE(sees_end(a));
  write_all(b, kSync);
  EXPECT_EQ(read_n(b, 2), (Bytes{0x04, 0x00}));
}

// While the route is held, the module sends 4-byte heartbeats. The host answers each one by
// echoing its first three bytes and adding 2 to the last.
TEST_F(Tcp, RouteHeld_HeartbeatsArriveAndAnswersCount) {
  int fd = connect_ok();
  write_all(fd, {0xAF, 1, 1});
  for (int i = 0; i < 3; ++i) {
    Bytes hb = read_n(fd, 4);
    ASSERT_EQ(hb.size(), 4u);
    ASSERT_EQ(Bytes(hb.begin(), hb.begin() + 3), (Bytes{0x04, 2, 0x00}));
    write_all(fd, {0x04, 2, 0x00, uint8_t(hb[3] + 2)});
  }
  // Waits until the module has taken in the host's answers before the counters are read.
  ASSERT_TRUE(module.wait_for([](const Packet& p) { return p.data.size() == 2 && p.data[1] == 4; }, 2000));
  EXPECT_GE(module.heartbeat_stats().good, 3u);
  EXPECT_EQ(module.heartbeat_stats().bad, 0u);
}

// A 1 s heartbeat and a held route leave the loop nothing to do for 300 ms. Fewer than 5 passes
// shows it blocks instead of spinning.
TEST(TcpIdle, ConnectedWithRouteHeld_LoopSleepsBetweenHeartbeats) {
  ModuleConfig c;
  c.heartbeat_ms = 1000;
  SimModule m(c);
  TcpServer server(m, 0);
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  write_all(fd, {0xAD, 0x00, 0xAF, 1, 1});
  ASSERT_EQ(read_n(fd, 2).size(), 2u);
  const uint64_t before = server.wakeups();
  usleep(300000);
  EXPECT_LT(server.wakeups() - before, 5u);
  close(fd);
}

// These descriptors are closed here, not kept in fds, so each pass hangs up before the next
// connect.
TEST_F(Tcp, HostHangsUp_ServerTakesNextConnection) {
  for (int i = 0; i < 3; ++i) {
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    write_all(fd, kSync);
    EXPECT_EQ(read_n(fd, 2), (Bytes{0x04, 0x00})) << i;
    close(fd);
  }
}

// How each ending looks to the host when the module restarts: command 0x70
// restarts the module for kRestartMs.
constexpr uint32_t kRestartMs = 300;

class TcpRestart : public testing::TestWithParam<TcpServer::Ending> {
 protected:
  TcpRestart() {
    // Command 0x70 restarts the module for kRestartMs with an empty packet and sends no reply;
    // returning true marks the request as handled.
    module.set_handler(0x70, [this](const Packet&, std::vector<Packet>&) {
      module.restart_from_handler(kRestartMs, Packet{});
      return true;
    });
  }
  ~TcpRestart() override {
    if (fd >= 0) close(fd);
  }
  // How the host's reads end (bytes before the end skipped): 0 for end of
  // file, else the error; -1 when they do not end within 2 s.
  int read_result() {
    for (;;) {
      // A 2 s poll bounds the wait, so a connection that never ends gives -1 instead of hanging
      // the test.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) return -1;
      uint8_t b[64];
      const ssize_t n = read(fd, b, sizeof b);
      if (n == 0) return 0;
      if (n < 0) return errno;
    }
  }
  SimModule module{Tcp::cfg()};
  TcpServer server{module, 0, htonl(INADDR_LOOPBACK), GetParam()};
  int fd = -1;
};

TEST_P(TcpRestart, ConnectionEndsAsChosenAndNothingListensUntilBack) {
  fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  write_all(fd, kSync);
  ASSERT_EQ(read_n(fd, 2), (Bytes{0x04, 0x00}));
  write_all(fd, Bytes{0x04, 1, 0x70});
  const auto restarted = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case TcpServer::Ending::Close:
      EXPECT_EQ(read_result(), 0);
      break;
    case TcpServer::Ending::Reset:
      EXPECT_EQ(read_result(), ECONNRESET);
      break;
    case TcpServer::Ending::Silent:
      // Not a word; bytes sent meanwhile vanish.
      EXPECT_FALSE(sees_end(fd, 100));
      write_all(fd, kSync);
      EXPECT_FALSE(sees_end(fd, 50));
      break;
  }
  // Nothing listens during the restart, so the connect is refused.
  EXPECT_EQ(connect_loopback(server.port()), -1) << "connected while the module restarts";
  // Waits 100 ms past the end of the restart, so the module is surely back.
  std::this_thread::sleep_until(restarted + std::chrono::milliseconds(kRestartMs + 100));
  if (GetParam() == TcpServer::Ending::Silent) {
    // Back: the first bytes on the forgotten connection draw a reset.
    write_all(fd, kSync);
    EXPECT_EQ(read_result(), ECONNRESET);
  }
  const int again = connect_loopback(server.port());
  ASSERT_GE(again, 0) << "not listening after the restart";
  write_all(again, kSync);
  EXPECT_EQ(read_n(again, 2), (Bytes{0x04, 0x00}));
  close(again);
}

// Gives each instance a readable name instead of an index.
INSTANTIATE_TEST_SUITE_P(Endings, TcpRestart,
                         testing::Values(TcpServer::Ending::Close, TcpServer::Ending::Reset,
                                         TcpServer::Ending::Silent),
                         [](const auto& info) {
                           switch (info.param) {
                             case TcpServer::Ending::Close:
                               return "OrderlyClose";
                             case TcpServer::Ending::Reset:
                               return "Reset";
                             default:
                               return "SilentRestart";
                           }
                         });

}  // namespace
}  // namespace qvsim
