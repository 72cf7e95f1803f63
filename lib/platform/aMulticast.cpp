/*
 * Opens an IPv4 UDP multicast socket that either sends to or receives from one group and port.
 * aMulticast_Create fills in the addresses, opens the socket, sets it up through sConfigure and
 * sets the check value last. Send and Receive check that value and the role first. Negative
 * results are -2 for an invalid endpoint, -3 for the wrong role, and -1 for bad arguments or a
 * socket failure.
 */
#include "platform/aMulticast.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

namespace {

// Set only once creation succeeds and cleared by aMulticast_Destroy; sValid compares against it.
constexpr uint16_t sCHECK = 0xDEAD;

bool sValid(const aMulticast* s) { return s != nullptr && s->check == sCHECK; }

// The address is taken already in network byte order, as callers pass it; only the port is
// converted with htons.
sockaddr_in sAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

bool sConfigure(aMulticast* m) {
  int fd = m->socket;
  int off = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return false;
  // Only the receiver binds. It binds to any address on the group's port so that datagrams sent to
  // the group reach it.
  if (m->role == aMULTICAST_RECEIVER &&
      bind(fd, reinterpret_cast<const sockaddr*>(&m->localAddress), sizeof m->localAddress) != 0)
    return false;
  ip_mreq join{};
  join.imr_multiaddr.s_addr = m->group;
  join.imr_interface.s_addr = m->networkInterface;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return false;
  in_addr sendOn{};
  sendOn.s_addr = m->networkInterface;
  // Sets the interface used for outgoing multicast, the same interface used to join the group.
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &sendOn, sizeof sendOn) != 0) return false;
  unsigned char ttl = 1;
  // A TTL of 1 keeps datagrams on the local network.
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return false;
  // Splits the milliseconds into seconds and microseconds; 1500 ms would give {1, 500000}. Once it
  // runs out, recv fails and Receive returns -1.
  timeval timeout{aMULTICAST_RECEIVE_TIMEOUT_MS / 1000, (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
  unsigned char loop = 1;
  // Loopback is on so that a receiver on the same host sees this host's datagrams.
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port,
                              aMulticastRole role) {
  if (role != aMULTICAST_RECEIVER && role != aMULTICAST_SENDER) return nullptr;
  // An interface of zero means loopback, converted with htonl because the stored fields are in
  // network order.
  if (networkInterface == 0) networkInterface = htonl(INADDR_LOOPBACK);
  auto* m = new (std::nothrow) aMulticast{};
  if (m == nullptr) return nullptr;
  m->group = group;
  m->networkInterface = networkInterface;
  m->port = port;
  m->role = role;
  m->groupAddress = sAddress(group, port);
  m->localAddress = role == aMULTICAST_RECEIVER ? sAddress(htonl(INADDR_ANY), port)
                                                : sAddress(networkInterface, 0);
  m->interfaceAddress = sAddress(networkInterface, 0);
  // SOCK_CLOEXEC keeps the socket from being inherited by programs started through exec.
  m->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  // If anything fails, the socket is closed and the record freed; the check value was never set.
  if (m->socket < 0 || !sConfigure(m)) {
    if (m->socket >= 0) close(m->socket);
    delete m;
    return nullptr;
  }
  m->check = sCHECK;
  return m;
}

int aMulticast_Send(aMulticast* s, const uint8_t* data, size_t length) {
  if (!sValid(s)) return -2;
  if (s->role != aMULTICAST_SENDER) return -3;
  if (data == nullptr && length > 0) return -1;
  ssize_t n;
  do {
    n = sendto(s->socket, data, length, 0, reinterpret_cast<const sockaddr*>(&s->groupAddress),
               sizeof s->groupAddress);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int aMulticast_Receive(aMulticast* s, uint8_t* buffer, size_t size) {
  if (!sValid(s)) return -2;
  if (s->role != aMULTICAST_RECEIVER) return -3;
  if (buffer == nullptr || size == 0) return -1;
  ssize_t n;
  do {
    // A receive timeout fails like any other error and gives -1.
    n = recv(s->socket, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int aMulticast_Destroy(aMulticast** s) {
  // Only a null address or a null endpoint gives -2.
  if (s == nullptr || *s == nullptr) return -2;
  if ((*s)->socket >= 0) close((*s)->socket);
  (*s)->check = 0;
  delete *s;
  *s = nullptr;
  return 0;
}
