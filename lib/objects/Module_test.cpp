// Module: learning the address, connecting through a router's link,
// capability queries and the debug echo, against the module simulator.
#include "objects/Module.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "objects/I2CClass.h"
#include "objects/SystemClass.h"
#include "platform/QuorvantaUSB.h"
#include "testing/process.h"
#include "testing/netns.h"
#include "testing/objects_sim.h"
#include "testing/usbemu_fixture.h"


namespace {

using namespace qvtest;
using qvsim::Packet;

// Serial 0 is refused with aErrParam on both link types. The 0.1 s bound is how the test tells
// that no module was looked for before the refusal, and isConnected stays false.
TEST(ModuleConnect, SerialZero_ParamErrorWithoutDiscovery) {
  Module module(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(module.connect(USB, 0), aErrParam);
  EXPECT_EQ(module.connect(NIMBEX, 0), aErrParam);
  EXPECT_LT(SecondsSince(start), 0.1) << "looked for a module";
  EXPECT_FALSE(module.isConnected());
}

// Both cases connect over TCP to the same simulator. Only with networking on does the Module adopt
// the address the simulator answers (kSimAddress); with it off, it keeps the 2 it was constructed
// with. The port in the link specifier matches the server either way. The link count of zero after
// the loop shows that each Module released its link when it left scope.
TEST(ModuleConnect, NetworkingMode_AdoptsAnsweredAddressOnlyWhenOn) {
  qvsim::SimModule sim(SimConfig());
  qvsim::TcpServer server(sim, 0);
  struct Case {
    bool networking;
    uint8_t address;
  } cases[] = {{true, kSimAddress}, {false, 2}};
  for (const auto& c : cases) {
    Module module(2, c.networking, 0);
    ASSERT_EQ(module.connectFromSpec(TcpSpec(server.port())), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), c.address) << "networking " << c.networking;
    linkSpec spec;
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.t.ip.ip_port, server.port());
  }
  EXPECT_EQ(aLinkManager_Count(), 0u);
}

