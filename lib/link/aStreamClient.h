// Client stream: a byte stream to a link server over ZeroMQ.
//
// A client link (type NIMBEX) reads and writes packets in their wire form
// (address, length, data) through this stream; the server hands each packet
// to the module it serves and routes the replies back. The stream keeps a
// ZMQ_DEALER socket connected to the server, which the link's reader and
// writers use in turn (a lock serialises every call on it): a packet goes
// from the writing thread straight to the socket, and a reply from the
// socket straight to the reading thread, with no thread in between.
//
// Frames: each packet the link writes travels as one frame (a block write of
// several whole packets, as pooled writes make, is split into one frame per
// packet). A frame from the server holds one reply packet or a batch of
// stream packets; reads hand its bytes out one at a time.
//
// Connection: creation waits up to aSTREAMCLIENT_CONNECT_WAIT_MS for the
// connection to the server. Afterwards the reader watches it: while it is
// down (the server went away, or stayed silent past the heartbeat timeout)
// reads fail with aErrIO and written packets are dropped, so the link above
// reports an I/O error instead of waiting for ever; ZeroMQ reconnects by
// itself and reads work again once it has.
//
// Threads: one reader and one writer at a time (the link's input thread, and
// its output thread or a caller writing directly). aStream_Destroy (the
// stream's delete procedure) closes every socket; no read or write may run
// then. The read's wait also watches the descriptor given to
// aStream_WatchWake.
//
// Interrupts: czmq catches SIGINT and SIGTERM once its sockets exist; the
// reader hands a caught one back to the application (aInterrupt_PassOn) each
// time its wait ends.
#pragma once

#include <cstdint>

#include "link/aStream.h"

// Reference tag of a live client stream.
#define aSTREAMCLIENT_TAG 0xDEAD
// How long creation waits for the server to accept the connection.
constexpr uint32_t aSTREAMCLIENT_CONNECT_WAIT_MS = 1000;
// A read waits this long for a frame before it reports aErrNotReady.
constexpr uint32_t aSTREAMCLIENT_READ_WAIT_MS = 1000;
// A silent server is taken for gone after this long.
constexpr int aSTREAMCLIENT_HEARTBEAT_IVL_MS = 1000;
constexpr int aSTREAMCLIENT_HEARTBEAT_TIMEOUT_MS = 3000;
// Largest frame a client accepts from a server (a stream batch).
constexpr int64_t aSTREAMCLIENT_MAX_FRAME = 4096;

// A stream to the link server at address (IPv4, network byte order) and port.
//   aErrParam       null out
//   aErrMemory      a socket or the reference could not be made
//   aErrConnection  a socket could not bind or connect, or the server did not
//                   accept the connection in time
//   aErrResource    the actor or the stream could not be made
// On failure *out is null and everything made is gone.
//
// The stream's procedures: the one-byte write is not supported
// (aErrUnimplemented); the block write sends each packet as a frame
// (aErrWrite when a frame could not be queued after 100 tries 1 ms apart);
// the read gives aErrNotReady when no byte arrived within
// aSTREAMCLIENT_READ_WAIT_MS and aErrIO while the connection is down.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** out);
