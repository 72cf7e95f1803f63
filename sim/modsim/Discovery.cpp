/*
 * Builds the byte layouts of the discovery answer and the link-server description, recognises
 * their requests, decides the private-network guard and runs the two responders. Each responder's
 * constructor passes the guard first, then opens, binds and joins its sockets, and starts a
 * DatagramLoop only at the end, whose thread calls on_datagram for each datagram. Destructors
 * reset the loop before closing the descriptors, so the thread is joined before its socket goes
 * away. DatagramLoop polls a waker beside the socket so that destruction can interrupt a poll that
 * otherwise waits forever.
 */
#include "sim/modsim/Discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qvsim {
namespace {

using namespace discovery;

// Little-endian whatever the host order, e.g. 0x40F5849A is written as 9A 84 F5 40.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool in_test_range(uint32_t a) { return (ntohl(a) & 0xFFFFFF00u) == 0xC0000200u; }  // 192.0.2.0/24
// The top byte alone decides, so any 127.x.y.z counts, not only 127.0.0.1.
bool on_loopback_net(uint32_t a) { return (ntohl(a) >> 24) == 127; }

// The address is stored as given (already network order); only the port is converted.
sockaddr_in endpoint(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

// Closes the descriptors given and throws for the call that failed.
[[noreturn]] void fail(const std::string& what, std::initializer_list<int*> fds) {
  // close may overwrite errno, so it is saved and restored so that the thrown error names the
  // failure of the call that failed.
  const int e = errno;
  // Descriptors still at -1 (never opened) are skipped; closed ones are reset to -1 so they are
  // not closed again.
  for (int* fd : fds)
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  errno = e;
  throw_errno(what);
}

// SOCK_CLOEXEC keeps these descriptors out of any program this process executes.
int udp_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

bool join(int fd, uint32_t group, uint32_t interface) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = interface;
  // Only datagrams for groups this socket joined, on the interface it joined
  // them on: another simulated module's membership must not leak in.
  int zero = 0;
  // With IP_MULTICAST_ALL left at its Linux default, a socket bound to the group port would also
  // receive groups joined by other sockets on the machine; the && means membership is only added
  // once that is switched off.
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) == 0 &&
         setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

bool bind_to(int fd, uint32_t address, uint16_t port) {
  sockaddr_in a = endpoint(address, port);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

// memcpy keeps the bytes in the order given, e.g. {232,2,2,2} lands as 232 first, which is network
// order on any host.
uint32_t ipv4(const uint8_t (&d)[4]) {
  uint32_t a;
  std::memcpy(&a, d, 4);  // already in network order
  return a;
}

std::string ipv4_text(uint32_t address) {
  // Zeroed, so a failed inet_ntop yields an empty string.
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{address};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::array<uint8_t, kAnswerSize> discovery_answer(uint8_t address, uint16_t tcp_port, uint32_t serial,
                                                  uint8_t model) {
  std::array<uint8_t, kAnswerSize> a{};
  a[1] = address;
  // Port 5000 (0x1388) gives a[2] = 0x88 and a[3] = 0x13; bytes 0, 8 to 11 and 13 to 15 stay zero.
  a[2] = uint8_t(tcp_port);
  a[3] = uint8_t(tcp_port >> 8);
  put_le32(&a[4], serial);
  a[12] = model;
  return a;
}

bool is_discovery_request(const uint8_t* data, size_t size) {
  // A null pointer or any length but 16 is rejected before byte 0 is read.
  return data && size == kRequestSize && data[0] == kRequestMarker;
}

std::array<uint8_t, kSpecSize> link_server_description(uint32_t serial, uint8_t model, uint32_t address,
                                                       uint16_t port) {
  std::array<uint8_t, kSpecSize> s{};
  put_le32(&s[0], kLinkTypeNimbex);
  put_le32(&s[4], serial);
  put_le32(&s[20], model);
  // The address is copied raw and stays in network order, unlike the little-endian fields around
  // it.
  std::memcpy(&s[24], &address, 4);
  put_le32(&s[28], port);
  return s;
}

bool is_probe_request(const uint8_t* data, size_t size) {
  if (!data || size != kProbeRequestSize) return false;
  // Wire bytes BA DC CD AB assemble to 0xABCDDCBA; the reversed order AB CD DC BA does not match.
  const uint32_t v = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  return v == kProbeRequest;
}

bool private_network_permits(bool in_netns, uint32_t interface, const std::vector<uint32_t>& local,
                             std::string* why) {
  // Inside the namespace no further checks apply.
  if (in_netns) return true;
  bool own = false, isolated = true;
  for (uint32_t a : local) {
    own = own || a == interface;
    isolated = isolated && (on_loopback_net(a) || in_test_range(a));
  }
  if (in_test_range(interface) && own && isolated) return true;
  if (why)
    *why = "refusing to use " + ipv4_text(interface) +
           " outside a private network namespace (run under scripts/netns-run)";
  return false;
}

void require_private_network(uint32_t interface) {
  // Only the exact value "1" sets the flag.
  const char* flag = std::getenv("QV_IN_NETNS");
  std::vector<uint32_t> local;
  ifaddrs* list = nullptr;
  // If getifaddrs fails, local stays empty, which refuses unless the flag is set.
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next)
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
        local.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
  }
  std::string why;
  if (!private_network_permits(flag && std::strcmp(flag, "1") == 0, interface, local, &why))
    throw std::runtime_error(why);
}

DatagramLoop::DatagramLoop(int fd, Handler handler) : fd_(fd), handler_(std::move(handler)) {
  // Started in the body, so fd_, handler_, waker_ and stop_ are all initialised before the thread
  // can read them.
  thread_ = std::thread([this] { run(); });
}

DatagramLoop::~DatagramLoop() {
  // stop_ is set before the wake, so the thread sees it once poll returns.
  stop_ = true;
  waker_.wake();
  thread_.join();
}

void DatagramLoop::run() {
  while (!stop_) {
    pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // A signal restarts the wait; any other poll error ends the thread with no report.
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) waker_.drain();
    // Checked after draining, so a stop takes precedence over a pending datagram.
    if (stop_) return;
    if (!(fds[1].revents & POLLIN)) continue;
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT keeps a readiness that has gone stale from blocking the thread past a stop;
    // datagrams over 512 bytes are truncated.
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) handler_(buf, size_t(n), from);
  }
}