// With ignore_sync set, the simulator never answers the address query. The 3.9–8 s window together
// with exactly four packets to 0xAD pins down the retry policy: four queries before aErrNotReady.
// The address stays at the constructed 2.
TEST(ModuleConnect, AddressNeverAnswered_NotReadyAfterFourTries) {
  qvsim::SimModule sim(SimConfig());
  qvsim::TcpServer server(sim, 0);
  qvsim::Faults deaf;
  deaf.ignore_sync = true;
  sim.set_faults(deaf);
  Module module(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(module.connectFromSpec(TcpSpec(server.port())), aErrNotReady);
  EXPECT_GT(SecondsSince(start), 3.9);
  EXPECT_LT(SecondsSince(start), 8.0);
  EXPECT_EQ(module.getModuleAddress(), 2);
  size_t queries = 0;
  for (const auto& e : sim.log()) queries += e.packet.address == 0xAD;
  EXPECT_EQ(queries, 4u);
}

class ModuleTest : public SimModuleTest {
 protected:
  void SetUp() override { Start(); }
};

// Every capability query goes out as command 0x49 followed by a subcommand: 0x01 for hasUEI with
// its four arguments, 0x04 for class quantity, 0x05 for subclass quantity, 0x06 for entity group
// and 0xFF for build. The expected list checks the exact bytes in call order.
TEST_F(ModuleTest, Capabilities_RequestsAndAnswers) {
  EXPECT_EQ(module->hasUEI(3, 9, 0, 0x40), aErrNone);
  EXPECT_EQ(module->hasUEI(3, 9, 0, 0x80), aErrMode) << "the module's answer byte";
  // This query reaches the simulator, as its entry in the expected list shows; the
  // aErrInvalidEntity comes from the answer, not from a local check.
  EXPECT_EQ(module->hasUEI(5, 1, 0, 0x40), aErrInvalidEntity);
  // count and group start at 9, so a call that succeeded without writing its output would fail the
  // checks below.
  uint8_t count = 9, group = 9;
  uint32_t build = 0;
  EXPECT_EQ(module->classQuantity(3, &count), aErrNone);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(module->subClassQuantity(3, 0, &count), aErrNone);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(module->entityGroup(3, 0, &group), aErrNone);
  EXPECT_EQ(group, 0);
  EXPECT_EQ(module->getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4321u);
  const std::vector<Bytes> expected = {
      {0x49, 0x01, 3, 9, 0, 0x40}, {0x49, 0x01, 3, 9, 0, 0x80}, {0x49, 0x01, 5, 1, 0, 0x40},
      {0x49, 0x04, 3},             {0x49, 0x05, 3, 0},          {0x49, 0x06, 3, 0},
      {0x49, 0xFF},
  };
  EXPECT_EQ(AwaitReceived(0x49, expected.size()), expected);
}

// Every flag value here is refused locally, as the empty log proves. The accepted 0x40 and 0x80
// each have one of the two top bits alone. These have both top bits, neither, or a low bit set.
TEST_F(ModuleTest, Capabilities_BadFlagsAndNullOutputsSendNothing) {
  for (uint8_t flags : {0xC0, 0x01, 0x3F, 0x41}) EXPECT_EQ(module->hasUEI(3, 9, 0, flags), aErrParam) << int(flags);
  EXPECT_EQ(module->classQuantity(3, nullptr), aErrParam);
  EXPECT_EQ(module->getBuild(nullptr), aErrParam);
  // The pause gives any stray packet time to reach the simulator before its log is checked for
  // emptiness.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Received(0x49).empty());
}

TEST_F(ModuleTest, Capabilities_LateAnswerToAnotherQueryNotTaken) {
  // An answer to an earlier class query is still queued when the build is
  // asked for; it must not be taken as the build answer.
  sim->send({kSimAddress, {0x49, 0x04, 0x03, 0x07}});
  // This lets the unsolicited class answer arrive and sit queued before getBuild is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint32_t build = 0;
  EXPECT_EQ(module->getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4321u);
  // A build answer with three data bytes instead of four is refused with aErrSize.
  sim->set_handler(0x49, Replies({{kSimAddress, {0x49, 0xFF, 0, 0, 1}}}));
  EXPECT_EQ(module->getBuild(&build), aErrSize);
  uint8_t count = 0;
  // The handler now answers every 0x49 with a build packet, so the only class answer available is
  // the one queued earlier, and it carries the count 7.
  EXPECT_EQ(module->classQuantity(3, &count), aErrNone) << "the class answer waited for its own query";
  EXPECT_EQ(count, 7);
  // A class answer with no count byte after the class yields aErrUnknown.
  sim->set_handler(0x49, Replies({{kSimAddress, {0x49, 0x04, 0x03}}}));
  EXPECT_EQ(module->classQuantity(3, &count), aErrUnknown);
}

TEST_F(ModuleTest, Debug_EchoMustComeBackWhole) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(module->debug(data, 5), aErrNone);
  // A null buffer with length 0 is accepted and echoes just the command byte.
  EXPECT_EQ(module->debug(nullptr, 0), aErrNone);
  // The handler inverts the last byte of any echo longer than the command byte, so the five-byte
  // echo differs from what was sent and debug reports aErrIO.
  sim->set_handler(0x17, [](const Packet& in, std::vector<Packet>& out) {
    Packet p = in;
    p.address = kSimAddress;
    if (p.data.size() > 1) p.data.back() ^= 0xFF;
    out.push_back(p);
    return true;
  });
  EXPECT_EQ(module->debug(data, 5), aErrIO);
  sim->set_handler(0x17, Replies({{kSimAddress, {0x17, 1, 2}}}));
  EXPECT_EQ(module->debug(data, 5), aErrIO) << "short echo";
  // All four debug calls reached the module; the first carried the five data bytes after command
  // 0x17.
  EXPECT_EQ(AwaitReceived(0x17, 4)[0], Bytes({0x17, 1, 2, 3, 4, 5}));
}

