// Two ZMQ_DEALER sockets joined to each other, one per direction of a hand-
// over between two threads: one thread writes into `write`, the other reads
// from `read`. Each socket belongs to one thread at a time.
//
// The pair runs in the process (an inproc endpoint of its own: the writer
// binds, the reader connects), so a hand-over costs no trip through the
// network stack or ZeroMQ's I/O thread; both sockets drop unsent frames when
// closed.
#pragma once

#include <czmq.h>

#include "platform/aError.h"

struct aZmqPair;
// Makes, binds and connects the pair. aErrMemory when a socket cannot be
// made, aErrConnection when it cannot bind or connect; the pair is closed
// then.
aErr aZmqPair_Open(aZmqPair* pair);
// Closes both sockets (nothing for a closed pair).
void aZmqPair_Close(aZmqPair* pair);

struct aZmqPair {
  zsock_t* write = nullptr;
  zsock_t* read = nullptr;

  aZmqPair() = default;
  aZmqPair(const aZmqPair&) = delete;
  aZmqPair& operator=(const aZmqPair&) = delete;
  ~aZmqPair() { aZmqPair_Close(this); }
};
