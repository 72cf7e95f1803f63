// discoveryresponder: a stand-in for modules and link servers that answers
// discovery with descriptions given on the command line.
//
//   discoveryresponder [--module IFACE,SERIAL,PORT,ADDRESS,MODEL[,SIZE[,REPEAT]]]...
//                      [--server SLOT,SERIAL,MODEL,PORT[,IP]]...
//                      [--beacon IFACE,SERIAL,MODEL,PORT[,IP]]...
//
// --module  a module on the interface with address IFACE: joins the TCP/IP
//           discovery group there and answers each request from IFACE with
//           SIZE bytes (default 16) of its answer, REPEAT times (default 1).
// --server  a link server on loopback probe slot SLOT, describing itself with
//           address IP (default 127.0.0.1) and TCP port PORT.
// --beacon  a link server whose beacon runs on IFACE and that, on hearing a
//           discovery tag, publishes its description every 100 ms for 2 s.
// Numbers are decimal, serial numbers hexadecimal. Prints "ready" once every
// socket is open; runs until SIGTERM or SIGINT. Multicast and beacons: run it
// only inside scripts/netns-run.
#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sim/modsim/Discovery.h"

namespace {

namespace discovery = qvsim::discovery;

// Beacon discovery of link servers: czmq beacons on this port; the
// discovering side publishes the tag (without a terminating zero), a link
// server that hears it publishes its description at the interval.
constexpr uint16_t kBeaconPort = 8585;
constexpr char kBeaconTag[] = "Quorvanta2-Discovery";
constexpr size_t kBeaconTagSize = sizeof kBeaconTag - 1;
constexpr int kBeaconIntervalMs = 100;
constexpr uint64_t kBeaconPublishMs = 2000;

using Description = std::array<uint8_t, discovery::kSpecSize>;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Module {
  uint32_t iface;
  uint32_t serial;
  uint16_t port;
  uint8_t address;
  uint8_t model;
  size_t size = discovery::kAnswerSize;
  int repeat = 1;
  int listen = -1;
  int reply = -1;
};

struct Server {
  int slot;
  Description description{};
  int rx = -1;
  int tx = -1;
};

struct Beacon {
  std::string iface;
  Description description{};
  zactor_t* actor = nullptr;
  uint64_t publishedAt = 0;
  bool publishing = false;
};

std::vector<std::string> sSplit(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(part);
  return parts;
}

uint32_t sAddress(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    std::fprintf(stderr, "discoveryresponder: not an IPv4 address: %s\n", text.c_str());
    std::exit(2);
  }
  return a.s_addr;
}

Description sDescription(uint32_t serial, uint32_t model, uint32_t port, uint32_t ip) {
  return qvsim::link_server_description(serial, static_cast<uint8_t>(model), ip, static_cast<uint16_t>(port));
}

