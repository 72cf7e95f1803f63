#include "server/aServer.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "link/aDiscoveryWire.h"
#include "link/aInterrupt.h"
#include "link/aLink.h"
#include "link/aLinkManagerInternal.h"
#include "link/aPacket.h"
#include "link/aProtocol.h"
#include "link/aUEI.h"
#include "link/aZmqPair.h"
#include "link/discover.h"
#include "link/zBeaconInterface.h"
#include "platform/aMulticast.h"
#include "platform/aTime.h"
#include "server/aServerIntake.h"
#include "server/aServerProtocol.h"

namespace {

const uint32_t sLOOPBACK = htonl(INADDR_LOOPBACK);
constexpr int kSendTries = 100;
constexpr int kHeartbeatIvlMs = 1000;
constexpr int kHeartbeatTimeoutMs = 3000;
constexpr int kFrontendCloseWaitMs = 1000;

using Packet = aServerPacket;

std::string sDotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  aDiscovery_ConvertIPv4Interface(address, text, sizeof text);
  return text;
}

uint32_t sParseIPv4(const char* text) {
  in_addr a{};
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0;
  return a.s_addr;
}

// Sends without blocking, retrying a full queue a while.
bool sSendFrame(zsock_t* socket, const void* data, size_t size, int flags = 0) {
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    if (zmq_send(zsock_resolve(socket), data, size, flags | ZMQ_DONTWAIT) >= 0) return true;
    if (zmq_errno() != EAGAIN) return false;
    aTime_MSSleep(1);
  }
  return false;
}

}  // namespace

struct aServer {
  uint32_t linkId = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  std::atomic<uint32_t> serialNumber{0};
  bool localOnly = true;
  uint32_t networkInterface = 0;
  zactor_t* brokerActor = nullptr;
  zactor_t* commandActor = nullptr;
  zactor_t* discoveryActor = nullptr;
  bool discoveryIsBeacon = false;
  uint16_t port = 0;
  zsock_t* frontend = nullptr;
  aZmqPair request;  // write: requestIn (broker), read: requestOut (command actor)
  aZmqPair stream;   // write: streamOut (link input thread), read: streamIn (broker)
  uint8_t streamBatch[aSERVER_STREAM_BATCH_SIZE] = {};
  uint16_t streamBatchLength = 0;
  uint64_t streamBatchStarted = 0;
  uint32_t beaconHost = 0;
  bool filterInstalled = false;
  bool started = false;
  // Each actor counts itself out when it ends; zactor_destroy waits for
  // that, and the count tells the stopping thread (and the thread checker,
  // which cannot see through ZeroMQ) that the actors are done with this.
  std::atomic<int> actorsEnded{0};

  // The network description discovery answers with.
  void describe(uint8_t wire[aLINKSPEC_WIRE_SIZE]) const {
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = NIMBEX;
    spec.serial_num = serialNumber;
    spec.model = model;
    spec.t.ip.ip_address = beaconHost;
    spec.t.ip.ip_port = port;
    aDiscovery_SpecToWire(&spec, wire);
  }
};