// A router (the simulated module at 6) with a module at 0x10 behind it on
// its I2C network: packets for 0x10 reach that module's system entity.
class RouterTest : public SimModuleTest {
 protected:
  // The foreign handler takes only packets addressed to kBehind whose first byte is the system
  // command 3. It feeds them to a SystemEntity seeded with serial (option 9), model (8) and
  // address (1), and sends each reply back as coming from kBehind. It returns false for everything
  // else.
  void SetUp() override {
    Start();
    auto behind = std::make_shared<qvsim::SystemEntity>(
        std::map<uint8_t, uint32_t>{{9, kBehindSerial}, {8, 0x22}, {1, kBehind}}, std::map<uint8_t, Bytes>{});
    sim->set_foreign_handler([behind](const Packet& in, std::vector<Packet>& out) {
      if (in.address != kBehind || in.data.empty() || in.data[0] != 3) return false;
      qvsim::SystemEntity::Action action;
      for (auto& r : behind->handle(in.data.data(), in.data.size(), 0, &action)) out.push_back({kBehind, r});
      return true;
    });
  }
  static constexpr uint8_t kBehind = 0x10;
  static constexpr uint32_t kBehindSerial = 0x1234ABCD;
};

// The loop runs with the router's link server enabled and then disabled. The Module behind it
// shares the router's link, so its specifier type follows that setting: NIMBEX when enabled, TCPIP
// when not.
TEST_F(RouterTest, ConnectThroughLinkModule_ReachesModuleBehindRouter) {
  for (uint8_t enabled : {1, 0}) {
    SCOPED_TRACE(int(enabled));
    module->disconnect();
    NimbexConfig config;
    config.enabled = enabled;
    ASSERT_EQ(module->setConfig(config), aErrNone);
    ASSERT_EQ(module->reconnect(), aErrNone);
    Module behind(kBehind);
    ASSERT_EQ(behind.connectThroughLinkModule(*module), aErrNone);
    // Connecting through a link module learns no address, unlike a direct connect with networking
    // on.
    EXPECT_EQ(behind.getModuleAddress(), kBehind) << "kept the address given at construction";
    linkSpec spec;
    ASSERT_EQ(behind.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, enabled ? uint32_t(NIMBEX) : uint32_t(TCPIP));
    EXPECT_EQ(behind.getLink()->getLinkHandle(), module->getLink()->getLinkHandle()) << "one shared link";
    // This serial read travels over the shared link addressed to 0x10, so only the foreign handler
    // can answer it.
    SystemClass system;
    system.init(&behind, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kBehindSerial);
    EXPECT_EQ(behind.connectThroughLinkModule(*module), aErrNone) << "already connected: nothing to do";
    // The router's own Module going away leaves the shared link to the other.
    module->disconnect();
    // The read still succeeds after the router's Module disconnects, because behind still holds
    // the shared link.
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, kBehindSerial);
    behind.disconnect();
  }
  // The router was disconnected in the loop's last pass, so there is no link to share.
  Module orphan(kBehind);
  EXPECT_EQ(orphan.connectThroughLinkModule(*module), aErrInitialization) << "router not connected";
}

// ---- USB: discovery through the emulated devices ---------------------------

