// The link server through real sockets: raw ZeroMQ clients and client links
// against a server on a TCP/IP link to a simulated module. Every server
// joins the loopback probe's multicast group (or runs a beacon), so these
// suites run in a private network namespace (Netns*).
#include <arpa/inet.h>
#include <czmq.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/aDiscoveryWire.h"
#include "link/aLink.h"
#include "link/aLinkManagerInternal.h"
#include "link/aStreamClient.h"
#include "link/aUEI.h"
#include "link/discover.h"
#include "server/aLinkServer.h"
#include "server/aServer.h"
#include "server/aServerProtocol.h"
#include "sim/modsim/SimModule.h"
#include "sim/modsim/TcpServer.h"
#include "testing/link_sim.h"
#include "testing/netns.h"

// libzmq and czmq are not built for ThreadSanitizer: their lock-free
// hand-overs between threads (a message to the I/O thread, the beacon's
// reply after it read the interface setting) look like races to it. Kept
// narrower than the usbemu list (sim/usbemu/usbemu.cpp, not linked here),
// which drops every race whose stack passes through czmq: the server's
// actors run on czmq threads, and races in them must still show.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so\nrace:libzmq.so\ncalled_from_lib:libczmq.so\nrace:zsys_set_interface\n";
}

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using qvtest::Packet;

constexpr uint8_t kAddress = 4;
constexpr uint32_t kSerial = 0x40F5849A;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A raw client: one DEALER socket, one frame per packet.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(zsock_new(ZMQ_DEALER)) {
    zsock_set_linger(socket_, 0);
    zsock_connect(socket_, "tcp://127.0.0.1:%u", unsigned(port));
  }
  ~RawClient() { zsock_destroy(&socket_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(const Bytes& frame) { zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0); }
  // The next frame, or nothing within timeoutMs.
  std::optional<Bytes> Receive(int timeoutMs) {
    zsock_set_rcvtimeo(socket_, timeoutMs);
    zframe_t* f = zframe_recv(socket_);
    if (f == nullptr) return std::nullopt;
    Bytes b(zframe_data(f), zframe_data(f) + zframe_size(f));
    zframe_destroy(&f);
    return b;
  }

 private:
  zsock_t* socket_;
};

// The debug echo: the module answers 0x17 and the same bytes.
Bytes Echo(uint8_t a, uint8_t b) { return {kAddress, 3, 0x17, a, b}; }
Bytes EchoReply(uint8_t a, uint8_t b) { return {kAddress, 3, 0x17, a, b}; }

void DestroyServer(void* server) {
  auto* s = static_cast<aServer*>(server);
  aServer_Destroy(&s);
}

// A local-only server on a TCP/IP link to a simulated module.
class NetnsServer : public testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PRIVATE_NETWORK();
    sim = std::make_unique<qvsim::SimModule>(qvtest::LinkSimConfig(kAddress, kSerial));
    tcp = std::make_unique<qvsim::TcpServer>(*sim, 0);
    link = aLink_CreateTCPIP(kLoopback, tcp->port());
    ASSERT_NE(link, 0u);
    server = aServer_Create(link, 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aLink_AttachServer(link, server, DestroyServer), aErrNone);
    ASSERT_EQ(aServer_SetSerialNumber(server, kSerial), aErrNone);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    ASSERT_NE(port, 0);
    // The link takes the module's route as it starts: that packet is the
    // link's own, not a client's, and must be in the log before it is cleared.
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (!sim->route_held() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sim->route_held());
    sim->clear_log();
  }
  void TearDown() override {
    if (link != 0) {
      EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    }
    tcp.reset();
    sim.reset();
    EXPECT_EQ(aLinkManager_Count(), 0u);
  }
  // Data bytes of the packets the module received, in order.
  std::vector<Bytes> Received() {
    std::vector<Bytes> out;
    for (const auto& e : sim->log()) out.push_back(e.packet.data);
    return out;
  }

  std::unique_ptr<qvsim::SimModule> sim;
  std::unique_ptr<qvsim::TcpServer> tcp;
  uint32_t link = 0;
  aServer* server = nullptr;
  uint16_t port = 0;
};