namespace {

// ---- streaming filter (the link's input thread) -----------------------------

bool sStreamingFilter(const aPacket* packet, void* reference) {
  auto* s = static_cast<aServer*>(reference);
  const uint64_t now = aTime_GetMSTicks();
  bool consumed = false;
  if (aUEI_isStreamPacket(packet)) {
    if (s->streamBatchLength == 0) s->streamBatchStarted = now;
    s->streamBatchLength =
        uint16_t(s->streamBatchLength + aPacket_WireForm(packet, s->streamBatch + s->streamBatchLength));
    consumed = true;
  }
  if (s->streamBatchLength > 0 &&
      (aLink_IsHeartbeatRequest(packet) || s->streamBatchLength > aSERVER_STREAM_BATCH_THRESHOLD ||
       now - s->streamBatchStarted >= aSERVER_STREAM_FLUSH_MS)) {
    // A broker that cannot keep up loses a batch rather than stall the link.
    zmq_send(zsock_resolve(s->stream.write), s->streamBatch, s->streamBatchLength, ZMQ_DONTWAIT);
    s->streamBatchLength = 0;
  }
  return consumed;
}

// ---- command actor ------------------------------------------------------------

// A reply belongs to the request when it comes from the module asked and
// carries the request's command byte (an address query: any packet without
// data). Anything else is left over from a request that was given up.
bool sReplyFilter(const aPacket* reply, const void* reference) {
  const auto* request = static_cast<const aPacket*>(reference);
  if (request->address == aPROTOCOL_SYNC_ADDRESS) return reply->dataSize == 0;
  if (reply->address != request->address) return false;
  if (request->dataSize == 0) return true;
  return reply->dataSize > 0 && reply->data[0] == request->data[0];
}

bool sAll(const aPacket*, const void*) { return true; }

// The command frame and the replies it announces travel as one message, so
// the broker wakes once for all of them.
void sSendCommand(aServer* s, uint8_t command, const std::vector<Packet>& replies = {}) {
  const uint16_t count = uint16_t(replies.size());
  const uint8_t frame[aSERVER_CMD_SIZE] = {command, uint8_t(count >> 8), uint8_t(count & 0xFF)};
  if (!sSendFrame(s->request.read, frame, sizeof frame, count > 0 ? ZMQ_SNDMORE : 0)) return;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t wire[aMAXPACKETWIREBYTES];
    sSendFrame(s->request.read, wire, aPacket_WireForm(replies[i].get(), wire), i + 1 < count ? ZMQ_SNDMORE : 0);
  }
}

// Collects the replies to the request the broker put on the link and hands
// them to the broker (none: the request is given up).
void sCollectReplies(aServer* s, const aPacket* request) {
  std::vector<Packet> replies;
  for (;;) {
    Packet reply(aLink_AwaitFirst(s->linkId, sReplyFilter, request, aSERVER_REPLY_WAIT_MS));
    if (!reply) break;
    const bool more = aServer_IsBlockContinued(reply.get());
    replies.push_back(std::move(reply));
    if (!more || replies.size() >= 0xFFFF) break;
  }
  sSendCommand(s, replies.empty() ? SERVER_CMD_DROPPED_PACKET : SERVER_CMD_INCOMING_PACKETS, replies);
}

void sCommandActor(zsock_t* pipe, void* argument) {
  auto* s = static_cast<aServer*>(argument);
  zpoller_t* poller = zpoller_new(pipe, s->request.read, nullptr);
  zpoller_set_nonstop(poller, true);
  zsock_signal(pipe, 0);
  for (;;) {
    void* which = zpoller_wait(poller, aSERVER_BROKER_WAKE_MS);
    aInterrupt_PassOn();
    if (which == pipe) break;
    if (which != s->request.read) continue;
    zframe_t* frame = zframe_recv(s->request.read);
    if (frame == nullptr) continue;
    Packet request = aServer_ParseClientFrame(zframe_data(frame), zframe_size(frame));
    zframe_destroy(&frame);
    if (request) {
      sCollectReplies(s, request.get());
    } else {
      sSendCommand(s, SERVER_CMD_DROPPED_PACKET);
    }
  }
  zpoller_destroy(&poller);
  s->actorsEnded.fetch_add(1, std::memory_order_release);
}

// ---- broker -------------------------------------------------------------------

struct Broker {
  aServer* s = nullptr;
  aServerIntake intake;
  // The client whose request is on the link, its replies awaited by the
  // command actor (front), if any.
  std::deque<std::string> waiting;
  bool inFlight = false;
  bool publishing = false;
  uint64_t beaconStarted = 0;

