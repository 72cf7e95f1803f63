// TCP socket stream: a byte stream over a TCP client connection that
// reconnects on its own.
//
// The stream owns its socket. It is connected after creation; on a
// connection error it falls back to not connected and the next read or write
// makes one reconnect attempt (a new connection to the same address and
// port). The read and write procedures may run on two threads at once (the
// link engine's input and output threads): a reconnect made by one side
// replaces the connection under the same descriptor, so the other side never
// sees a closed or reused descriptor.
//
// Read (getProc), one byte: bytes are received up to 1024 at a time and
// handed out one per call, so a byte-wise reader costs no system call per
// byte.
//   aErrNone        a byte was read
//   aErrNotReady    no byte arrived within aSTREAM_READ_WAIT_MS, or the
//                   owner's wake-up descriptor is readable (see aStream.h)
//   aErrConnection  the connection is gone: the peer closed its side, reset
//                   it or hung up. Reported once per lost connection, also
//                   when the writing side found the loss and has already
//                   connected again (bytes may have been lost in between);
//                   the next read connects again. Also: not connected and
//                   the reconnect failed, or a failure a reconnect cannot
//                   mend.
//   aErrParam       invalid reference
// Write (putProc of one byte, writeProc of a block): sends everything,
// waiting up to aSOCKET_RETRY_DELAY_MS for room whenever the socket is full
// and reconnecting once per broken connection. It gives up after
// aSOCKET_MAX_SEND_RETRY attempts without progress with aErrWrite (bytes may
// have been sent), at once with aErrWrite when it would wait for room while
// the owner's wake-up descriptor is readable, or with the reconnect's error
// when the connection cannot be made again (aErrConnection or aErrIO).
// aErrIO for other send failures, aErrParam for an invalid reference.
// The stream's waits watch the descriptor given to aStream_WatchWake: the
// wait for a byte, for room, and a reconnect's wait for the connection (which
// then fails with aErrConnection).
#pragma once

#include <cstdint>

#include "link/aStream.h"

#define aVALIDSS_TAG 0xDEAD
#define aSOCKET_MAX_SEND_RETRY 10
#define aSOCKET_RETRY_DELAY_MS 60

// Connects to address (IPv4, network byte order, as in linkSpec) and port
// (host order) and wraps the connection. Every failure (null out, no memory,
// no connection) is aErrResource and leaves *out null.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** out);
