#include "link/aZmqPair.h"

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
  const int port = zsock_bind(pair->write, "tcp://127.0.0.1:*");
  if (port <= 0 || zsock_connect(pair->read, "tcp://127.0.0.1:%d", port) != 0) {
    aZmqPair_Close(pair);
    return aErrConnection;
  }
  return aErrNone;
}

void aZmqPair_Close(aZmqPair* pair) {
  zsock_destroy(&pair->write);
  zsock_destroy(&pair->read);
}