  // Puts requests on the link: those that wait for no reply at once, the
  // next one that does only after the last one's reply (or its loss), taking
  // clients in turn. The command actor collects the replies.
  void dispatch() {
    std::string identity;
    aServerJob job;
    while (!inFlight && intake.next(&identity, &job)) {
      // A request that cannot go out gets nothing: its client times out.
      if (!put(job) || !job.needsResponse) continue;
      // The reply may come before the command actor looks: it finds it
      // queued on the link.
      const std::vector<uint8_t>& last = job.frames.back();
      if (!sSendFrame(s->request.write, last.data(), last.size())) continue;
      waiting.push_back(std::move(identity));
      inFlight = true;
    }
  }

  // Sends the job's packets to the module back to back; false when the link
  // is not running (module gone, stream failing: no reply would come) or a
  // packet cannot be queued.
  bool put(const aServerJob& job) {
    if (job.frames.empty() || aLink_GetStatus(s->linkId) != RUNNING) return false;
    // Nothing is in flight: whatever the link holds answers a request that
    // was given up.
    aLink_DrainPackets(s->linkId, sAll, nullptr);
    for (const std::vector<uint8_t>& f : job.frames) {
      Packet p = aServer_ParseClientFrame(f.data(), f.size());
      if (!p || aLink_PutPacket(s->linkId, p.get()) != aErrNone) return false;
    }
    return true;
  }

  void finishRequest() {
    if (!waiting.empty()) waiting.pop_front();
    inFlight = false;
  }

  void flush() {
    waiting.clear();
    intake.flushQueues();
  }

