// usbemu: runs a command while simulated modules are attached over emulated
// USB, so that the command (the real Updater, say) finds them with libusb.
//
//   usbemu [-a ADDRESS] [-m MODEL] [-b MS] -s SERIAL [-s SERIAL ...] -- COMMAND [ARG...]
//
// Each -s adds a module with the serial number SERIAL (hexadecimal), using
// the address (default 2), model code (default 4) and heartbeat period in
// milliseconds (default 0: none) given before it. The exit status is the
// command's. The program restarts itself under umockdev-wrapper when it is
// not already running under it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/modsim/SimModule.h"
#include "sim/usbemu/usbemu.h"

extern char** environ;

namespace {

int usage() {
  fprintf(stderr, "usage: usbemu [-a ADDRESS] [-m MODEL] [-b MS] -s SERIAL [-s SERIAL ...] -- COMMAND [ARG...]\n");
  return 2;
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

  std::vector<qvsim::ModuleConfig> configs;
  qvsim::ModuleConfig next;
  next.clock = qvsim::steady_ms;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    unsigned long v = 0;
    if (i + 1 >= argc) return usage();
    const char* opt = argv[i];
    const char* val = argv[++i];
    if (strcmp(opt, "-s") == 0 && number(val, 16, 0xFFFFFFFFul, &v) && v != 0) {
      next.serial = static_cast<uint32_t>(v);
      configs.push_back(next);
    } else if (strcmp(opt, "-a") == 0 && number(val, 0, 0xFE, &v) && v != 0 && v % 2 == 0) {
      next.address = static_cast<uint8_t>(v);
    } else if (strcmp(opt, "-m") == 0 && number(val, 0, 0xFF, &v)) {
      next.model = static_cast<uint8_t>(v);
    } else if (strcmp(opt, "-b") == 0 && number(val, 0, 3600000, &v)) {
      next.heartbeat_ms = static_cast<uint32_t>(v);
    } else {
      return usage();
    }
  }
  if (configs.empty() || i + 1 >= argc) return usage();
  char** command = argv + i + 1;

  std::vector<std::unique_ptr<qvsim::SimModule>> sims;
  usbemu::Testbed bed;
  for (const auto& c : configs) {
    sims.push_back(std::make_unique<qvsim::SimModule>(c));
    qvsim::SimModule* sim = sims.back().get();
    usbemu::ModuleSpec spec;
    char serial[16];
    snprintf(serial, sizeof serial, "%08X", c.serial);
    spec.serial = serial;
    spec.product = c.model;
    auto& m = bed.add(spec);
    m.setHandler([sim](const uint8_t* data, size_t n, usbemu::EmulatedModule&) { sim->receive(data, n); });
    m.setSource([sim](uint8_t* out, size_t max) { return sim->transmit(out, max); });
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