TEST_F(NetnsServer, TwoClientsAtOnce_EachGetsExactlyItsOwnRepliesInOrder) {
  constexpr int kRequests = 20;
  RawClient a(port), b(port);
  std::thread ta([&] { for (int i = 0; i < kRequests; ++i) a.Send(Echo(0xA, uint8_t(i))); });
  std::thread tb([&] { for (int i = 0; i < kRequests; ++i) b.Send(Echo(0xB, uint8_t(i))); });
  ta.join();
  tb.join();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(a.Receive(2000), std::optional<Bytes>(EchoReply(0xA, uint8_t(i))));
    EXPECT_EQ(b.Receive(2000), std::optional<Bytes>(EchoReply(0xB, uint8_t(i))));
  }
  EXPECT_FALSE(a.Receive(200).has_value());
  EXPECT_FALSE(b.Receive(200).has_value());
}

TEST_F(NetnsServer, BlockWriteAmongOtherRequests_ReachesModuleBackToBackAndOnlyWriterIsAnswered) {
  // The name block of the system entity, 50 bytes: 28, 28 and 6 data bytes.
  Bytes name(50);
  for (size_t i = 0; i < name.size(); ++i) name[i] = uint8_t('a' + i % 26);
  const uint8_t header[3] = {0x03, 0x80 | 32, 0x20};
  std::vector<Bytes> block;
  for (size_t n = 0; n < aUEI_BlockPacketCount(name.size()); ++n) {
    Packet p(aUEI_CreateBlockPacket(kAddress, header, name.data(), name.size(), n));
    Bytes wire(aMAXPACKETWIREBYTES);
    wire.resize(aPacket_WireForm(p.get(), wire.data()));
    block.push_back(wire);
  }
  ASSERT_EQ(block.size(), 3u);
  RawClient writer(port), other(port);
  writer.Send(block[0]);
  other.Send(Echo(1, 1));
  writer.Send(block[1]);
  other.Send(Echo(1, 2));
  writer.Send(block[2]);

  const auto reply = writer.Receive(2000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Bytes(reply->begin() + 2, reply->begin() + 4), (Bytes{0x03, 0xC0 | 32})) << "the set's reply";
  EXPECT_FALSE(writer.Receive(300).has_value());
  EXPECT_EQ(other.Receive(2000), std::optional<Bytes>(EchoReply(1, 1)));
  EXPECT_EQ(other.Receive(2000), std::optional<Bytes>(EchoReply(1, 2)));
  EXPECT_EQ(sim->system_block(32), name);

  std::vector<size_t> at;
  const auto got = Received();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i].size() >= 2 && got[i][0] == 0x03 && got[i][1] == (0x80 | 32)) at.push_back(i);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1], at[0] + 1);
  EXPECT_EQ(at[2], at[1] + 1);
}

TEST_F(NetnsServer, MalformedFramesAndRouteCommands_GetNoReplyAndNeverReachTheModule) {
  RawClient client(port);
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"one byte", {kAddress}},
      {"31 bytes", Bytes(31, 0x02)},
      {"length byte disagrees with the frame", {kAddress, 5, 0x17, 1}},
      {"route command", {0xAF, 1, 0}},
      {"route command of another length", {0xAF, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    client.Send(c.frame);
    EXPECT_FALSE(client.Receive(300).has_value()) << c.what;
  }
  client.Send(Echo(7, 7));
  EXPECT_EQ(client.Receive(2000), std::optional<Bytes>(EchoReply(7, 7))) << "the server still serves";
  for (const Bytes& p : Received()) EXPECT_EQ(p, (Bytes{0x17, 7, 7})) << "only the echo may reach the module";
  EXPECT_TRUE(sim->route_held());
}