  // False when the client is gone (its connection closed). A client that
  // does not read what it gets (its queue is full) loses the frame: waiting
  // for it would hold up every other client.
  bool sendTo(const std::string& identity, const void* data, size_t size) {
    void* raw = zsock_resolve(s->frontend);
    if (zmq_send(raw, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
      return zmq_errno() != EHOSTUNREACH;
    zmq_send(raw, data, size, ZMQ_DONTWAIT);
    return true;
  }

  void onClient() {
    zmsg_t* msg = zmsg_recv(s->frontend);
    if (msg == nullptr) return;
    zframe_t* id = zmsg_first(msg);
    zframe_t* data = zmsg_next(msg);
    if (zmsg_size(msg) == 2) {
      const std::string identity(reinterpret_cast<const char*>(zframe_data(id)), zframe_size(id));
      intake.take(identity, zframe_data(data), zframe_size(data));
    }
    zmsg_destroy(&msg);
  }

  // The command actor's answer to the request in flight: a command frame,
  // then the replies it announces, all in one message.
  void onCommandActor() {
    zmsg_t* msg = zmsg_recv(s->request.write);
    if (msg == nullptr) return;
    zframe_t* command = zmsg_first(msg);
    if (command != nullptr && zframe_size(command) == aSERVER_CMD_SIZE) {
      const uint8_t* d = zframe_data(command);
      const uint16_t count = uint16_t(d[1] << 8 | d[2]);
      if (d[0] == SERVER_CMD_INCOMING_PACKETS && !waiting.empty()) {
        uint16_t sent = 0;
        for (zframe_t* reply = zmsg_next(msg); reply != nullptr && sent < count; reply = zmsg_next(msg), ++sent)
          sendTo(waiting.front(), zframe_data(reply), zframe_size(reply));
      }
      finishRequest();
    }
    zmsg_destroy(&msg);
  }

  void onStream() {
    zframe_t* frame = zframe_recv(s->stream.read);
    if (frame == nullptr) return;
    auto& streaming = intake.streaming;
    streaming.erase(std::remove_if(streaming.begin(), streaming.end(),
                                   [&](const std::string& id) {
                                     return !sendTo(id, zframe_data(frame), zframe_size(frame));
                                   }),
                    streaming.end());
    zframe_destroy(&frame);
  }

  void onBeacon() {
    char* sender = zstr_recv(s->discoveryActor);
    zframe_t* frame = sender != nullptr ? zframe_recv(s->discoveryActor) : nullptr;
    if (frame != nullptr && s->model != 0 && aDiscovery_IsBeaconRequest(zframe_data(frame), zframe_size(frame))) {
      if (!publishing) {
        uint8_t wire[aLINKSPEC_WIRE_SIZE];
        s->describe(wire);
        zsock_send(s->discoveryActor, "sbi", "PUBLISH", wire, sizeof wire, aDISCOVERY_BEACON_INTERVAL_MS);
        publishing = true;
      }
      beaconStarted = aTime_GetMSTicks();
    }
    zframe_destroy(&frame);
    zstr_free(&sender);
  }

  void silenceBeacon() {
    if (publishing && aTime_GetMSTicks() - beaconStarted > aSERVER_BEACON_ANSWER_MS) {
      zstr_sendx(s->discoveryActor, "SILENCE", nullptr);
      publishing = false;
    }
  }
};

constexpr int kFlushSignal = 5;

void sBrokerActor(zsock_t* pipe, void* argument) {
  auto* s = static_cast<aServer*>(argument);
  Broker b;
  b.s = s;
  zpoller_t* poller = zpoller_new(pipe, s->request.write, s->frontend, s->stream.read, nullptr);
  if (s->discoveryIsBeacon) zpoller_add(poller, s->discoveryActor);
  zpoller_set_nonstop(poller, true);
  zsock_signal(pipe, 0);
  for (;;) {
    void* which = zpoller_wait(poller, aSERVER_BROKER_WAKE_MS);
    aInterrupt_PassOn();
    if (which == pipe) {
      zmsg_t* msg = zmsg_recv(pipe);
      const int signal = msg != nullptr ? zmsg_signal(msg) : -1;
      zmsg_destroy(&msg);
      if (signal != kFlushSignal) break;
      b.flush();
    } else if (which == s->stream.read) {
      b.onStream();
    } else if (which == s->frontend) {
      b.onClient();
    } else if (which == s->request.write) {
      b.onCommandActor();
    } else if (which != nullptr && which == s->discoveryActor) {
      b.onBeacon();
    }
    b.dispatch();
    if (s->discoveryIsBeacon) b.silenceBeacon();
  }
  zpoller_destroy(&poller);
  s->actorsEnded.fetch_add(1, std::memory_order_release);
}

// ---- loopback probe -------------------------------------------------------------

void sProbeActor(zsock_t* pipe, void* argument) {
  auto* s = static_cast<aServer*>(argument);
  const uint32_t group = sParseIPv4(aNIMBEX_PROBE_GROUP);
  aMulticast* rx = nullptr;
  aMulticast* tx = nullptr;
  // The first slot whose request port is free; a slot whose answer sender
  // cannot be made sends the search round again.
  for (int search = 0; search < aNIMBEX_PROBE_SLOTS && tx == nullptr; ++search) {
    for (int i = 0; i < aNIMBEX_PROBE_SLOTS; ++i) {
      rx = aMulticast_Create(sLOOPBACK, group, uint16_t(aNIMBEX_PROBE_REQUEST_PORT + i), aMULTICAST_RECEIVER);
      if (rx == nullptr) continue;
      tx = aMulticast_Create(sLOOPBACK, group, uint16_t(aNIMBEX_PROBE_ANSWER_PORT + i), aMULTICAST_SENDER);
      if (tx == nullptr) aMulticast_Destroy(&rx);
      break;
    }
  }
  zsock_signal(pipe, 0);
  for (;;) {
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {nullptr, rx != nullptr ? rx->socket : -1, ZMQ_POLLIN, 0}};
    zmq_poll(items, rx != nullptr ? 2 : 1, aSERVER_BROKER_WAKE_MS);
    aInterrupt_PassOn();
    if (items[0].revents & ZMQ_POLLIN) break;
    if (rx == nullptr || !(items[1].revents & ZMQ_POLLIN)) continue;
    uint8_t request[16];
    const int n = aMulticast_Receive(rx, request, sizeof request);
    if (n > 0 && aDiscovery_IsProbeRequest(request, size_t(n)) && s->model != 0) {
      uint8_t wire[aLINKSPEC_WIRE_SIZE];
      s->describe(wire);
      aMulticast_Send(tx, wire, sizeof wire);
    }
  }
  if (rx != nullptr) aMulticast_Destroy(&rx);
  if (tx != nullptr) aMulticast_Destroy(&tx);
  s->actorsEnded.fetch_add(1, std::memory_order_release);
}

// ---- start and stop ----------------------------------------------------------------

std::atomic<uint64_t> gCloseWatches{0};

// ZeroMQ closes a socket's listener on its own thread after zmq_close has
// returned: a client could still connect to the port for a while. Waits
// (bounded) until the frontend is gone, so a stopped server's port refuses
// connections.
void sCloseFrontend(aServer* s) {
  if (s->frontend == nullptr) return;
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "inproc://qv-server-close-%d-%llu", int(getpid()),
                static_cast<unsigned long long>(gCloseWatches.fetch_add(1)));
  zsock_t* watch = nullptr;
  if (zmq_socket_monitor(zsock_resolve(s->frontend), endpoint, ZMQ_EVENT_MONITOR_STOPPED) == 0) {
    watch = zsock_new(ZMQ_PAIR);
    if (watch != nullptr && zsock_connect(watch, "%s", endpoint) != 0) zsock_destroy(&watch);
  }
  zsock_destroy(&s->frontend);
  if (watch == nullptr) return;
  zsock_set_linger(watch, 0);
  zsock_set_rcvtimeo(watch, kFrontendCloseWaitMs);
  zmsg_t* event = zmsg_recv(watch);  // the monitor stops as the socket is destroyed
  zmsg_destroy(&event);
  zsock_destroy(&watch);
}

