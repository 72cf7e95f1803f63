// How a simulated module lets itself be found on a network: the answer to
// TCP/IP discovery for its TCP listener, and the answer a link server gives
// to the loopback probe of the machine it runs on.
//
// Network safety: multicast from a test machine must never reach a real
// network. Both responders, and any listener on an address other than
// 127.0.0.1, first call require_private_network, which refuses (throws)
// unless the process runs in a private network namespace that says so
// (QV_IN_NETNS=1, set by scripts/netns-run), or the interface is a local
// address of the 192.0.2.0/24 test range on a machine whose every IPv4 address
// is in that range or on the loopback network.
//
// Contract of the responders:
// - Each owns its sockets and one thread that waits for requests and answers
//   them; the constructor returns once the sockets are bound and joined, the
//   destructor stops the thread and closes every socket. They only read the
//   values given at construction, never the module core.
// - Constructors throw std::runtime_error when the network guard refuses and
//   std::system_error when a socket cannot be set up (nothing is left open).
// - Counters may be read from any thread.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/modsim/FrontEnd.h"
#include "sim/modsim/SimModule.h"

namespace qvsim {

namespace discovery {
// TCP/IP discovery: requests to the group, answers by unicast.
inline constexpr uint8_t kGroup[4] = {232, 2, 2, 2};
inline constexpr uint16_t kRequestPort = 9888;
inline constexpr uint16_t kAnswerPort = 9889;
inline constexpr size_t kRequestSize = 16;
inline constexpr size_t kAnswerSize = 16;
inline constexpr uint8_t kRequestMarker = 1;  // byte 0 of a request

// Loopback probe of link servers: slot i listens on kProbeRequestPort + i and
// answers to kProbeAnswerPort + i, both on the group over 127.0.0.1.
inline constexpr uint8_t kProbeGroup[4] = {224, 0, 0, 7};
inline constexpr uint16_t kProbeRequestPort = 9850;
inline constexpr uint16_t kProbeAnswerPort = 9950;
inline constexpr int kProbeSlots = 50;
inline constexpr uint32_t kProbeRequest = 0xABCDDCBA;  // little-endian on the wire
inline constexpr size_t kProbeRequestSize = 4;

// A link server describes itself with a whole 128-byte link specifier.
inline constexpr size_t kSpecSize = 128;
inline constexpr uint32_t kLinkTypeNimbex = 4;
}  // namespace discovery

// An IPv4 address in network byte order from its four dotted numbers.
uint32_t ipv4(const uint8_t (&dotted)[4]);
// Dotted text of an address in network byte order.
std::string ipv4_text(uint32_t address);

// The TCP/IP discovery answer: byte 1 module address, bytes 2-3 TCP port and
// 4-7 serial number little-endian, byte 12 model, the rest zero.
std::array<uint8_t, discovery::kAnswerSize> discovery_answer(uint8_t address, uint16_t tcp_port,
                                                             uint32_t serial, uint8_t model);
// A request is exactly 16 bytes starting with the marker.
bool is_discovery_request(const uint8_t* data, size_t size);

// A link server's description: type (4) at 0, serial number at 4, model at
// 20, the IPv4 address as held (network byte order) at 24, the port at 28;
// 32-bit fields little-endian, everything else zero.
std::array<uint8_t, discovery::kSpecSize> link_server_description(uint32_t serial, uint8_t model,
                                                                  uint32_t address, uint16_t port);
bool is_probe_request(const uint8_t* data, size_t size);

// The guard's decision, from its inputs: the namespace flag, the interface
// and the machine's IPv4 addresses (all in network byte order). On refusal
// *why says what was refused.
bool private_network_permits(bool in_netns, uint32_t interface, const std::vector<uint32_t>& local,
                             std::string* why);
// The guard itself (environment and the machine's interfaces); throws
// std::runtime_error on refusal.
void require_private_network(uint32_t interface);

// One thread waiting for datagrams on a socket (not owned) and handing each to
// a callback, on that thread. Stops and joins in its destructor.
class DatagramLoop {
 public:
  using Handler = std::function<void(const uint8_t* data, size_t size, const sockaddr_in& from)>;
  DatagramLoop(int fd, Handler handler);
  ~DatagramLoop();
  DatagramLoop(const DatagramLoop&) = delete;
  DatagramLoop& operator=(const DatagramLoop&) = delete;

 private:
  void run();
  int fd_;
  Handler handler_;
  Waker waker_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers TCP/IP discovery for a module whose TCP listener is at
// interface:tcp_port: joined to the group on that interface only (a request
// that arrived on another interface is not heard), listening on the request
// port, answering every request from that interface's address to the
// requester's address on the answer port. Several responders may share the
// request port.
//
// In the private namespace, where both ends of the veth pair are this
// machine's own addresses, the kernel drops a request crossing the pair (its
// sender is a local address); what a module hears is the copy of a request
// sent out of its own interface that the machine loops back to it.
class DiscoveryResponder {
 public:
  DiscoveryResponder(const ModuleConfig& module, uint16_t tcp_port, uint32_t interface);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  uint32_t requests() const { return requests_; }  // well-formed requests heard
  uint32_t answers() const { return answers_; }

 private:
  void on_datagram(const uint8_t* data, size_t size, const sockaddr_in& from);

  const std::array<uint8_t, discovery::kAnswerSize> answer_;
  int listen_fd_ = -1;
  int answer_fd_ = -1;
  std::atomic<uint32_t> requests_{0};
  std::atomic<uint32_t> answers_{0};
  std::unique_ptr<DatagramLoop> loop_;
};

// Plays a link server towards the loopback probe: holds the request port of
// one slot (the first free one, or the one asked for) without address reuse,
// so the probe learns that the slot is taken from its failed bind, and
// answers each probe request on it with its description (NIMBEX,
// serial number, model, 127.0.0.1 and the given port) to the slot's answer
// port. While the model is 0 it answers nothing, as a server that has not yet
// learnt its module.
class LinkServerResponder {
 public:
  // slot -1: the first free slot; 0 to 49: that slot. Throws
  // std::system_error when no slot (or not the one asked for) is free.
  LinkServerResponder(const ModuleConfig& module, uint16_t port, int slot = -1);
  ~LinkServerResponder();
  LinkServerResponder(const LinkServerResponder&) = delete;
  LinkServerResponder& operator=(const LinkServerResponder&) = delete;

  int slot() const { return slot_; }
  uint32_t requests() const { return requests_; }  // datagrams heard on the slot
  uint32_t answers() const { return answers_; }

 private:
  void on_datagram(const uint8_t* data, size_t size, const sockaddr_in& from);

  const std::array<uint8_t, discovery::kSpecSize> description_;
  const bool answering_;
  int slot_ = -1;
  int listen_fd_ = -1;
  int answer_fd_ = -1;
  std::atomic<uint32_t> requests_{0};
  std::atomic<uint32_t> answers_{0};
  std::unique_ptr<DatagramLoop> loop_;
};

}  // namespace qvsim
