#include "sim/modsim/TcpServer.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/test_io.h"

namespace qvsim {
namespace {

using namespace testio;

const Bytes kSync{0xAD, 0x00};
const Bytes kModelQuery{0x04, 3, 0x03, 0x48, 0x20};
const Bytes kModelReply{0x04, 4, 0x03, 0x08, 0x00, 0x12};

class Tcp : public testing::Test {
 protected:
  static ModuleConfig cfg() {
    ModuleConfig c;
    c.address = 4;
    c.model = 0x12;
    c.heartbeat_ms = 20;
    return c;
  }
  int connect_ok() {
    int fd = connect_loopback(server.port());
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  ~Tcp() override {
    for (int fd : fds) close(fd);
  }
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

TEST_F(Tcp, NewConnection_HalfPacketAndRouteOfOldSessionForgotten) {
  int a = connect_ok();
  write_all(a, {0xAF, 1, 1, 0x04, 3, 0x03});
  ASSERT_TRUE(module.wait_for([](const Packet& p) { return p.address == 0xAF; }, 2000));
  close(a);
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

TEST_F(Tcp, RouteHeld_HeartbeatsArriveAndAnswersCount) {
  int fd = connect_ok();
  write_all(fd, {0xAF, 1, 1});
  for (int i = 0; i < 3; ++i) {
    Bytes hb = read_n(fd, 4);
    ASSERT_EQ(hb.size(), 4u);
    ASSERT_EQ(Bytes(hb.begin(), hb.begin() + 3), (Bytes{0x04, 2, 0x00}));
    write_all(fd, {0x04, 2, 0x00, uint8_t(hb[3] + 2)});
  }
  ASSERT_TRUE(module.wait_for([](const Packet& p) { return p.data.size() == 2 && p.data[1] == 4; }, 2000));
  EXPECT_GE(module.heartbeat_stats().good, 3u);
  EXPECT_EQ(module.heartbeat_stats().bad, 0u);
}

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

TEST_F(Tcp, HostHangsUp_ServerTakesNextConnection) {
  for (int i = 0; i < 3; ++i) {
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    write_all(fd, kSync);
    EXPECT_EQ(read_n(fd, 2), (Bytes{0x04, 0x00})) << i;
    close(fd);
  }
}

}  // namespace
}  // namespace qvsim