TEST_F(NetnsServer, FloodOfOversizedFrames_LeavesTheServerServingOthers) {
  RawClient good(port);
  {
    RawClient flood(port);
    const Bytes big(64 * 1024, 0x55);
    for (int i = 0; i < 200; ++i) flood.Send(big);
    good.Send(Echo(3, 3));
    EXPECT_EQ(good.Receive(3000), std::optional<Bytes>(EchoReply(3, 3)));
  }
  good.Send(Echo(3, 4));
  EXPECT_EQ(good.Receive(3000), std::optional<Bytes>(EchoReply(3, 4)));
}

TEST_F(NetnsServer, FloodingClient_DelaysOnlyItself) {
  RawClient flood(port), polite(port);
  // The module answers slowly: the flood alone would keep it busy for
  // seconds if its requests were served before anyone else's.
  qvsim::Faults f;
  f.delay_ms = 50;
  sim->set_faults(f);
  for (int i = 0; i < 500; ++i) flood.Send(Echo(0xF, uint8_t(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = Clock::now();
  polite.Send(Echo(1, 1));
  EXPECT_EQ(polite.Receive(3000), std::optional<Bytes>(EchoReply(1, 1)));
  // Served in turn: one flood request ahead of it, not the flood's queue of
  // 32 (1.6 s at this pace).
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  // The flood got a bounded share: what it sent past its queue was dropped.
  int answered = 0;
  while (flood.Receive(300)) ++answered;
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 500 / 4);
}

TEST_F(NetnsServer, StreamBatches_GoOnlyToTheClientThatEnabledStreaming) {
  RawClient streaming(port), plain(port);
  streaming.Send({kAddress, 7, 0x5D, 0x81, 0x20, 1, 0, 0, 0});
  streaming.Receive(2500);  // whatever the module says to the request
  plain.Send(Echo(2, 2));
  ASSERT_EQ(plain.Receive(2000), std::optional<Bytes>(EchoReply(2, 2)));

  // Stream samples (no get or set bit, stream bit in the index byte), then
  // a heartbeat that sends the batch on.
  Bytes expected;
  for (uint8_t i = 0; i < 5; ++i) {
    qvsim::Packet sample{kAddress, {0x03, 0x07, 0x40, 1, 0, 0, 0, i}};
    sim->send(sample);
    const Bytes wire = sample.wire();
    expected.insert(expected.end(), wire.begin(), wire.end());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sim->send(qvsim::Packet{kAddress, {0x00, 0x01}});
  Bytes got;
  while (got.size() < expected.size()) {
    const auto batch = streaming.Receive(2000);
    if (!batch) break;
    got.insert(got.end(), batch->begin(), batch->end());
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(plain.Receive(500).has_value()) << "a client that did not enable streaming got a batch";
}

TEST_F(NetnsServer, AnswerLaterThanTheWait_IsNotDeliveredAndTheNextRequestIsServed) {
  RawClient client(port);
  qvsim::Faults slow;
  slow.delay_ms = 2600;
  sim->set_faults(slow);
  client.Send(Echo(9, 1));
  EXPECT_FALSE(client.Receive(2300).has_value());
  sim->set_faults(qvsim::Faults{});
  // The module answers in order: the late echo comes first and must not be
  // taken for the model query's answer.
  client.Send({kAddress, 3, 0x03, 0x48, 0x20});
  const auto model = client.Receive(2000);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, (Bytes{kAddress, 4, 0x03, 0x08, 0x00, qvtest::kLinkSimModel}));
  EXPECT_FALSE(client.Receive(800).has_value()) << "the late answer reached a client";
  client.Send(Echo(9, 3));
  EXPECT_EQ(client.Receive(2000), std::optional<Bytes>(EchoReply(9, 3)));
}

TEST_F(NetnsServer, ClientLink_WorksAndGivesUpInBoundedTimeWhenTheServerGoes) {
  uint32_t client = aLink_CreateClient(kLoopback, port, 0);
  ASSERT_NE(client, 0u);
  EXPECT_EQ(qvtest::QueryModel(client, kAddress), qvtest::kLinkSimModel);
  uint32_t second = aLink_CreateClient(kLoopback, port, 0);
  EXPECT_NE(second, client) << "every new client link is a link of its own";
  EXPECT_EQ(qvtest::QueryModel(second, kAddress), qvtest::kLinkSimModel);
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_Reset(client), aErrNone) << "a client link is reset with a new client stream";
  EXPECT_EQ(qvtest::QueryModel(client, kAddress), qvtest::kLinkSimModel);

  ASSERT_EQ(aLink_Destroy(&link), aErrNone);  // the server goes with its link
  const auto start = Clock::now();
  while (aLink_GetStatus(client) == RUNNING && Clock::now() - start < std::chrono::seconds(6))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(aLink_GetStatus(client), RUNNING);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(qvtest::QueryModel(client, kAddress), 0);
  EXPECT_EQ(aLink_Destroy(&client), aErrNone);
}

// Callers on two threads write to the client stream's socket while its
// reader waits on it: a reply whose arrival a writer's call noticed first
// must still reach the reader at once, not after the read's one-second wait.
TEST_F(NetnsServer, ClientLinkWithCallersOnTwoThreads_EachReplyArrivesWithoutWaitingOutTheRead) {
  uint32_t client = aLink_CreateClient(kLoopback, port, 0);
  ASSERT_NE(client, 0u);
  constexpr int kRequests = 250;
  constexpr uint32_t kReplyWaitMs = aSTREAMCLIENT_READ_WAIT_MS / 2;
  std::atomic<int> late{0};
  auto caller = [&](uint8_t tag) {
    for (int i = 0; i < kRequests; ++i) {
      const uint8_t data[3] = {0x17, tag, uint8_t(i)};
      Packet request(aPacket_CreateWithData(kAddress, sizeof data, data));
      if (aLink_PutPacket(client, request.get()) != aErrNone) {
        ++late;
        continue;
      }
      const auto mine = [](const aPacket* p, const void* reference) {
        const auto* d = static_cast<const uint8_t*>(reference);
        return p->dataSize == 3 && p->data[0] == d[0] && p->data[1] == d[1] && p->data[2] == d[2];
      };
      Packet reply(aLink_AwaitFirst(client, mine, data, kReplyWaitMs));
      if (!reply) ++late;
    }
  };
  std::thread a(caller, uint8_t(0xA)), b(caller, uint8_t(0xB));
  a.join();
  b.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(aLink_Destroy(&client), aErrNone);
}

TEST_F(NetnsServer, PooledWritesOfAClientLink_ReachTheServerOnePacketPerFrame) {
  uint32_t client = aLink_CreateClient(kLoopback, port, 0);
  ASSERT_NE(client, 0u);
  ASSERT_EQ(aLink_EnablePooledPackets(client, true), aErrNone);
  constexpr uint8_t kCount = 20;
  for (uint8_t i = 0; i < kCount; ++i) {
    const uint8_t data[3] = {0x17, 0xC, i};
    Packet p(aPacket_CreateWithData(kAddress, sizeof data, data));
    ASSERT_EQ(aLink_PutPacket(client, p.get()), aErrNone);
  }
  for (uint8_t i = 0; i < kCount; ++i) {
    Packet reply(aLink_AwaitPacket(client, 2000));
    ASSERT_TRUE(reply) << "echo " << int(i);
    EXPECT_EQ(reply->data[2], i);
  }
  EXPECT_EQ(aLink_Destroy(&client), aErrNone);
}

TEST_F(NetnsServer, ClientLinkToNoServer_IsNotMade) {
  const uint16_t nobody = port;
  ASSERT_EQ(aLink_Destroy(&link), aErrNone);
  const auto start = Clock::now();
  EXPECT_EQ(aLink_CreateClient(kLoopback, nobody, 0), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

struct Found {
  std::vector<linkSpec> specs;
};

bool Collect(const linkSpec* spec, bool* found, void* reference) {
  static_cast<Found*>(reference)->specs.push_back(*spec);
  *found = true;
  return true;
}

TEST_F(NetnsServer, LoopbackProbe_FindsTheServerOnlyOnceItsModelIsSet) {
  Found before;
  EXPECT_EQ(aDiscovery_Enumerate_NimbexModules(Collect, &before, 0), 0);
  ASSERT_EQ(aServer_SetModel(server, qvtest::kLinkSimModel), aErrNone);
  Found after;
  ASSERT_EQ(aDiscovery_Enumerate_NimbexModules(Collect, &after, 0), 1);
  const linkSpec& s = after.specs[0];
  EXPECT_EQ(s.type, uint32_t(NIMBEX));
  EXPECT_EQ(s.serial_num, kSerial);
  EXPECT_EQ(s.model, qvtest::kLinkSimModel);
  EXPECT_EQ(s.t.ip.ip_address, kLoopback);
  EXPECT_EQ(s.t.ip.ip_port, port);
  linkSpec* found = aDiscovery_FindModule(NIMBEX, kSerial, 0);
  ASSERT_NE(found, nullptr);
  aLinkSpec_Destroy(&found);
}

TEST(NetnsServerBeacon, ServerOnAnInterface_AnswersBeaconDiscoveryOnceItsModelIsSet) {
  QV_REQUIRE_PRIVATE_NETWORK();
  qvsim::SimModule sim(qvtest::LinkSimConfig(kAddress, kSerial));
  qvsim::TcpServer tcp(sim, 0);
  uint32_t link = aLink_CreateTCPIP(kLoopback, tcp.port());
  ASSERT_NE(link, 0u);
  aServer* server = aServer_Create(link, inet_addr(QV_NETNS_NEAR), false);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(aLink_AttachServer(link, server, DestroyServer), aErrNone);
  aServer_SetSerialNumber(server, kSerial);
  ASSERT_EQ(aServer_Start(server), aErrNone);
  uint32_t served = 0;
  uint16_t port = 0;
  aServer_GetInterface(server, &served);
  aServer_GetPort(server, &port);
  EXPECT_EQ(served, inet_addr(QV_NETNS_NEAR));

  Found before;
  EXPECT_EQ(aDiscovery_Enumerate_NimbexModules(Collect, &before, served), 0);
  aServer_SetModel(server, qvtest::kLinkSimModel);
  Found after;
  ASSERT_EQ(aDiscovery_Enumerate_NimbexModules(Collect, &after, served), 1);
  EXPECT_EQ(after.specs[0].serial_num, kSerial);
  EXPECT_EQ(after.specs[0].t.ip.ip_address, served);
  EXPECT_EQ(after.specs[0].t.ip.ip_port, port);

  uint32_t client = aLink_CreateClient(served, port, 0);
  ASSERT_NE(client, 0u);
  EXPECT_EQ(qvtest::QueryModel(client, kAddress), qvtest::kLinkSimModel);
  EXPECT_EQ(aLink_Destroy(&client), aErrNone);
  EXPECT_EQ(aLink_Destroy(&link), aErrNone);
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

TEST(ServerInterface, NullArgumentsAndUnknownLinks_AreRefused) {
  EXPECT_EQ(aServer_Create(0, 0, true), nullptr);
  EXPECT_EQ(aServer_Create(12345, 0, true), nullptr);
  EXPECT_EQ(aServer_Start(nullptr), aErrParam);
  aServer* none = nullptr;
  EXPECT_EQ(aServer_Destroy(&none), aErrParam);
  EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
  uint16_t port;
  uint32_t iface;
  EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
  EXPECT_EQ(aServer_GetInterface(nullptr, &iface), aErrParam);
  EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
  EXPECT_EQ(aServer_SetModuleAddress(nullptr, 1), aErrParam);
  EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
  EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);
  port = 0;
  iface = kLoopback;
  EXPECT_EQ(aLink_CreateServer(0xABCD, nullptr, &iface, true), 0u);
  EXPECT_EQ(aLink_CreateServer(0xABCD, &port, nullptr, true), 0u);
  EXPECT_EQ(aLink_CreateServer(0xABCD, &port, &iface, true), 0u) << "no such module";
  EXPECT_EQ(port, 0);
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

}  // namespace