void sStop(aServer* s) {
  if (s->filterInstalled) aLink_InstallUserPacketFilter(s->linkId, nullptr, nullptr);
  s->filterInstalled = false;
  zactor_destroy(&s->commandActor);
  zactor_destroy(&s->brokerActor);
  zactor_destroy(&s->discoveryActor);
  s->actorsEnded.load(std::memory_order_acquire);
  sCloseFrontend(s);
  aZmqPair_Close(&s->request);
  aZmqPair_Close(&s->stream);
  s->streamBatchLength = 0;
  s->started = false;
}

bool sStartBeacon(aServer* s, const std::string& dotted) {
  if (!zBeaconInterface_backupSetAndLock(dotted.c_str())) return false;
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  char* host = nullptr;
  if (beacon != nullptr) {
    zsock_send(beacon, "si", "CONFIGURE", int(aDISCOVERY_BEACON_PORT));
    host = zstr_recv(beacon);
  }
  zBeaconInterface_restoreAndUnlock();
  if (host == nullptr || host[0] == 0) {
    zstr_free(&host);
    zactor_destroy(&beacon);
    return false;
  }
  s->beaconHost = sParseIPv4(host);
  zstr_free(&host);
  zsock_send(beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, DISCOVERY_BEACON_FILTER_SIZE);
  zsock_set_rcvtimeo(beacon, aDISCOVERY_BEACON_INTERVAL_MS);
  s->discoveryActor = beacon;
  s->discoveryIsBeacon = true;
  return true;
}

