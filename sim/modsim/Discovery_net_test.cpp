// Discovery exchanges over real multicast sockets. These run only inside the
// private network namespace of scripts/netns-run (lo, and qv0 192.0.2.1 <->
// qv1 192.0.2.2) and skip anywhere else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "sim/modsim/Discovery.h"
#include "testing/test_program.h"

namespace qvsim {
namespace {

using namespace discovery;

// inet_addr gives network order, as the Discovery functions expect.
uint32_t addr(const char* dotted) { return inet_addr(dotted); }

class InNamespace : public testing::Test {
 protected:
  void SetUp() override {
    const char* flag = std::getenv("QV_IN_NETNS");
    // Outside scripts/netns-run the guard would refuse or the qv0/qv1 addresses would be missing.
    if (!flag || std::strcmp(flag, "1") != 0) GTEST_SKIP() << "needs scripts/netns-run";
  }
};

// A UDP socket for the test's side of an exchange; closed on destruction.
struct Udp {
  // Opened as the member is initialised; each Udp closes its own descriptor on destruction.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Udp() { close(fd); }
  bool bind_to(uint32_t address, uint16_t port, bool reuse = false) {
    int one = 1;
    // Reuse lets the test's listener share kAnswerPort with other sockets bound to it.
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool join(uint32_t group, uint32_t interface) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = interface;
    // IP_MULTICAST_ALL is left at its default here, unlike the responders' join.
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }
  // Sends out of the interface with that address, as a discovering host does.
  bool send_via(uint32_t interface, uint32_t to, uint16_t port, const Bytes& b) {
    in_addr via{interface};
    // IP_MULTICAST_IF chooses the outgoing interface for multicast only; a unicast destination is
    // routed as usual.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = to;
    a.sin_port = htons(port);
    return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(b.size());
  }
  struct Datagram {
    Bytes bytes;
    uint32_t from;
  };
  // Every datagram arriving until quiet_ms pass without one.
  std::vector<Datagram> collect(int quiet_ms = 300) {
    std::vector<Datagram> got;
    pollfd p{fd, POLLIN, 0};
    // Returns after quiet_ms of silence or on a receive error, so each call takes at least
    // quiet_ms.
    while (poll(&p, 1, quiet_ms) > 0) {
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      got.push_back({Bytes(buf, buf + n), from.sin_addr.s_addr});
    }
    return got;
  }
};

Bytes request() {
  // 16 bytes: the marker then zeros, the smallest request is_discovery_request accepts.
  Bytes b(kRequestSize, 0);
  b[0] = kRequestMarker;
  return b;
}

ModuleConfig module(uint32_t serial, uint8_t address = 4, uint8_t model = 0x12) {
  ModuleConfig c;
  c.serial = serial;
  c.address = address;
  c.model = model;
  return c;
}

using DiscoveryNet = InNamespace;

TEST_F(DiscoveryNet, TwoModulesOnOneInterface_EachAnswersOnceFromItsAddress) {
  DiscoveryResponder a(module(0x40F5849A, 4), 5000, addr("192.0.2.2"));
  DiscoveryResponder b(module(0x0BADCAFE, 6, 0x0E), 5001, addr("192.0.2.2"));
  Udp listener;
  ASSERT_TRUE(listener.bind_to(INADDR_ANY, kAnswerPort, true));
  Udp sender;
  ASSERT_TRUE(sender.bind_to(addr("192.0.2.2"), 0));
  ASSERT_TRUE(sender.send_via(addr("192.0.2.2"), ipv4(kGroup), kRequestPort, request()));
  auto got = listener.collect();
  ASSERT_EQ(got.size(), 2u);
  // Sorting by byte 1, the module address (4 before 6), makes the check independent of arrival
  // order.
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.bytes[1] < y.bytes[1]; });
  const auto want_a = discovery_answer(4, 5000, 0x40F5849A, 0x12);
  const auto want_b = discovery_answer(6, 5001, 0x0BADCAFE, 0x0E);
  EXPECT_EQ(got[0].bytes, Bytes(want_a.begin(), want_a.end()));
  EXPECT_EQ(got[1].bytes, Bytes(want_b.begin(), want_b.end()));
  for (const auto& d : got) EXPECT_EQ(d.from, addr("192.0.2.2")) << "answer not from the module's interface";
}

