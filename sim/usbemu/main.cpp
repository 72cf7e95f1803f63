// usbemu: runs a command while simulated modules are attached over emulated
// USB, so that the command (the real Updater, say) finds them with libusb.
//
//   usbemu [-a ADDRESS] [-m MODEL] [-b MS] [-v X.Y.Z] [-n BUILD] [-r MS]
//          [--identifier W0,W1,...] [--after-jump EVENTS]
//          -s SERIAL [-s SERIAL ...] -- COMMAND [ARG...]
//
// Each -s adds a module with the serial number SERIAL (hexadecimal), using
// the settings given before it: address (default 2), model code (default 4),
// heartbeat period in milliseconds (default 0: none), firmware version and
// build (default 0.0.0 and 0), and restart time in milliseconds (default
// 300). The exit status is the command's. The program restarts itself under
// umockdev-wrapper when it is not already running under it.
//
// Modules take firmware updates (sim/modsim/UpgradeEntity.h). When one
// restarts (load starts its loader, reboot its new firmware) it drops off the
// bus for the restart time, as a real module does, and then comes back under
// the serial number its firmware reports; both are told on standard error
// ("usbemu: module SERIAL left the bus", "usbemu: module SERIAL is back").
// They also stream subscribed values (ten samples a second), keep store 0
// with slots of 64, 256 and 1024 bytes and hold factory data, as modsim's
// modules do by default (sim/modsim/StreamEntity.h, StorageEntities.h).
//
// The i.MX recovery loader: with --after-jump the module is what a boot ROM
// simulator (imxsdp_sim, the hidapi double) starts. It is plugged in when the
// ROM's event file shows a "jump" line ("usbemu: module SERIAL is on the
// bus"), reports the chip identifier given by --identifier on system option
// 39, takes firmware blocks without a load and reboots into them. Firmware
// for one module carries its serial number in a "QVSN" tag (see
// sim/modsim/UpgradeEntity.h), so after the reboot the module comes back
// under that number, as a recovered module does.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/modsim/SimModule.h"
#include "sim/modsim/StorageEntities.h"
#include "sim/modsim/StreamEntity.h"
#include "sim/modsim/UpgradeEntity.h"
#include "sim/modsim/Wire.h"
#include "sim/usbemu/usbemu.h"

extern char** environ;

