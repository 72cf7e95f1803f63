// stream_example: what a program using the device library does to watch a
// value a module streams, and to move store slots and factory data.
//
//   stream_example CONNECTION watch [COMMAND OPTION INDEX]
//   stream_example CONNECTION slot-dump STORE SLOT FILE
//   stream_example CONNECTION slot-load STORE SLOT FILE
//   stream_example CONNECTION factory-dump KIND FILE
//   stream_example CONNECTION factory-load KIND FILE
//
// CONNECTION is --tcp ADDR:PORT (a module on TCP/IP), --server ADDR:PORT (a
// link server that shares the module) or --usb SERIAL (hexadecimal). watch
// subscribes to one value (default: the system entity's uptime, 3 22 0; 255
// means any) and prints each sample as "TIMESTAMP OPTION[.SUBINDEX] VALUE"
// until SIGINT or SIGTERM. Exit status 0 on success, 1 on failure, 2 for a
// bad command line.
#include <arpa/inet.h>
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "objects/Link.h"
#include "objects/Module.h"

using namespace Lumivard::Quorvanta;

namespace {

const char kUsage[] =
    "usage: stream_example (--tcp ADDR:PORT | --server ADDR:PORT | --usb SERIAL)\n"
    "         (watch [COMMAND OPTION INDEX] | slot-dump STORE SLOT FILE | slot-load STORE SLOT FILE\n"
    "          | factory-dump KIND FILE | factory-load KIND FILE)\n";

bool parseNumber(const char* text, unsigned long max, unsigned long* out, int base = 0) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, base);
  if (*text == '\0' || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool parseEndpoint(const char* text, linkSpec* spec) {
  const char* colon = std::strrchr(text, ':');
  unsigned long port = 0;
  in_addr address{};
  if (colon == nullptr || !parseNumber(colon + 1, 65535, &port)) return false;
  if (inet_pton(AF_INET, std::string(text, colon).c_str(), &address) != 1) return false;
  spec->t.ip.ip_address = address.s_addr;
  spec->t.ip.ip_port = uint32_t(port);
  return true;
}

// Runs on the Link's stream worker thread, one sample after another.
uint8_t printSample(const aPacket* packet, void*) {
  uint64_t timestamp = 0;
  uint32_t value = 0;
  uint8_t subindex = 0, type = 0;
  if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone) return 0;
  Link::getStreamPacketType(packet, &type);
  if (Link::isSubindexType(type))
    std::printf("%" PRIu64 " %u.%u %u\n", timestamp, packet->data[1] & 0x3Fu, unsigned(subindex), value);
  else
    std::printf("%" PRIu64 " %u %u\n", timestamp, packet->data[1] & 0x3Fu, value);
  std::fflush(stdout);
  return 0;
}

// SIGINT and SIGTERM, taken by sigwait. Every thread must block them, so
// they are blocked before the link's threads start.
sigset_t stopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return stop;
}

int watch(Link& link, uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  const sigset_t stop = stopSignals();
  aErr err = link.registerStreamCallback(module, command, option, index, true, printSample, nullptr);
  if (err != aErrNone) {
    std::fprintf(stderr, "stream_example: subscribing failed: %s\n", aError_GetErrorText(err));
    return 1;
  }
  int signal = 0;
  sigwait(&stop, &signal);
  // Once this returns no callback runs any more.
  link.registerStreamCallback(module, command, option, index, false, nullptr, nullptr);
  return 0;
}

bool readFile(const char* path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeFile(const char* path, const uint8_t* data, size_t length) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(length));
  return bool(out);
}

int report(aErr err, const char* what) {
  if (err == aErrNone) return 0;
  std::fprintf(stderr, "stream_example: %s failed: %s\n", what, aError_GetErrorText(err));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  NimbexConfig config;
  unsigned long serial = 0;
  const std::string how = argv[1];
  if (how == "--tcp" && parseEndpoint(argv[2], &spec)) {
    spec.type = TCPIP;
  } else if (how == "--server" && parseEndpoint(argv[2], &spec)) {
    spec.type = NIMBEX;
  } else if (how == "--usb" && parseNumber(argv[2], 0xFFFFFFFFul, &serial, 16)) {
    config.enabled = 0;  // open the module directly, no link server
    config.fallback = 0;
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }

  if (std::strcmp(argv[3], "watch") == 0) {
    const sigset_t stop = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // threads started from here inherit the mask
  }
  Module module(2, true, 0);  // the module's address is learnt when connecting
  module.setConfig(config);
  const aErr connected =
      spec.type != 0 ? module.connectFromSpec(spec) : module.discoverAndConnect(USB, uint32_t(serial));
  if (connected != aErrNone) return report(connected, "connecting");
  Link& link = *module.getLink();
  const uint8_t address = module.getModuleAddress();

  const std::string verb = argv[3];
  std::vector<unsigned long> n;
  for (int i = 4; i < argc; ++i) {
    unsigned long v = 0;
    if (!parseNumber(argv[i], 255, &v)) break;
    n.push_back(v);
  }
  if (verb == "watch" && (argc == 4 || (argc == 7 && n.size() == 3))) {
    return argc == 4 ? watch(link, address, 3, 22, 0)
                     : watch(link, address, uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2]));
  }
  if ((verb == "slot-dump" || verb == "slot-load") && argc == 7 && n.size() == 2) {
    const char* file = argv[6];
    if (verb == "slot-load") {
      std::vector<uint8_t> data;
      if (!readFile(file, &data)) return report(aErrIO, "reading the file");
      return report(link.loadStoreSlot(address, uint8_t(n[0]), uint8_t(n[1]), data.data(), data.size()), "loading");
    }
    uint16_t size = 0;
    if (aErr err = link.storeSlotSize(address, uint8_t(n[0]), uint8_t(n[1]), &size); err != aErrNone)
      return report(err, "reading the slot size");
    std::vector<uint8_t> buffer(size);
    size_t length = 0;
    const aErr err = link.unloadStoreSlot(address, uint8_t(n[0]), uint8_t(n[1]), buffer.data(), buffer.size(), &length);
    if (err != aErrNone) return report(err, "unloading");
    return writeFile(file, buffer.data(), length) ? 0 : report(aErrIO, "writing the file");
  }
  if ((verb == "factory-dump" || verb == "factory-load") && argc == 6 && n.size() == 1) {
    const char* file = argv[5];
    if (verb == "factory-load") {
      std::vector<uint8_t> data;
      if (!readFile(file, &data)) return report(aErrIO, "reading the file");
      return report(link.setFactoryData(address, uint8_t(n[0]), data.data(), data.size()), "writing factory data");
    }
    std::vector<uint8_t> buffer(65535);
    size_t length = 0;
    const aErr err = link.getFactoryData(address, uint8_t(n[0]), buffer.data(), buffer.size(), &length);
    if (err != aErrNone) return report(err, "reading factory data");
    return writeFile(file, buffer.data(), length) ? 0 : report(aErrIO, "writing the file");
  }
  std::fputs(kUsage, stderr);
  return 2;
}