DiscoveryResponder::DiscoveryResponder(const ModuleConfig& module, uint16_t tcp_port, uint32_t interface)
    : answer_(discovery_answer(module.address, tcp_port, module.serial, module.model)) {
  // The guard runs before any socket exists, so a refusal leaves nothing to close.
  require_private_network(interface);
  listen_fd_ = udp_socket();
  if (listen_fd_ < 0) fail("discovery socket", {&listen_fd_});
  // Every module on the machine listens on the same request port.
  int one = 1;
  // Without SO_REUSEADDR the second responder on the machine would fail to bind kRequestPort.
  if (setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    fail("discovery socket reuse", {&listen_fd_});
  // Bound to the group, so datagrams sent to the port directly are not taken
  // for requests.
  if (!bind_to(listen_fd_, ipv4(kGroup), kRequestPort)) fail("bind discovery request port", {&listen_fd_});
  // Joining on interface limits what is heard to requests arriving on that interface.
  if (!join(listen_fd_, ipv4(kGroup), interface)) fail("join discovery group on " + ipv4_text(interface), {&listen_fd_});
  answer_fd_ = udp_socket();
  // Bound to the interface address with port 0, so answers carry that address as their source and
  // any free port.
  if (answer_fd_ < 0 || !bind_to(answer_fd_, interface, 0))
    fail("discovery answer socket on " + ipv4_text(interface), {&listen_fd_, &answer_fd_});
  // The loop starts last, after every member on_datagram reads is set.
  loop_ = std::make_unique<DatagramLoop>(
      listen_fd_, [this](const uint8_t* d, size_t n, const sockaddr_in& from) { on_datagram(d, n, from); });
}

DiscoveryResponder::~DiscoveryResponder() {
  // Joins the thread before the descriptors it uses are closed.
  loop_.reset();
  close(listen_fd_);
  close(answer_fd_);
}

void DiscoveryResponder::on_datagram(const uint8_t* data, size_t size, const sockaddr_in& from) {
  if (!is_discovery_request(data, size)) return;
  ++requests_;
  // Answers go to the requester's address on kAnswerPort, whatever port the request came from.
  sockaddr_in to = endpoint(from.sin_addr.s_addr, kAnswerPort);
  if (sendto(answer_fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      ssize_t(answer_.size()))
    ++answers_;
}

LinkServerResponder::LinkServerResponder(const ModuleConfig& module, uint16_t port, int slot)
    : description_(link_server_description(module.serial, module.model, htonl(INADDR_LOOPBACK), port)),
      answering_(module.model != 0) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  require_private_network(loopback);
  // Valid slots are -1 and 0 to 49; anything else fails as EINVAL.
  if (slot < -1 || slot >= kProbeSlots) {
    errno = EINVAL;
    throw_errno("link-server slot " + std::to_string(slot));
  }
  // Slot -1 scans 0 to 49; a given slot is tried alone. The loop stops at the first successful
  // bind.
  const int first = slot < 0 ? 0 : slot, last = slot < 0 ? kProbeSlots - 1 : slot;
  for (int i = first; i <= last && slot_ < 0; ++i) {
    int fd = udp_socket();
    if (fd < 0) fail("link-server socket", {&fd});
    // No address reuse: a second holder of the slot must fail to bind, which
    // is how the probe tells a taken slot from a free one.
    if (bind_to(fd, htonl(INADDR_ANY), uint16_t(kProbeRequestPort + i))) {
      slot_ = i;
      listen_fd_ = fd;
    } else if (errno == EADDRINUSE) {
      close(fd);
    } else {
      fail("bind link-server slot " + std::to_string(i), {&fd});
    }
  }
  if (slot_ < 0) {
    // No slot was bound: for slot -1 every slot was in use, otherwise the one asked for was.
    errno = EADDRINUSE;
    throw_errno(slot < 0 ? std::string("no free link-server slot") : "link-server slot " + std::to_string(slot));
  }
  if (!join(listen_fd_, ipv4(kProbeGroup), loopback)) fail("join probe group", {&listen_fd_});
  answer_fd_ = udp_socket();
  const uint8_t ttl = 1, loop = 1;
  in_addr via{loopback};
  // Multicast goes out over loopback, loop must be on for a receiver on the same machine to get
  // it, and TTL 1 keeps it from being forwarded.
  if (answer_fd_ < 0 || setsockopt(answer_fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0 ||
      setsockopt(answer_fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(answer_fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      !bind_to(answer_fd_, loopback, 0))
    fail("link-server answer socket", {&listen_fd_, &answer_fd_});
  loop_ = std::make_unique<DatagramLoop>(
      listen_fd_, [this](const uint8_t* d, size_t n, const sockaddr_in& from) { on_datagram(d, n, from); });
}

LinkServerResponder::~LinkServerResponder() {
  loop_.reset();
  close(listen_fd_);
  close(answer_fd_);
}

void LinkServerResponder::on_datagram(const uint8_t* data, size_t size, const sockaddr_in&) {
  // Every datagram counts, malformed ones and those heard while the model is 0 included, unlike
  // DiscoveryResponder.
  ++requests_;
  if (!answering_ || !is_probe_request(data, size)) return;
  // Answers go to the group on this slot's answer port, e.g. slot 3 answers to 9953.
  sockaddr_in to = endpoint(ipv4(kProbeGroup), uint16_t(kProbeAnswerPort + slot_));
  if (sendto(answer_fd_, description_.data(), description_.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to) == ssize_t(description_.size()))
    ++answers_;
}

}  // namespace qvsim