TEST(ModuleUsb, DiscoverByModel_ConnectsDirectlyWithServerOff) {
  USBEMU_RUN_EMULATED();
  // Two simulated modules on the bus; the model asked for is the second's.
  auto first = SimConfig();
  first.serial = 0x11111111;
  first.model = 0x11;
  auto second = SimConfig();
  second.model = 0x12;
  qvsim::SimModule simFirst(first), simSecond(second);
  {
    usbemu::Testbed bed;
    for (auto* sim : {&simFirst, &simSecond}) {
      usbemu::ModuleSpec spec;
      char serial[9];
      // The USB serial string is the serial as eight uppercase hex digits, so 0x11111111 becomes
      // "11111111"; the ninth byte holds the terminator.
      std::snprintf(serial, sizeof serial, "%08X", sim->config().serial);
      spec.serial = serial;
      spec.product = sim->config().model;
      auto& m = bed.add(spec);
      // Bytes the host sends go into the simulator, and the simulator's pending output is what the
      // emulated device returns.
      m.setHandler([sim](const uint8_t* data, size_t n, usbemu::EmulatedModule&) { sim->receive(data, n); });
      m.setSource([sim](uint8_t* out, size_t max) { return sim->transmit(out, max); });
    }
    // Server off: a direct USB link. Fallback off: a failure here must not
    // go looking for link servers, which would send on the network.
    NimbexConfig direct;
    direct.enabled = 0;
    direct.fallback = 0;
    // One link at a time: the emulation does not serve string-descriptor
    // reads for one device while another has a transfer pending.
    SystemClass system;
    uint32_t serial = 0;
    {
      // Serial 0 with model 0x12 makes discovery choose the second module by its model.
      Module module(2, true, 0x12);
      ASSERT_EQ(module.setConfig(direct), aErrNone);
      ASSERT_EQ(module.discoverAndConnect(USB, 0), aErrNone);
      EXPECT_EQ(module.getModuleAddress(), kSimAddress);
      linkSpec spec;
      ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
      EXPECT_EQ(spec.serial_num, kSimSerial);
      system.init(&module, 0);
      EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
      EXPECT_EQ(serial, kSimSerial);
    }
    {
      Module other(2);
      ASSERT_EQ(other.setConfig(direct), aErrNone);
      ASSERT_EQ(other.connect(USB, 0x11111111), aErrNone);
      system.init(&other, 0);
      EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
      EXPECT_EQ(serial, 0x11111111u);
    }
    Module absent(2);
    ASSERT_EQ(absent.setConfig(direct), aErrNone);
    // No device has this serial. With fallback off, the search ends here with aErrNotFound instead
    // of asking link servers.
    EXPECT_EQ(absent.connect(USB, 0x22222222), aErrNotFound);
    EXPECT_EQ(aLinkManager_Count(), 0u);
    Quorvanta_libusb_exit();
  }
}

// ---- connects that discover the module (private network namespace only) ---

using Responder = qvtest::DiscoveryResponder;

// A simulated module served over TCP on one of the namespace's addresses
// (the simulator's own TCP front end listens on 127.0.0.1 only).
class SimOnAddress {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. On any
  // failure, port_ stays 0 and no thread starts, which the test checks.
  SimOnAddress(qvsim::SimModule& sim, const char* ip) : sim_(sim) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    socklen_t size = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 2) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is seen within one 5 ms poll. The join comes before the closes, so the thread never uses
  // a closed descriptor.
  ~SimOnAddress() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_ >= 0) close(client_);
    if (listen_ >= 0) close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  // Serves at most one client at a time: a new connection replaces the old one and resets the
  // simulator's session. Each pass feeds received bytes in, ticks the simulator and writes out its
  // pending output.
  void run() {
    uint8_t buffer[512];
    while (!stop_) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
      // Without a client, only the listening socket is polled. The 5 ms timeout keeps ticks and
      // stop checks regular when nothing arrives.
      poll(p, client_ >= 0 ? 2 : 1, 5);
      if (p[0].revents & POLLIN) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (client_ >= 0) close(client_);
          client_ = fd;
          sim_.reset_session();
        }
        // p[1] still describes the replaced descriptor, so the next pass polls again with the new
        // client.
        continue;
      }
      if (client_ >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(client_, buffer, sizeof buffer);
        // Zero means the peer closed and a negative value an error; either way the client is
        // dropped and the loop waits for a new one.
        if (n <= 0) {
          close(client_);
          client_ = -1;
          continue;
        }
        sim_.receive(buffer, size_t(n));
      }
      // The simulator is ticked on every pass, even with no input, so its timed behavior keeps
      // advancing.
      sim_.tick(qvsim::steady_ms());
      while (client_ >= 0 && sim_.has_output()) {
        const size_t n = sim_.transmit(buffer, sizeof buffer);
        if (n == 0 || write(client_, buffer, n) != ssize_t(n)) break;
      }
    }
  }

  qvsim::SimModule& sim_;
  // -1 until bound; the destructor closes it only when valid.
  int listen_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NetnsModuleDiscovery : public testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PRIVATE_NETWORK(); }
  void TearDown() override { EXPECT_EQ(aLinkManager_Count(), 0u); }
};