TEST_F(DiscoveryNet, RequestOnOneInterface_NotHeardByModuleJoinedOnAnother) {
  DiscoveryResponder near(module(1), 5000, addr("192.0.2.1"));
  DiscoveryResponder far(module(2), 5001, addr("192.0.2.2"));
  Udp listener;
  ASSERT_TRUE(listener.bind_to(INADDR_ANY, kAnswerPort, true));
  Udp sender;
  ASSERT_TRUE(sender.send_via(addr("192.0.2.1"), ipv4(kGroup), kRequestPort, request()));
  auto got = listener.collect();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, addr("192.0.2.1"));
  EXPECT_EQ(near.answers(), 1u);
  EXPECT_EQ(far.requests(), 0u) << "heard a request through another module's membership";
}

TEST_F(DiscoveryNet, MalformedRequestsOrUnicastToThePort_NoAnswer) {
  DiscoveryResponder r(module(1), 5000, addr("192.0.2.2"));
  Udp listener;
  ASSERT_TRUE(listener.bind_to(INADDR_ANY, kAnswerPort, true));
  Udp sender;
  // 15 and 17 bytes have the wrong length; 16 zero bytes lack the marker.
  for (const Bytes& b : {Bytes(15, 1), Bytes(17, 1), Bytes(16, 0)})
    ASSERT_TRUE(sender.send_via(addr("192.0.2.2"), ipv4(kGroup), kRequestPort, b));
  // Unicast to the interface address does not match the group the socket is bound to, so it never
  // reaches the responder.
  ASSERT_TRUE(sender.send_via(addr("192.0.2.2"), addr("192.0.2.2"), kRequestPort, request()));
  EXPECT_TRUE(listener.collect().empty());
  // Zero, since requests counts only well-formed requests.
  EXPECT_EQ(r.requests(), 0u);
}

using LinkServerNet = InNamespace;

// Probes slot i as the discovering side does: its answer port joined on
// loopback, the request sent to the slot's request port.
std::vector<Udp::Datagram> probe(int slot, const Bytes& req = {0xBA, 0xDC, 0xCD, 0xAB}) {
  // Setup failure also returns an empty list, indistinguishable from no answer.
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  Udp answers;
  if (!answers.bind_to(INADDR_ANY, uint16_t(kProbeAnswerPort + slot)) || !answers.join(ipv4(kProbeGroup), lo))
    return {};
  Udp sender;
  if (!sender.send_via(lo, ipv4(kProbeGroup), uint16_t(kProbeRequestPort + slot), req)) return {};
  return answers.collect();
}

bool slot_taken(int slot) {
  Udp u;
  // Taken when a bind without reuse fails, which is how the probe tells slots apart.
  return !u.bind_to(INADDR_ANY, uint16_t(kProbeRequestPort + slot));
}

TEST_F(LinkServerNet, ServersInSlotsZeroAndThree_EachAnswersItsOwnSlotWithItsDescription) {
  // No slot given, so the first free slot, 0, is taken.
  LinkServerResponder first(module(0x11111111), 40000);
  LinkServerResponder fourth(module(0x22222222, 4, 0x0E), 40001, 3);
  EXPECT_EQ(first.slot(), 0);
  EXPECT_EQ(fourth.slot(), 3);
  EXPECT_TRUE(slot_taken(0));
  EXPECT_FALSE(slot_taken(1));
  EXPECT_TRUE(slot_taken(3));

  const auto want0 = link_server_description(0x11111111, 0x12, htonl(INADDR_LOOPBACK), 40000);
  const auto want3 = link_server_description(0x22222222, 0x0E, htonl(INADDR_LOOPBACK), 40001);
  auto got0 = probe(0), got3 = probe(3);
  ASSERT_EQ(got0.size(), 1u);
  EXPECT_EQ(got0[0].bytes, Bytes(want0.begin(), want0.end()));
  ASSERT_EQ(got3.size(), 1u);
  EXPECT_EQ(got3[0].bytes, Bytes(want3.begin(), want3.end()));
  // Slot 1 has no listener, so nothing answers.
  EXPECT_TRUE(probe(1).empty());
  EXPECT_EQ(first.answers(), 1u);
}

