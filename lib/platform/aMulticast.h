// One UDP socket bound for one role in a multicast exchange: a receiver bound
// to a port on any address, or a sender to a group and port, both joined to
// the group on one interface with time-to-live 1 and loopback delivery on.
//
// Ownership: aMulticast_Create allocates; aMulticast_Destroy closes, frees
// and nulls the caller's pointer. One socket is used by one thread at a time.
//
// Address reuse is off on purpose: the loopback probe learns that a link
// server holds a slot from the receiver's failed bind.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

typedef enum : int32_t {
  aMULTICAST_RECEIVER = 0,
  aMULTICAST_SENDER = 1,
} aMulticastRole;

// Receives wait this long before they give up.
constexpr int aMULTICAST_RECEIVE_TIMEOUT_MS = 1000;

typedef struct aMulticast {
  uint16_t check;             // 0xDEAD while the socket is valid
  uint32_t group;             // IPv4, network byte order
  uint32_t networkInterface;  // IPv4, network byte order (0 became 127.0.0.1)
  uint16_t port;
  aMulticastRole role;
  sockaddr_in groupAddress;      // where a sender sends
  sockaddr_in localAddress;      // what a receiver binds (any address, the port)
  sockaddr_in interfaceAddress;  // the interface, port 0
  int socket;
} aMulticast;

// A new socket for `role` on the group and port, with networkInterface (IPv4,
// network byte order; 0 means 127.0.0.1) as the interface it joins and sends
// on. Null when anything fails, a receiver's bind included (the port is
// taken); nothing is left open then.
aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port,
                              aMulticastRole role);

// Sends one datagram to the group. The bytes sent; -1 on failure, -2 for a
// null or invalid socket, -3 when it is not a sender.
int aMulticast_Send(aMulticast* socket, const uint8_t* data, size_t length);

// Receives one whole datagram (longer ones are cut to size). The bytes
// received; -1 on failure or after aMULTICAST_RECEIVE_TIMEOUT_MS without one,
// -2 for a null or invalid socket, -3 when it is not a receiver.
int aMulticast_Receive(aMulticast* socket, uint8_t* buffer, size_t size);

// Closes, frees and nulls. -2 when the socket is null, else 0.
int aMulticast_Destroy(aMulticast** socket);