bool sOpenModule(Module& m) {
  m.listen = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  m.reply = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (m.listen < 0 || m.reply < 0) return false;
  int on = 1, off = 0;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(discovery::kRequestPort);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = qvsim::ipv4(discovery::kGroup);
  join.imr_interface.s_addr = m.iface;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = m.iface;
  // Only requests that reach our own interface count, as on a real module.
  return setsockopt(m.listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         bind(m.listen, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
         setsockopt(m.listen, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0 &&
         setsockopt(m.listen, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0 &&
         bind(m.reply, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
}

void sAnswerModule(Module& m) {
  uint8_t request[64];
  sockaddr_in asker{};
  socklen_t size = sizeof asker;
  ssize_t n = recvfrom(m.listen, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&asker), &size);
  if (n < 0 || !qvsim::is_discovery_request(request, static_cast<size_t>(n))) return;
  const auto answer = qvsim::discovery_answer(m.address, m.port, m.serial, m.model);
  asker.sin_port = htons(discovery::kAnswerPort);
  for (int i = 0; i < m.repeat; ++i)
    sendto(m.reply, answer.data(), m.size, 0, reinterpret_cast<sockaddr*>(&asker), sizeof asker);
}

// The probe of link servers travels on the group over the loopback
// interface: slot i listens on the request port + i, answers to the answer
// port + i.
bool sOpenServer(Server& s) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  s.rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  s.tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s.rx < 0 || s.tx < 0) return false;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(discovery::kProbeRequestPort + s.slot));
  ip_mreq join{};
  join.imr_multiaddr.s_addr = qvsim::ipv4(discovery::kProbeGroup);
  join.imr_interface.s_addr = loopback;
  in_addr via{loopback};
  const uint8_t ttl = 1, loop = 1;
  return bind(s.rx, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
         setsockopt(s.rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0 &&
         setsockopt(s.tx, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0 &&
         setsockopt(s.tx, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
         setsockopt(s.tx, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

void sAnswerServer(Server& s) {
  uint8_t request[64];
  const ssize_t n = recv(s.rx, request, sizeof request, 0);
  if (n < 0 || !qvsim::is_probe_request(request, static_cast<size_t>(n))) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = qvsim::ipv4(discovery::kProbeGroup);
  to.sin_port = htons(static_cast<uint16_t>(discovery::kProbeAnswerPort + s.slot));
  sendto(s.tx, s.description.data(), s.description.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

bool sOpenBeacon(Beacon& b) {
  // The beacon binds to the interface czmq is set to when it starts.
  zsys_set_interface(b.iface.c_str());
  b.actor = zactor_new(zbeacon, nullptr);
  bool ok = false;
  if (b.actor != nullptr) {
    zsock_send(b.actor, "si", "CONFIGURE", static_cast<int>(kBeaconPort));
    char* host = zstr_recv(b.actor);
    ok = host != nullptr && host[0] != 0;
    zstr_free(&host);
    zsock_send(b.actor, "sb", "SUBSCRIBE", kBeaconTag, kBeaconTagSize);
    zsock_set_rcvtimeo(b.actor, 0);
  }
  return ok;
}

void sServeBeacon(Beacon& b) {
  while (char* sender = zstr_recv(b.actor)) {
    zframe_t* frame = zframe_recv(b.actor);
    const bool tagged = frame != nullptr && zframe_size(frame) >= kBeaconTagSize &&
                        std::memcmp(zframe_data(frame), kBeaconTag, kBeaconTagSize) == 0;
    if (tagged && !b.publishing) {
      zsock_send(b.actor, "sbi", "PUBLISH", b.description.data(), b.description.size(), kBeaconIntervalMs);
      b.publishing = true;
      b.publishedAt = NowMs();
    }
    zframe_destroy(&frame);
    zstr_free(&sender);
  }
  if (b.publishing && NowMs() - b.publishedAt > kBeaconPublishMs) {
    zstr_sendx(b.actor, "SILENCE", nullptr);
    b.publishing = false;
  }
}

[[noreturn]] void sUsage() {
  std::fprintf(stderr,
               "usage: discoveryresponder [--module IFACE,SERIAL,PORT,ADDRESS,MODEL[,SIZE[,REPEAT]]]...\n"
               "                          [--server SLOT,SERIAL,MODEL,PORT[,IP]]...\n"
               "                          [--beacon IFACE,SERIAL,MODEL,PORT[,IP]]...\n");
  std::exit(2);
}

uint32_t sNumber(const std::string& text, int base) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (text.empty() || *end != 0) sUsage();
  return static_cast<uint32_t>(v);
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// libzmq and czmq are not built for the race detector: their actors hand
// messages over through lock-free pipes it cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libzmq.so\n"
         "race:libczmq.so\n";
}
#endif

int main(int argc, char** argv) {
  // SIGTERM and SIGINT arrive as readable bytes in the poll loop, not through
  // handlers: no signal can then slip in between a check and the wait (and
  // czmq installs none of its own).
  zsys_handler_set(nullptr);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) return std::perror("discoveryresponder: signalfd"), 1;

  std::vector<Module> modules;
  std::vector<Server> servers;
  std::vector<Beacon> beacons;
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) sUsage();
    std::vector<std::string> f = sSplit(argv[++i]);
    if (option == "--module" && f.size() >= 5 && f.size() <= 7) {
      Module m;
      m.iface = sAddress(f[0]);
      m.serial = sNumber(f[1], 16);
      m.port = static_cast<uint16_t>(sNumber(f[2], 10));
      m.address = static_cast<uint8_t>(sNumber(f[3], 10));
      m.model = static_cast<uint8_t>(sNumber(f[4], 10));
      if (f.size() > 5) m.size = sNumber(f[5], 10);
      if (f.size() > 6) m.repeat = static_cast<int>(sNumber(f[6], 10));
      if (m.size > discovery::kAnswerSize) sUsage();
      modules.push_back(m);
    } else if (option == "--server" && (f.size() == 4 || f.size() == 5)) {
      Server s;
      s.slot = static_cast<int>(sNumber(f[0], 10));
      if (s.slot >= discovery::kProbeSlots) sUsage();
      s.description = sDescription(sNumber(f[1], 16), sNumber(f[2], 10), sNumber(f[3], 10),
                     f.size() == 5 ? sAddress(f[4]) : loopback);
      servers.push_back(s);
    } else if (option == "--beacon" && (f.size() == 4 || f.size() == 5)) {
      Beacon b;
      b.iface = f[0];
      b.description = sDescription(sNumber(f[1], 16), sNumber(f[2], 10), sNumber(f[3], 10),
                     sAddress(f.size() == 5 ? f[4] : f[0]));
      beacons.push_back(b);
    } else {
      sUsage();
    }
  }

  for (Module& m : modules)
    if (!sOpenModule(m)) return std::perror("discoveryresponder: module socket"), 1;
  for (Server& s : servers)
    if (!sOpenServer(s)) return std::fprintf(stderr, "discoveryresponder: slot %d taken\n", s.slot), 1;
  for (Beacon& b : beacons)
    if (!sOpenBeacon(b)) return std::fprintf(stderr, "discoveryresponder: no beacon on %s\n", b.iface.c_str()), 1;
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    std::vector<pollfd> fds{{stopFd, POLLIN, 0}};
    for (Module& m : modules) fds.push_back({m.listen, POLLIN, 0});
    for (Server& s : servers) fds.push_back({s.rx, POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), beacons.empty() ? 100 : 10);
    if (ready > 0 && (fds[0].revents & POLLIN)) break;
    size_t k = 1;
    for (Module& m : modules)
      if (ready > 0 && (fds[k++].revents & POLLIN)) sAnswerModule(m);
    for (Server& s : servers)
      if (ready > 0 && (fds[k++].revents & POLLIN)) sAnswerServer(s);
    for (Beacon& b : beacons) sServeBeacon(b);
  }

  for (Module& m : modules) {
    close(m.listen);
    close(m.reply);
  }
  for (Server& s : servers) {
    close(s.rx);
    close(s.tx);
  }
  for (Beacon& b : beacons) zactor_destroy(&b.actor);
  close(stopFd);
  return 0;
}
