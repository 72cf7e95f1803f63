// share_module: one module, several programs.
//
//   share_module serve SERIAL [--interface A.B.C.D]
//       Opens the USB module SERIAL (eight hexadecimal digits) in server
//       mode: this process owns the module and a link server shares it with
//       other programs, on 127.0.0.1 only unless an interface is given.
//       Prints "serving SERIAL on ADDRESS:PORT" and serves until Ctrl-C (or
//       SIGTERM), then closes the module and prints "stopped".
//
//   share_module read [SERIAL] [--interface A.B.C.D] [--count N]
//       Finds served modules through discovery (the loopback probe, or
//       beacons on the given interface), connects to SERIAL (or the first
//       one found) as a client and reads its serial number, model and
//       firmware version N times (default 3), one line each.
//
// Exit status: 0 on success, 1 when the module cannot be opened or found or
// a read fails, 2 for a bad command line.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "objects/Module.h"
#include "objects/SystemClass.h"

using namespace Lumivard::Quorvanta;

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: share_module serve SERIAL [--interface A.B.C.D]\n"
               "       share_module read [SERIAL] [--interface A.B.C.D] [--count N]\n");
  return 2;
}

struct Options {
  uint32_t serial = 0;
  uint32_t networkInterface = 0;  // 0: this machine only
  int count = 3;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--interface" && i + 1 < argc) {
      in_addr address{};
      if (inet_pton(AF_INET, argv[++i], &address) != 1) return false;
      o.networkInterface = address.s_addr;
    } else if (a == "--count" && i + 1 < argc) {
      o.count = std::atoi(argv[++i]);
      if (o.count < 1) return false;
    } else if (a.size() == 8 && a.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      o.serial = uint32_t(std::strtoul(a.c_str(), nullptr, 16));
    } else {
      return false;
    }
  }
  return true;
}

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int serve(const Options& o) {
  if (o.serial == 0) return usage();
  // Installed before the library starts its threads: Ctrl-C and SIGTERM only
  // ask the loop below to end, so the module is closed properly.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Module module(2);
  NimbexConfig config;
  module.getConfig(&config);
  config.enabled = 1;   // server mode
  config.fallback = 0;  // this module is ours: never look for someone else's server
  config.localOnly = o.networkInterface == 0;
  if (o.networkInterface != 0) config.networkInterface = o.networkInterface;
  module.setConfig(config);
  if (module.connect(USB, o.serial) != aErrNone) {
    std::fprintf(stderr, "share_module: cannot open module %08X\n", o.serial);
    return 1;
  }
  module.getConfig(&config);
  std::printf("serving %08X on %s:%u\n", o.serial, dotted(config.networkInterface).c_str(), unsigned(config.port));
  std::fflush(stdout);
  while (!gStop) usleep(100 * 1000);
  module.disconnect();
  std::printf("stopped\n");
  return 0;
}

int readModule(const Options& o) {
  Module module(2);
  NimbexConfig config;
  module.getConfig(&config);
  config.enabled = 1;   // Nimbex client links allowed
  config.fallback = 0;  // a served module is never opened over USB
  if (o.networkInterface != 0) config.networkInterface = o.networkInterface;
  module.setConfig(config);
  // Several programs probing at once may miss each other's answers: a few
  // tries.
  aErr err = aErrNotFound;
  for (int attempt = 0; attempt < 5 && err != aErrNone; ++attempt) {
    if (attempt > 0) usleep(200 * 1000);
    err = module.discoverAndConnect(NIMBEX, o.serial);
  }
  if (err != aErrNone) {
    std::fprintf(stderr, "share_module: no served module found (error %d)\n", int(err));
    return 1;
  }
  SystemClass system;
  system.init(&module, 0);
  for (int i = 1; i <= o.count; ++i) {
    uint32_t serial = 0, version = 0;
    uint8_t model = 0;
    if (system.getSerialNumber(&serial) != aErrNone || system.getModel(&model) != aErrNone ||
        system.getVersion(&version) != aErrNone) {
      std::fprintf(stderr, "share_module: read %d failed\n", i);
      return 1;
    }
    std::printf("[%d] read %d/%d: serial %08X model %u version 0x%08X\n", int(getpid()), i, o.count, serial,
                unsigned(model), version);
    std::fflush(stdout);
  }
  module.disconnect();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Options o;
  if (!parse(argc, argv, o)) return usage();
  const std::string command = argv[1];
  if (command == "serve") return serve(o);
  if (command == "read") return readModule(o);
  return usage();
}