aErr sStart(aServer* s) {
  s->frontend = zsock_new(ZMQ_ROUTER);
  if (s->frontend == nullptr) return aErrResource;
  void* raw = zsock_resolve(s->frontend);
  zsock_set_linger(s->frontend, 0);
  const int64_t maxFrame = aSERVER_MAX_ACCEPTED_FRAME;
  const int on = 1, ivl = kHeartbeatIvlMs, timeout = kHeartbeatTimeoutMs;
  zmq_setsockopt(raw, ZMQ_MAXMSGSIZE, &maxFrame, sizeof maxFrame);
  zmq_setsockopt(raw, ZMQ_ROUTER_MANDATORY, &on, sizeof on);
  zmq_setsockopt(raw, ZMQ_HEARTBEAT_IVL, &ivl, sizeof ivl);
  zmq_setsockopt(raw, ZMQ_HEARTBEAT_TIMEOUT, &timeout, sizeof timeout);
  if (aZmqPair_Open(&s->request) != aErrNone || aZmqPair_Open(&s->stream) != aErrNone) return aErrResource;

  uint32_t interfaces[aDISCOVERY_MAX_INTERFACES];
  const int count = aDiscovery_GetIPv4Interfaces(interfaces, aDISCOVERY_MAX_INTERFACES);
  const bool beacon = !s->localOnly && count > 0;
  if (!beacon) {
    s->networkInterface = sLOOPBACK;
    s->beaconHost = sLOOPBACK;
  } else if (s->networkInterface == 0 || s->networkInterface == sLOOPBACK) {
    s->networkInterface = interfaces[0];
  }
  // Bound before discovery starts: the description carries the port.
  const int port = zsock_bind(s->frontend, "tcp://%s:*", sDotted(s->networkInterface).c_str());
  if (port <= 0) return aErrResource;
  s->port = uint16_t(port);
  if (beacon) {
    if (!sStartBeacon(s, sDotted(s->networkInterface))) return aErrResource;
  } else {
    s->discoveryActor = zactor_new(sProbeActor, s);
  }
  if (s->discoveryActor == nullptr) return aErrResource;

  s->brokerActor = zactor_new(sBrokerActor, s);
  if (s->brokerActor == nullptr) return aErrResource;
  s->commandActor = zactor_new(sCommandActor, s);
  if (s->commandActor == nullptr) return aErrResource;

  if (aLink_InstallUserPacketFilter(s->linkId, sStreamingFilter, s) != aErrNone) return aErrResource;
  s->filterInstalled = true;
  aLink_DrainPackets(s->linkId, sAll, nullptr);
  return aErrNone;
}

}  // namespace

aServer* aServer_Create(uint32_t linkId, uint32_t networkInterface, bool localOnly) {
  if (linkId == 0 || aLink_GetStatus(linkId) == INVALID_LINK_STREAM) return nullptr;
  auto* s = new (std::nothrow) aServer;
  if (s == nullptr) return nullptr;
  s->linkId = linkId;
  s->networkInterface = networkInterface == 0 ? sLOOPBACK : networkInterface;
  s->localOnly = localOnly;
  return s;
}

aErr aServer_Start(aServer* server) {
  if (server == nullptr) return aErrParam;
  if (server->started) return aErrBusy;
  const aErr err = sStart(server);
  if (err != aErrNone) {
    sStop(server);
    return err;
  }
  server->started = true;
  return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
  if (server == nullptr || *server == nullptr) return aErrParam;
  sStop(*server);
  delete *server;
  *server = nullptr;
  return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
  if (server == nullptr || port == nullptr) return aErrParam;
  *port = server->port;
  return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* networkInterface) {
  if (server == nullptr || networkInterface == nullptr) return aErrParam;
  *networkInterface = server->networkInterface;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (server == nullptr) return aErrParam;
  server->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (server == nullptr) return aErrParam;
  server->model = model;
  return aErrNone;
}

aErr aServer_SetSerialNumber(aServer* server, uint32_t serialNumber) {
  if (server == nullptr) return aErrParam;
  server->serialNumber = serialNumber;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  if (server == nullptr) return aErrParam;
  if (server->brokerActor == nullptr) return aErrNotReady;
  return zsock_signal(server->brokerActor, kFlushSignal) == 0 ? aErrNone : aErrResource;
}
