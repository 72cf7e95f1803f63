// Test support for the object layer: a simulated module on 127.0.0.1 and a
// Module connected to it, plus views of what the module received; with the
// upgrade entity for the tests of the upgrade protocol and its flows.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "link/aLinkManagerInternal.h"
#include "objects/Module.h"
#include "sim/modsim/SimModule.h"
#include "sim/modsim/TcpServer.h"
#include "sim/modsim/UpgradeEntity.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;
using namespace Lumivard::Quorvanta;

constexpr uint8_t kSimAddress = 6;
constexpr uint32_t kSimSerial = 0x40F5849A;

inline qvsim::ModuleConfig SimConfig() {
  qvsim::ModuleConfig c;
  c.address = kSimAddress;
  c.serial = kSimSerial;
  c.model = 0x12;
  c.build = 4321;
  c.clock = qvsim::steady_ms;
  return c;
}

inline linkSpec TcpSpec(uint16_t port) {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = TCPIP;
  spec.serial_num = kSimSerial;
  spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  spec.t.ip.ip_port = port;
  return spec;
}

// Replies the handler gives to every request of one command.
inline qvsim::SimModule::Handler Replies(std::vector<qvsim::Packet> replies) {
  return [replies](const qvsim::Packet&, std::vector<qvsim::Packet>& out) {
    out.insert(out.end(), replies.begin(), replies.end());
    return true;
  };
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A simulated module served over TCP and a Module connected to it.
class SimModuleTest : public testing::Test {
 protected:
  void Start(qvsim::ModuleConfig config = SimConfig(), bool networking = true) {
    sim = std::make_unique<qvsim::SimModule>(config);
    server = std::make_unique<qvsim::TcpServer>(*sim, 0, htonl(INADDR_LOOPBACK), ending);
    module = std::make_unique<Module>(uint8_t(2), networking, uint8_t(0));
    ASSERT_EQ(module->connectFromSpec(TcpSpec(server->port())), aErrNone);
    sim->clear_log();
  }
  void TearDown() override {
    module.reset();
    server.reset();
    sim.reset();
    EXPECT_EQ(aLinkManager_Count(), 0u) << "a link outlived its Module";
  }
  // Data bytes of every packet the module received with this command byte.
  std::vector<Bytes> Received(uint8_t command) {
    std::vector<Bytes> out;
    for (const auto& e : sim->log())
      if (!e.packet.data.empty() && e.packet.data[0] == command) out.push_back(e.packet.data);
    return out;
  }
  // Waits until the module logged n packets of this command.
  std::vector<Bytes> AwaitReceived(uint8_t command, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (Received(command).size() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Received(command);
  }

  // How the simulator ends the connection when the module restarts.
  qvsim::TcpServer::Ending ending = qvsim::TcpServer::Ending::Close;
  std::unique_ptr<qvsim::SimModule> sim;
  std::unique_ptr<qvsim::TcpServer> server;
  std::unique_ptr<Module> module;
};

// The same with the module's upgrade entity, which restarts the module 100 ms
// after a loader starts. The Module goes before the entity it talks to.
class SimUpgradeTest : public SimModuleTest {
 protected:
  void Start(qvsim::UpgradeConfig config = {}) {
    config.restart_ms = 100;
    SimModuleTest::Start();
    upgrade = std::make_unique<qvsim::UpgradeEntity>(*sim, config);
  }
  void TearDown() override {
    module.reset();
    server.reset();
    upgrade.reset();
    SimModuleTest::TearDown();
  }

  std::unique_ptr<qvsim::UpgradeEntity> upgrade;
};

}  // namespace qvtest
