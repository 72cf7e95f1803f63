#include "link/aStreamClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "link/aInterrupt.h"
#include "link/aPacket.h"
#include "platform/aTime.h"

namespace {

constexpr int kSendTries = 100;
constexpr uint32_t kSendRetryMs = 1;

struct ClientRef {
  uint16_t check = aSTREAMCLIENT_TAG;
  // Every call on `client`, from the reader or a writer, holds this lock.
  std::mutex socketLock;
  zsock_t* client = nullptr;   // DEALER to the server
  int clientFd = -1;           // its ZMQ_FD: readable when the socket has news
  zsock_t* monitor = nullptr;  // the client socket's connection events: the reader's
  int monitorFd = -1;
  // A writer's call may take the news the reader's wait watches for (a
  // frame came in): it says so here.
  int readerWake = -1;
  std::atomic<int> ownerWake{-1};  // aStream_WatchWake's descriptor
  std::vector<uint8_t> frame;      // being read: the reader's
  size_t position = 0;
  std::atomic<bool> down{false};

  ~ClientRef() {
    if (client != nullptr && monitor != nullptr) zmq_socket_monitor(zsock_resolve(client), nullptr, 0);
    zsock_destroy(&monitor);
    zsock_destroy(&client);
    if (readerWake >= 0) close(readerWake);
    check = 0;
  }
};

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

// The connection events that came so far (the reader's).
void sTakeEvents(ClientRef* ref) {
  while (zsock_events(ref->monitor) & ZMQ_POLLIN) sApplyEvent(ref, sReadEvent(ref->monitor));
}

// The next frame from the server into ref->frame, if one is there; false
// when none is (empty frames are skipped).
bool sTakeFrame(ClientRef* ref) {
  std::lock_guard<std::mutex> lock(ref->socketLock);
  void* raw = zsock_resolve(ref->client);
  while (zsock_events(ref->client) & ZMQ_POLLIN) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    const int size = zmq_msg_recv(&msg, raw, ZMQ_DONTWAIT);
    if (size > 0) {
      const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&msg));
      ref->frame.assign(data, data + size);
      ref->position = 0;
    }
    zmq_msg_close(&msg);
    if (size > 0) return true;
    if (size < 0) break;
  }
  return false;
}

void sDrain(int fd) {
  uint64_t count = 0;
  (void)!read(fd, &count, sizeof count);
}

// Waits for a frame from the server (the reader's). The socket's descriptor
// only tells that something happened to the socket since someone last
// called it; whoever calls it looks for a frame afterwards, and a writer
// that finds one wakes this wait.
aErr sAwaitFrame(ClientRef* ref) {
  const uint64_t end = aTime_GetMSTicks() + aSTREAMCLIENT_READ_WAIT_MS;
  for (;;) {
    sTakeEvents(ref);
    if (sTakeFrame(ref)) return aErrNone;
    if (ref->down) return aErrIO;
    const int owner = ref->ownerWake;
    const uint64_t now = aTime_GetMSTicks();
    if (now >= end) return aErrNotReady;
    pollfd p[4] = {{ref->clientFd, POLLIN, 0}, {ref->monitorFd, POLLIN, 0}, {ref->readerWake, POLLIN, 0},
                   {owner, POLLIN, 0}};
    const int ready = poll(p, owner >= 0 ? 4 : 3, int(end - now));
    aInterrupt_PassOn();
    if (ready < 0 && errno != EINTR) return aErrIO;
    if (p[2].revents & POLLIN) sDrain(ref->readerWake);
    if (owner >= 0 && (p[3].revents & POLLIN)) {
      sTakeEvents(ref);
      return sTakeFrame(ref) ? aErrNone : aErrNotReady;
    }
  }
}

aErr sClientGet(uint8_t* byte, void* reference) {
  auto* ref = static_cast<ClientRef*>(reference);
  if (ref == nullptr || ref->check != aSTREAMCLIENT_TAG || byte == nullptr) return aErrParam;
  if (ref->position >= ref->frame.size()) {
    const aErr err = sAwaitFrame(ref);
    if (err != aErrNone) return err;
  }
  *byte = ref->frame[ref->position++];
  return aErrNone;
}

aErr sClientPut(const uint8_t*, void*) { return aErrUnimplemented; }

// Sends one frame without blocking, retrying a full queue a while.
bool sSend(ClientRef* ref, const uint8_t* data, size_t length) {
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    int sent = 0, err = 0;
    bool news = false;
    {
      std::lock_guard<std::mutex> lock(ref->socketLock);
      sent = zmq_send(zsock_resolve(ref->client), data, length, ZMQ_DONTWAIT);
      err = zmq_errno();
      news = (zsock_events(ref->client) & ZMQ_POLLIN) != 0;
    }
    if (news) {
      const uint64_t one = 1;
      (void)!write(ref->readerWake, &one, sizeof one);
    }
    if (sent >= 0) return true;
    if (err != EAGAIN) return false;
    aTime_MSSleep(kSendRetryMs);
  }
  return false;
}

// The server takes one packet per frame: a block of several packets (pooled
// writes) goes out as one frame each. While the connection is down a request
// would wait in ZeroMQ's queue and reach a later server long after its
// caller gave up: dropped.
aErr sClientWrite(const uint8_t* data, size_t length, void* reference) {
  auto* ref = static_cast<ClientRef*>(reference);
  if (ref == nullptr || ref->check != aSTREAMCLIENT_TAG || data == nullptr) return aErrParam;
  size_t at = 0;
  while (at < length) {
    size_t size = length - at;
    if (size >= 2 && size_t(data[at + 1]) + 2 <= size) size = size_t(data[at + 1]) + 2;
    if (!ref->down && !sSend(ref, data + at, size)) return aErrWrite;
    at += size;
  }
  return aErrNone;
}

aErr sClientWake(int wakeFd, void* reference) {
  auto* ref = static_cast<ClientRef*>(reference);
  if (ref == nullptr || ref->check != aSTREAMCLIENT_TAG) return aErrParam;
  ref->ownerWake = wakeFd;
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

  ref->readerWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ref->clientFd = zsock_fd(ref->client);
  ref->monitorFd = zsock_fd(ref->monitor);
  if (ref->readerWake < 0 || ref->clientFd < 0 || ref->monitorFd < 0) return aErrMemory;
  ref->frame.reserve(size_t(aSTREAMCLIENT_MAX_FRAME));

  char dotted[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, dotted, sizeof dotted) == nullptr) return aErrConnection;
  if (zsock_connect(ref->client, "tcp://%s:%u", dotted, unsigned(port)) != 0) return aErrConnection;
  if (!sAwaitConnected(ref.get(), aSTREAMCLIENT_CONNECT_WAIT_MS)) return aErrConnection;

  aStream* stream = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, ref.get());
  if (stream == nullptr) return aErrResource;
  aStream_SetWakeProc(stream, sClientWake);
  ref.release();
  *out = stream;
  return aErrNone;
}