TEST_F(LinkServerNet, FirstFreeSlotTaken_AndAskedForSlotInUseRefused) {
  // a takes slot 0 and b the next free one, 1; a third asking for slot 1 fails with EADDRINUSE.
  LinkServerResponder a(module(1), 40000), b(module(2), 40001);
  EXPECT_EQ(b.slot(), 1);
  EXPECT_THROW(LinkServerResponder(module(3), 40002, 1), std::system_error);
}

TEST_F(LinkServerNet, WrongRequestOrModelNotKnown_NoAnswer) {
  LinkServerResponder known(module(1), 40000, 0);
  LinkServerResponder unknown(module(2, 4, 0), 40001, 1);
  // Reversed bytes and a 5-byte request are both heard and counted, giving known two requests and
  // no answers.
  EXPECT_TRUE(probe(0, {0xAB, 0xCD, 0xDC, 0xBA}).empty());
  EXPECT_TRUE(probe(0, {0xBA, 0xDC, 0xCD, 0xAB, 0x00}).empty());
  // Model 0 means heard and counted but never answered.
  EXPECT_TRUE(probe(1).empty());
  EXPECT_EQ(known.requests(), 2u);
  EXPECT_EQ(unknown.requests(), 1u);
}

using NetworkProgramNet = InNamespace;

TEST_F(NetworkProgramNet, BoundDiscoverableLinkServer_AnswersCarryTheTcpPortThatServes) {
  // The announced lines come in order: TCP listener, discovery interface, link-server slot.
  testio::ModsimProcess p({"--tcp", "0", "--bind", "192.0.2.2", "--discoverable", "--link-server", "--slot", "3",
                           "--serial", "40F5849A", "--address", "6"});
  const std::string tcp_line = p.line();
  const uint16_t port = testio::announced_port(tcp_line);
  ASSERT_NE(port, 0) << tcp_line;
  EXPECT_EQ(tcp_line.rfind("listening tcp 192.0.2.2:", 0), 0u) << tcp_line;
  EXPECT_EQ(p.line(), "discovery 192.0.2.2");
  EXPECT_EQ(p.line(), "link-server slot 3");

  Udp listener;
  ASSERT_TRUE(listener.bind_to(INADDR_ANY, kAnswerPort, true));
  Udp sender;
  ASSERT_TRUE(sender.send_via(addr("192.0.2.2"), ipv4(kGroup), kRequestPort, request()));
  auto got = listener.collect();
  ASSERT_EQ(got.size(), 1u);
  // Port is the one announced, so the discovery answer and the description both point at the TCP
  // listener that serves.
  const auto want = discovery_answer(6, port, 0x40F5849A, 4);
  EXPECT_EQ(got[0].bytes, Bytes(want.begin(), want.end()));

  auto described = probe(3);
  ASSERT_EQ(described.size(), 1u);
  const auto want_description = link_server_description(0x40F5849A, 4, htonl(INADDR_LOOPBACK), port);
  EXPECT_EQ(described[0].bytes, Bytes(want_description.begin(), want_description.end()));

  // The answer's address and port reach the module.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = got[0].from;
  // Connects to the answer's source address and the little-endian port from bytes 2 and 3, as a
  // discovering host would.
  a.sin_port = htons(uint16_t(got[0].bytes[2] | got[0].bytes[3] << 8));
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  testio::write_all(s, {0xAD, 0x00});
  // The reply carries 6, the address given with --address.
  EXPECT_EQ(testio::read_n(s, 2), (Bytes{6, 0}));
  close(s);
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(NetworkProgramNet, WithoutNamespaceFlag_IsolatedTestAddressServedButLoopbackProbeRefused) {
  testio::ModsimProcess served({"--tcp", "0", "--bind", "192.0.2.2", "--discoverable"}, {"QV_IN_NETNS"});
  EXPECT_NE(testio::announced_port(served.line()), 0);
  EXPECT_EQ(served.line(), "discovery 192.0.2.2");
  EXPECT_EQ(served.stop(), 0);

  testio::ModsimProcess refused({"--tcp", "0", "--link-server"}, {"QV_IN_NETNS"});
  EXPECT_EQ(refused.wait_exit(), 1);
}

}  // namespace
}  // namespace qvsim