// The responder advertises the served address and port, so discovery by serial finds a module
// outside the loopback address.
TEST_F(NetnsModuleDiscovery, TcpipConnect_FindsModuleAndLearnsAddress) {
  qvsim::SimModule sim(SimConfig());
  SimOnAddress served(sim, QV_NETNS_FAR);
  ASSERT_NE(served.port(), 0);
  Responder r({"--module", std::string(QV_NETNS_FAR) + ",40F5849A," + std::to_string(served.port()) + ",6,18"});
  ASSERT_TRUE(r.ready());
  Module module(2);
  ASSERT_EQ(module.connect(TCPIP, kSimSerial), aErrNone);
  EXPECT_EQ(module.getModuleAddress(), kSimAddress);
  linkSpec spec;
  ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, uint32_t(TCPIP));
  EXPECT_EQ(spec.t.ip.ip_address, inet_addr(QV_NETNS_FAR));
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSimSerial);
  // A discover on a link that is already live fails with aErrConnection and leaves the existing
  // specifier in place.
  EXPECT_EQ(module.getLink()->discoverAndConnect(TCPIP, 0x0BADF00D), aErrConnection);
  ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.serial_num, kSimSerial) << "a live link's specifier was replaced";
  Module missing(2);
  EXPECT_EQ(missing.connect(TCPIP, 0x0BADF00D), aErrNotFound);
}

// With the default configuration, a USB search that finds nothing goes on to link servers and
// takes the one on port 50123. With fallback 0, the same search ends in aErrNotFound and the link
// has no specifier.
TEST_F(NetnsModuleDiscovery, UsbNotFound_FallsBackToLinkServerOnlyWhenAllowed) {
  // A link server for the module in loopback probe slot 2; no USB module.
  Responder r({"--server", "2,40F5849A,18,50123"});
  ASSERT_TRUE(r.ready());
  {
    Link link("fallback on");
    EXPECT_NE(link.discoverAndConnect(USB, kSimSerial), aErrNotFound);
    linkSpec spec;
    ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone) << "the link server was not looked for";
    EXPECT_EQ(spec.type, uint32_t(NIMBEX));
    EXPECT_EQ(spec.t.ip.ip_port, 50123u);
  }
  {
    Link link("fallback off");
    NimbexConfig config;
    config.fallback = 0;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    EXPECT_EQ(link.discoverAndConnect(USB, kSimSerial), aErrNotFound);
    linkSpec spec;
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
  }
}

// With serial 0, model 18 selects 0x22222222 and model 0 takes the first server, 0x11111111; the
// specifier is checked instead of the connect result. An unknown model, 77, gives aErrNotFound.
TEST_F(NetnsModuleDiscovery, SerialZero_TakesFirstServerOfTheModel) {
  Responder r({"--server", "0,11111111,5,50001", "--server", "3,22222222,18,50002"});
  ASSERT_TRUE(r.ready());
  struct Case {
    uint8_t model;
    uint32_t serial;
  } cases[] = {{18, 0x22222222}, {0, 0x11111111}};
  for (const auto& c : cases) {
    Link link("first of model");
    NimbexConfig config;
    config.fallback = 0;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    link.discoverAndConnect(NIMBEX, 0, c.model);
    linkSpec spec;
    ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone) << int(c.model);
    EXPECT_EQ(spec.serial_num, c.serial) << int(c.model);
  }
  Link none("no such model");
  EXPECT_EQ(none.discoverAndConnect(NIMBEX, 0, 77), aErrNotFound);
}

}  // namespace
