// modsim: a simulated module of the device family, reachable over TCP on
// 127.0.0.1 (or the --bind address) and over a pseudo-terminal. Prints what
// it listens on, one line each ("listening tcp ADDR:PORT", "listening pty
// PATH", "node PATH", then "discovery ADDR" and "link-server slot N" when it
// answers those), and runs until SIGTERM or SIGINT. SIGUSR1 switches
// answering off and on, SIGUSR2 drops the current connection (a new
// pseudo-terminal for --pty), SIGHUP clears every fault switch given (the
// module then works soundly in whatever state the faults left it).
// The module takes firmware updates through its upgrade entity (command 0x5F);
// --flash-out records on exit what each module took (format in kUsage).
// It also streams values the host subscribes to (--stream-rate), keeps store
// slots (--store) and factory data.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/modsim/Discovery.h"
#include "sim/modsim/I2CRouter.h"
#include "sim/modsim/Options.h"
#include "sim/modsim/PtyServer.h"
#include "sim/modsim/StorageEntities.h"
#include "sim/modsim/StreamEntity.h"
#include "sim/modsim/TcpServer.h"
#include "sim/modsim/UpgradeEntity.h"

using namespace qvsim;

namespace {

struct Recorded {
  uint32_t serial;
  const char* front;
  UpgradeEntity* upgrade;
};

bool write_record(std::FILE* f, const char* what, uint32_t address, const Bytes& bytes) {
  return std::fprintf(f, "%s %08X %zu\n", what, unsigned(address), bytes.size()) > 0 &&
         (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size()) && std::fputc('\n', f) != EOF;
}

bool write_flash_out(const std::string& path, const std::vector<Recorded>& modules) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (const Recorded& m : modules) {
    uint32_t flash_at = 0;
    const Bytes flash = m.upgrade->written(&flash_at);
    ok = ok && std::fprintf(f, "module %08X %s\n", unsigned(m.serial), m.front) > 0 &&
         write_record(f, "loader", m.upgrade->loader_address(), m.upgrade->loader()) &&
         write_record(f, "flash", flash_at, flash);
  }
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  ProgramOptions opt;
  std::string error;
  if (!parse_options(argc, argv, &opt, &error)) {
    std::fprintf(stderr, "modsim: %s\n%s", error.c_str(), kUsage);
    return 2;
  }

  // Signals are taken by sigwait below; the front ends' threads inherit the
  // blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Each transport is its own session with the module, so each gets its own
  // core built from the same settings.
  std::vector<std::unique_ptr<SimModule>> modules;
  std::vector<std::unique_ptr<I2CRouter>> routers;
  for (ModuleConfig& c : opt.behind) c.clock = steady_ms;
  std::vector<std::unique_ptr<UpgradeEntity>> upgrades;
  std::vector<Recorded> recorded;
  std::vector<std::unique_ptr<StreamEntity>> streams;
  std::vector<std::unique_ptr<StoreEntity>> stores;
  std::vector<std::unique_ptr<FactoryEntity>> factories;
  auto make_module = [&](const char* front) -> SimModule& {
    modules.push_back(std::make_unique<SimModule>(opt.module));
    SimModule& m = *modules.back();
    m.set_faults(opt.faults);
    streams.push_back(std::make_unique<StreamEntity>(m, opt.stream_rate));
    streams.back()->set_faults(opt.stream_faults);
    stores.push_back(std::make_unique<StoreEntity>(m, opt.stores));
    stores.back()->set_faults(opt.store_faults);
    factories.push_back(
        std::make_unique<FactoryEntity>(m, FactoryEntity::default_data(opt.module.serial, opt.module.model)));
    factories.back()->set_faults(opt.factory_faults);
    upgrades.push_back(std::make_unique<UpgradeEntity>(m, opt.upgrade));
    upgrades.back()->set_faults(opt.upgrade_faults);
    recorded.push_back({opt.module.serial, front, upgrades.back().get()});
    if (!opt.log_file.empty() && !m.set_log_file(opt.log_file))
      throw std::runtime_error("cannot open log file " + opt.log_file);
    if (!opt.behind.empty()) {
      routers.push_back(std::make_unique<I2CRouter>(m, opt.behind));
      // Modules behind the router take updates too. Their restart is not seen
      // on the router's link, which stays up, so they come back at once.
      UpgradeConfig behind_upgrade = opt.upgrade;
      behind_upgrade.restart_ms = 0;
      for (const ModuleConfig& c : opt.behind) {
        if (SimModule* behind = routers.back()->module_at(c.address)) {
          upgrades.push_back(std::make_unique<UpgradeEntity>(*behind, behind_upgrade));
          recorded.push_back({c.serial, "behind", upgrades.back().get()});
        }
      }
    }
    return m;
  };

  std::unique_ptr<TcpServer> tcp;
  std::unique_ptr<PtyServer> pty;
  std::unique_ptr<DiscoveryResponder> discovery;
  std::unique_ptr<LinkServerResponder> link_server;
  try {
    // Refused before anything is opened.
    if (opt.bind != htonl(INADDR_LOOPBACK) || opt.discoverable) require_private_network(opt.bind);
    if (opt.link_server) require_private_network(htonl(INADDR_LOOPBACK));
    if (opt.tcp_port >= 0) {
      tcp = std::make_unique<TcpServer>(make_module("tcp"), uint16_t(opt.tcp_port), opt.bind, opt.tcp_ending);
      std::printf("listening tcp %s:%u\n", ipv4_text(opt.bind).c_str(), unsigned(tcp->port()));
      std::fflush(stdout);
    }
    if (opt.pty) {
      pty = std::make_unique<PtyServer>(make_module("pty"), opt.node_dir, [](const std::string& path) {
        std::printf("listening pty %s\n", path.c_str());
        std::fflush(stdout);
      });
      if (!pty->node_path().empty()) {
        std::printf("node %s\n", pty->node_path().c_str());
        std::fflush(stdout);
      }
    }
    if (opt.discoverable) {
      discovery = std::make_unique<DiscoveryResponder>(opt.module, tcp->port(), opt.bind);
      std::printf("discovery %s\n", ipv4_text(opt.bind).c_str());
      std::fflush(stdout);
    }
    if (opt.link_server) {
      link_server = std::make_unique<LinkServerResponder>(opt.module, tcp->port(), opt.slot);
      std::printf("link-server slot %d\n", link_server->slot());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "modsim: %s\n", e.what());
    return 1;
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGHUP) {
      for (auto& m : modules) m->set_faults(Faults{});
      for (auto& u : upgrades) u->set_faults(UpgradeFaults{});
      for (auto& x : streams) x->set_faults(StreamFaults{});
      for (auto& x : stores) x->set_faults(StoreFaults{});
      for (auto& x : factories) x->set_faults(FactoryFaults{});
      continue;
    }
    for (auto& m : modules) {
      if (sig == SIGUSR1) {
        Faults f = m->faults();
        f.mute = !f.mute;
        m->set_faults(f);
      } else if (sig == SIGUSR2) {
        m->request_close();
      }
    }
  }
  streams.clear();  // no more samples while the front ends go
  link_server.reset();
  discovery.reset();
  pty.reset();
  tcp.reset();
  if (!opt.flash_out.empty() && !write_flash_out(opt.flash_out, recorded)) {
    std::fprintf(stderr, "modsim: cannot write %s\n", opt.flash_out.c_str());
    return 1;
  }
  return 0;
}