namespace {

int usage() {
  fprintf(stderr,
          "usage: usbemu [-a ADDRESS] [-m MODEL] [-b MS] [-v X.Y.Z] [-n BUILD] [-r MS]\n"
          "              [--identifier W0,W1,...] [--after-jump EVENTS]\n"
          "              -s SERIAL [-s SERIAL ...] -- COMMAND [ARG...]\n"
          "  -a ADDRESS  module address (even, default 2)\n"
          "  -m MODEL    model code (default 4)\n"
          "  -b MS       heartbeat period while the route is held (default 0: none)\n"
          "  -v X.Y.Z    firmware version (default 0.0.0)\n"
          "  -n BUILD    firmware build number (default 0)\n"
          "  -r MS       time off the bus when the module restarts (default 300)\n"
          "  --identifier W0,W1,...  chip identifier words (hexadecimal) the module\n"
          "              reports on system option 39, in the order the Updater prints a\n"
          "              fingerprint (subindex 0 answers the last word)\n"
          "  --after-jump EVENTS  the module is the recovery loader a boot ROM starts:\n"
          "              it appears on the bus once a line \"jump ...\" is in the file\n"
          "              EVENTS (imxsdp_sim's output, the hidapi double's events), and\n"
          "              takes firmware at once, without a loader of its own\n"
          "  -s SERIAL   adds a module with this serial number (hexadecimal) and the\n"
          "              settings given before it\n");
  return 2;
}

std::string serialText(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

bool version(const char* text, uint32_t* out) {
  unsigned major = 0, minor = 0, patch = 0;
  char tail = 0;
  if (sscanf(text, "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 || major > 255 || minor > 255 || patch > 255)
    return false;
  *out = qvsim::wire::pack_version(uint8_t(major), uint8_t(minor), uint8_t(patch));
  return true;
}

// Whether a boot ROM's event file holds a "jump" line yet.
bool jumped(const std::string& events) {
  FILE* f = fopen(events.c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) found = strncmp(line, "jump ", 5) == 0;
  fclose(f);
  return found;
}

// One simulated module on the emulated bus. Its watcher plugs it in (at once,
// or when the boot ROM jumps to it) and plays its restarts on the bus: the
// reply that announced the restart still reaches the host, then the device is
// gone until the module hears again.
struct Attached {
  std::unique_ptr<qvsim::SimModule> sim;
  std::unique_ptr<qvsim::UpgradeEntity> upgrade;
  // The services a modsim module offers too, with its defaults: ten samples a
  // second while subscribed, store 0 with slots of 64, 256 and 1024 bytes,
  // factory data of three kinds.
  std::unique_ptr<qvsim::StreamEntity> streams;
  std::unique_ptr<qvsim::StoreEntity> store;
  std::unique_ptr<qvsim::FactoryEntity> factory;
  std::string afterJump;  // the boot ROM's event file; empty: plugged in from the start
  usbemu::EmulatedModule* usb = nullptr;
  std::thread watcher;
  std::atomic<bool> stop{false};

  // Testbed::add is not thread-safe; `lock` serialises the watchers' calls.
  void plug(usbemu::Testbed& bed, std::mutex& lock) {
    usbemu::ModuleSpec spec;
    spec.serial = serialText(sim->system_value(qvsim::wire::kSysSerialNumber));
    spec.product = uint16_t(sim->system_value(qvsim::wire::kSysModel));
    {
      std::lock_guard<std::mutex> hold(lock);
      usb = &bed.add(spec);
    }
    qvsim::SimModule* s = sim.get();
    usb->setHandler([s](const uint8_t* data, size_t n, usbemu::EmulatedModule&) { s->receive(data, n); });
    usb->setSource([s](uint8_t* out, size_t max) { return s->transmit(out, max); });
  }

  void unplug() {
    if (usb == nullptr) return;
    usb->setHandler({});
    usb->setSource({});
  }

  void watch(usbemu::Testbed& bed, std::mutex& lock) {
    using namespace std::chrono_literals;
    while (!stop && usb == nullptr) {
      if (jumped(afterJump)) {
        plug(bed, lock);
        fprintf(stderr, "usbemu: module %s is on the bus\n", usb->serial().c_str());
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    while (!stop) {
      std::this_thread::sleep_for(5ms);
      if (!sim->close_requested()) continue;
      // Bounded: a host that stopped reading must not keep the module on the bus.
      for (int i = 0; i < 200 && sim->output_queued() && !stop; ++i) std::this_thread::sleep_for(5ms);
      usb->setGone(true);
      fprintf(stderr, "usbemu: module %s left the bus\n", usb->serial().c_str());
      sim->reset_session();
      while (!stop && sim->offline_until() > qvsim::steady_ms()) std::this_thread::sleep_for(5ms);
      // New firmware may carry another serial number.
      usb->setSerial(serialText(sim->system_value(qvsim::wire::kSysSerialNumber)));
      usb->setGone(false);
      fprintf(stderr, "usbemu: module %s is back\n", usb->serial().c_str());
    }
  }
};

bool words(const char* text, std::vector<uint32_t>* out) {
  std::vector<uint32_t> w;
  const std::string all = text;
  size_t start = 0;
  for (;;) {
    const size_t comma = all.find(',', start);
    const std::string part = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(part.c_str(), &end, 16);
    if (part.empty() || errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    w.push_back(uint32_t(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = std::move(w);
  return true;
}

bool number(const char* text, int base, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!usbemu::Active()) {
    const std::string wrapper = usbemu::WrapperPath();
    if (wrapper.empty()) {
      fprintf(stderr, "usbemu: umockdev-wrapper is not installed\n");
      return 1;
    }
    std::vector<char*> args = {const_cast<char*>(wrapper.c_str()), const_cast<char*>("/proc/self/exe")};
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    args[1] = self;
    for (int i = 1; i <= argc; ++i) args.push_back(argv[i]);
    // A sanitizer build finds the preloaded emulation ahead of its runtime;
    // that order is fine here.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + (asan != nullptr && *asan ? ":" : "") +
                                "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    execv(wrapper.c_str(), args.data());
    perror("usbemu: umockdev-wrapper");
    return 1;
  }

  struct Config {
    qvsim::ModuleConfig module;
    qvsim::UpgradeConfig upgrade;
    std::string afterJump;
  };
  std::vector<Config> configs;
  Config next;
  next.module.clock = qvsim::steady_ms;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    unsigned long v = 0;
    if (i + 1 >= argc) return usage();
    const char* opt = argv[i];
    const char* val = argv[++i];
    if (strcmp(opt, "-s") == 0 && number(val, 16, 0xFFFFFFFFul, &v) && v != 0) {
      next.module.serial = static_cast<uint32_t>(v);
      configs.push_back(next);
    } else if (strcmp(opt, "-a") == 0 && number(val, 0, 0xFE, &v) && v != 0 && v % 2 == 0) {
      next.module.address = static_cast<uint8_t>(v);
    } else if (strcmp(opt, "-m") == 0 && number(val, 0, 0xFF, &v)) {
      next.module.model = static_cast<uint8_t>(v);
    } else if (strcmp(opt, "-b") == 0 && number(val, 0, 3600000, &v)) {
      next.module.heartbeat_ms = static_cast<uint32_t>(v);
    } else if (strcmp(opt, "-v") == 0 && version(val, &next.module.version)) {
    } else if (strcmp(opt, "-n") == 0 && number(val, 10, 0xFFFFFFFFul, &v)) {
      next.module.build = static_cast<uint32_t>(v);
    } else if (strcmp(opt, "-r") == 0 && number(val, 10, 600000, &v)) {
      next.upgrade.restart_ms = static_cast<uint32_t>(v);
    } else if (strcmp(opt, "--after-jump") == 0 && *val != '\0') {
      next.afterJump = val;
      next.upgrade.recovery_loader = true;
    } else if (strcmp(opt, "--identifier") == 0 && words(val, &next.module.identifier)) {
      // Given as the Updater prints a fingerprint; subindex 0 answers the last word.
      std::reverse(next.module.identifier.begin(), next.module.identifier.end());
    } else {
      return usage();
    }
  }
  if (configs.empty() || i + 1 >= argc) return usage();
  char** command = argv + i + 1;

  // The testbed outlives the modules' watchers and handlers (declared first,
  // destroyed last).
  usbemu::Testbed bed;
  std::mutex bedLock;
  std::vector<std::unique_ptr<Attached>> modules;
  for (const auto& c : configs) {
    auto a = std::make_unique<Attached>();
    a->sim = std::make_unique<qvsim::SimModule>(c.module);
    a->upgrade = std::make_unique<qvsim::UpgradeEntity>(*a->sim, c.upgrade);
    a->streams = std::make_unique<qvsim::StreamEntity>(*a->sim, 10);
    a->store = std::make_unique<qvsim::StoreEntity>(*a->sim, qvsim::StoreEntity::Layout{{0, {64, 256, 1024}}});
    a->factory = std::make_unique<qvsim::FactoryEntity>(
        *a->sim, qvsim::FactoryEntity::default_data(c.module.serial, c.module.model));
    a->afterJump = c.afterJump;
    if (a->afterJump.empty()) a->plug(bed, bedLock);
    a->watcher = std::thread([m = a.get(), &bed, &bedLock] { m->watch(bed, bedLock); });
    modules.push_back(std::move(a));
  }

  // The command inherits the emulation: the preload and the testbed's
  // directory are both in the environment.
  pid_t pid = 0;
  if (posix_spawnp(&pid, command[0], nullptr, nullptr, command, environ) != 0) {
    fprintf(stderr, "usbemu: cannot run %s\n", command[0]);
    return 127;
  }
  // Interrupts reach the command through the terminal; wait for it to end.
  signal(SIGINT, SIG_IGN);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (auto& m : modules) {
    m->stop = true;
    m->watcher.join();
    m->unplug();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
