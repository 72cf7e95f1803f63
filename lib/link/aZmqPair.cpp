/*
 * Opens a pair by first closing any earlier sockets, then making two DEALER sockets joined over an
 * inproc endpoint. The endpoint is named from the process id and a process-wide counter.
 */
#include "link/aZmqPair.h"

#include <atomic>
#include <cstdint>

#include <unistd.h>

namespace {
std::atomic<uint64_t> gPairs{0};
}

aErr aZmqPair_Open(aZmqPair* pair) {
  aZmqPair_Close(pair);
  pair->write = zsock_new(ZMQ_DEALER);
  pair->read = zsock_new(ZMQ_DEALER);
  if (pair->write == nullptr || pair->read == nullptr) {
    aZmqPair_Close(pair);
    return aErrMemory;
  }
  zsock_set_linger(pair->write, 0);
  zsock_set_linger(pair->read, 0);
  // fetch_add gives each Open call a distinct number, so two pairs never bind the same endpoint.
  const unsigned long long n = gPairs.fetch_add(1);
  if (zsock_bind(pair->write, "inproc://qv-pair-%d-%llu", int(getpid()), n) != 0 ||
      zsock_connect(pair->read, "inproc://qv-pair-%d-%llu", int(getpid()), n) != 0) {
    aZmqPair_Close(pair);
    return aErrConnection;
  }
  return aErrNone;
}

void aZmqPair_Close(aZmqPair* pair) {
  zsock_destroy(&pair->write);
  zsock_destroy(&pair->read);
}
