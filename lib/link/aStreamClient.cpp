#include "link/aStreamClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "link/aInterrupt.h"
#include "link/aPacket.h"
#include "link/aZmqPair.h"
#include "platform/aTime.h"

namespace {

constexpr int kSendTries = 100;
constexpr uint32_t kSendRetryMs = 1;
constexpr int kActorWakeMs = 1000;

struct ClientRef {
  uint16_t check = aSTREAMCLIENT_TAG;
  zsock_t* client = nullptr;   // DEALER to the server: the actor's
  zsock_t* monitor = nullptr;  // the client socket's connection events: the actor's
  aZmqPair out;                // link output thread -> actor
  aZmqPair in;                 // actor -> link input thread
  zpoller_t* inPoller = nullptr;
  zactor_t* actor = nullptr;
  zframe_t* frame = nullptr;  // being read: the input thread's
  size_t position = 0;
  std::atomic<bool> down{false};
  // Set by the actor as it ends (zactor_destroy waits for that); read after
  // it so the thread checker, which cannot see through ZeroMQ, sees it too.
  std::atomic<bool> actorEnded{false};

  ~ClientRef() {
    zactor_destroy(&actor);  // first: it uses the sockets below
    actorEnded.load(std::memory_order_acquire);
    zframe_destroy(&frame);
    zpoller_destroy(&inPoller);
    if (client != nullptr && monitor != nullptr) zmq_socket_monitor(zsock_resolve(client), nullptr, 0);
    zsock_destroy(&monitor);
    zsock_destroy(&client);
    check = 0;
  }
};

// Sends one frame without blocking, retrying a full queue.
bool sSend(zsock_t* socket, const void* data, size_t length) {
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    if (zmq_send(zsock_resolve(socket), data, length, ZMQ_DONTWAIT) >= 0) return true;
    if (zmq_errno() != EAGAIN) return false;
    aTime_MSSleep(kSendRetryMs);
  }
  return false;
}

// A connection event from the monitor: the event number, or 0.
uint16_t sReadEvent(zsock_t* monitor) {
  zmsg_t* msg = zmsg_recv(monitor);
  if (msg == nullptr) return 0;
  uint16_t event = 0;
  zframe_t* first = zmsg_first(msg);
  if (first != nullptr && zframe_size(first) >= 2) {
    // libzmq writes the event number in the host's own order.
    std::memcpy(&event, zframe_data(first), sizeof event);
  }
  zmsg_destroy(&msg);
  return event;
}

void sApplyEvent(ClientRef* ref, uint16_t event) {
  if (event & ZMQ_EVENT_CONNECTED) ref->down = false;
  if (event & (ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED)) ref->down = true;
}

void sClientActor(zsock_t* pipe, void* argument) {
  auto* ref = static_cast<ClientRef*>(argument);
  zpoller_t* poller = zpoller_new(pipe, ref->client, ref->out.read, ref->monitor, nullptr);
  if (poller == nullptr) {
    zsock_signal(pipe, 1);
    return;
  }
  zpoller_set_nonstop(poller, true);
  zsock_signal(pipe, 0);
  for (;;) {
    void* which = zpoller_wait(poller, kActorWakeMs);
    aInterrupt_PassOn();
    if (which == pipe) break;  // $TERM (or anything else) ends the actor
    if (which == ref->monitor) {
      sApplyEvent(ref, sReadEvent(ref->monitor));
    } else if (which == ref->client) {
      zframe_t* f = zframe_recv(ref->client);
      if (f != nullptr) sSend(ref->in.write, zframe_data(f), zframe_size(f));
      zframe_destroy(&f);
    } else if (which == ref->out.read) {
      zframe_t* f = zframe_recv(ref->out.read);
      // While the connection is down a request would wait in ZeroMQ's queue
      // and reach a later server long after its caller gave up: dropped.
      if (f != nullptr && !ref->down) sSend(ref->client, zframe_data(f), zframe_size(f));
      zframe_destroy(&f);
    }
  }
  zpoller_destroy(&poller);
  ref->actorEnded.store(true, std::memory_order_release);
}

aErr sClientGet(uint8_t* byte, void* reference) {
  auto* ref = static_cast<ClientRef*>(reference);
  if (ref == nullptr || ref->check != aSTREAMCLIENT_TAG || byte == nullptr) return aErrParam;
  while (ref->frame == nullptr) {
    const bool down = ref->down;
    if (zpoller_wait(ref->inPoller, down ? 0 : int(aSTREAMCLIENT_READ_WAIT_MS)) == nullptr)
      return down ? aErrIO : aErrNotReady;
    ref->frame = zframe_recv(ref->in.read);
    ref->position = 0;
    if (ref->frame != nullptr && zframe_size(ref->frame) == 0) zframe_destroy(&ref->frame);
    if (ref->frame == nullptr) return aErrNotReady;
  }
  *byte = zframe_data(ref->frame)[ref->position++];
  if (ref->position >= zframe_size(ref->frame)) zframe_destroy(&ref->frame);
  return aErrNone;
}

aErr sClientPut(const uint8_t*, void*) { return aErrUnimplemented; }

// The server takes one packet per frame: a block of several packets (pooled
// writes) goes out as one frame each.
aErr sClientWrite(const uint8_t* data, size_t length, void* reference) {
  auto* ref = static_cast<ClientRef*>(reference);
  if (ref == nullptr || ref->check != aSTREAMCLIENT_TAG || data == nullptr) return aErrParam;
  size_t at = 0;
  while (at < length) {
    size_t size = length - at;
    if (size >= 2 && size_t(data[at + 1]) + 2 <= size) size = size_t(data[at + 1]) + 2;
    if (!sSend(ref->out.write, data + at, size)) return aErrWrite;
    at += size;
  }
  return aErrNone;
}

aErr sClientDelete(void* reference) {
  auto* ref = static_cast<ClientRef*>(reference);
  if (ref == nullptr || ref->check != aSTREAMCLIENT_TAG) return aErrParam;
  delete ref;
  return aErrNone;
}

void sQuiet(zsock_t* s) { zsock_set_linger(s, 0); }

// Waits for the first connection event; true once connected.
bool sAwaitConnected(ClientRef* ref, uint32_t waitMs) {
  const uint64_t end = aTime_GetMSTicks() + waitMs;
  zpoller_t* poller = zpoller_new(ref->monitor, nullptr);
  if (poller == nullptr) return false;
  bool connected = false;
  for (uint64_t now = aTime_GetMSTicks(); !connected && now < end; now = aTime_GetMSTicks()) {
    if (zpoller_wait(poller, int(end - now)) == nullptr) continue;
    const uint16_t event = sReadEvent(ref->monitor);
    sApplyEvent(ref, event);
    connected = (event & ZMQ_EVENT_CONNECTED) != 0;
  }
  zpoller_destroy(&poller);
  return connected;
}

std::atomic<uint64_t> gMonitorCount{0};

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** out) {
  if (out == nullptr) return aErrParam;
  *out = nullptr;
  std::unique_ptr<ClientRef> ref(new (std::nothrow) ClientRef);
  if (!ref) return aErrMemory;
  ref->client = zsock_new(ZMQ_DEALER);
  ref->monitor = zsock_new(ZMQ_PAIR);
  if (ref->client == nullptr || ref->monitor == nullptr) return aErrMemory;
  sQuiet(ref->client);
  sQuiet(ref->monitor);
  void* raw = zsock_resolve(ref->client);
  const int64_t maxFrame = aSTREAMCLIENT_MAX_FRAME;
  zmq_setsockopt(raw, ZMQ_MAXMSGSIZE, &maxFrame, sizeof maxFrame);
  const int ivl = aSTREAMCLIENT_HEARTBEAT_IVL_MS, timeout = aSTREAMCLIENT_HEARTBEAT_TIMEOUT_MS;
  zmq_setsockopt(raw, ZMQ_HEARTBEAT_IVL, &ivl, sizeof ivl);
  zmq_setsockopt(raw, ZMQ_HEARTBEAT_TIMEOUT, &timeout, sizeof timeout);

  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "inproc://qv-client-monitor-%llu",
                static_cast<unsigned long long>(gMonitorCount.fetch_add(1)));
  if (zmq_socket_monitor(raw, endpoint, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED) != 0 ||
      zsock_connect(ref->monitor, "%s", endpoint) != 0)
    return aErrMemory;

  const aErr pairs = aZmqPair_Open(&ref->out);
  if (pairs != aErrNone) return pairs;
  if (aErr err = aZmqPair_Open(&ref->in); err != aErrNone) return err;
  ref->inPoller = zpoller_new(ref->in.read, nullptr);
  if (ref->inPoller == nullptr) return aErrMemory;

  char dotted[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, dotted, sizeof dotted) == nullptr) return aErrConnection;
  if (zsock_connect(ref->client, "tcp://%s:%u", dotted, unsigned(port)) != 0) return aErrConnection;
  if (!sAwaitConnected(ref.get(), aSTREAMCLIENT_CONNECT_WAIT_MS)) return aErrConnection;

  ref->actor = zactor_new(sClientActor, ref.get());
  if (ref->actor == nullptr) return aErrResource;
  aStream* stream = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, ref.get());
  if (stream == nullptr) return aErrResource;
  ref.release();
  *out = stream;
  return aErrNone;
}
