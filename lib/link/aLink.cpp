#include "link/aLink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "link/aLinkManagerInternal.h"
#include "link/aPacketDebug.h"
#include "link/aProtocol.h"
#include "link/aStreamClient.h"
#include "link/aStreamSerial.h"
#include "link/aStreamUSB.h"
#include "link/aStreamsocket.h"
#include "platform/aThread.h"
#include "platform/aTime.h"
#include "platform/qvusb_device.h"

namespace {

constexpr uint16_t aLINKCHECK = 0xCEED;
constexpr uint32_t kNoIdentifier = 0xFFFFFFFF;
constexpr uint32_t kReadyWaitMs = 2000;      // Start and Sync give up after this
constexpr uint32_t kIOErrorPauseMs = 100;     // between failed reads
constexpr uint32_t kIdlePauseMs = 10;         // after a read that did not wait for data
constexpr uint32_t kOutputWaitMs = 1000;      // output thread's idle wake-up
constexpr uint32_t kAwaitSliceMs = 50;        // AwaitFirst looks at the status this often
constexpr uint32_t kSyncSettleMs = 100;       // at most this for the late synchronisation answers
constexpr uint32_t kCallerParkMs = 10;        // input thread stays out this long after a reading caller
constexpr uint32_t kBusyReadSliceMs = 1;      // a waiter looks for the read turn this often
constexpr uint32_t kPoolFlushMs = 5;          // callers' pooled packets go out after this at the latest
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;
constexpr int32_t kMaxLogSize = 0x4000000;
constexpr int32_t kDefaultLogSize = 0x10000;

using Clock = std::chrono::steady_clock;

// What the input thread holds besides the link: a stop that comes before
// the thread has even begun (a link made, used by its caller alone and
// destroyed at once) cancels it here and lets it go, instead of waiting for
// the scheduler to run a thread that would only end.
struct InputTicket {
  enum : int { kPending, kRunning, kCancelled };
  std::atomic<int> state{kPending};
};

struct aLinkRecord {
  std::atomic<uint16_t> check{0};
  uint32_t linkId = 0;
  std::atomic<bool> running{false};
  std::atomic<int32_t> status{STOPPED};
  std::atomic<aPacketFifoId> inFifo{0};
  aPacket* current = nullptr;  // input thread's, or whoever holds `control` while it is down
  std::atomic<aPacketFifoId> outFifo{0};
  // The input thread and its ticket, made when the link first needs a
  // reader of its own (see InputStarter): under inputStartLock, and only
  // while running. `started` is the control's: set by a start, cleared by
  // the stop that undoes it.
  std::thread inThread;
  std::shared_ptr<struct InputTicket> inTicket;
  std::atomic<bool> inStarted{false};
  std::mutex inputStartLock;
  bool started = false;
  // Started by the first packet queued for it (callers write their own
  // packets while nothing is queued): under writerStartLock, and only
  // while running.
  aThreadHandle outThread = nullptr;
  std::atomic<bool> outStarted{false};
  std::mutex writerStartLock;
  std::atomic<bool> inReady{false};
  std::atomic<bool> outReady{false};
  aStream* stream = nullptr;
  aLinkSyncMachine sync{aLINKSYNC_SYNCED, 0};  // input thread's
  // aLink_Sync queued an attempt itself: the input thread starts its machine
  // at FIRST before it feeds the next byte, instead of waiting for a read to
  // come back empty (a USB read waits up to a second).
  std::atomic<bool> syncQueued{false};
  std::atomic<uint8_t> syncAddress{0};
  // Input thread's: answers to the synchronisation packets its own resyncs
  // sent that have not arrived yet, and until when they may still come. The
  // module answers every one, but the machine needs only two; the rest are
  // no one's replies and must not be taken for an address query's answer.
  int staleSyncAnswers = 0;
  Clock::time_point staleSyncUntil{};
  std::mutex packetLogLock;
  aPacketLog* packetLog = nullptr;
  int32_t packetLogSize = 0;
  bool packetLogEnabled = false;
  std::mutex userFilterLock;
  aLinkUserFilterProc userFilter = nullptr;
  void* userFilterRef = nullptr;
  std::atomic<bool> pooled{false};
  // One stream writer at a time: the output thread, or a caller that writes
  // its packet itself because nothing is queued or being written.
  std::mutex writeLock;
  // The output thread has taken a packet off the queue and not yet written
  // it; set while the queue's lock is held, so a packet is never seen
  // neither queued nor claimed.
  std::atomic<bool> writerBusy{false};
  // Callers may write directly (no pooling, and no direct write has failed
  // since the link started).
  std::atomic<bool> directOk{true};
  // Serialises start, stop, init, reset and teardown of this link.
  std::mutex control;
  bool torn = false;  // torn down: nothing may start it again
  // Readable from the moment a stop begins until the next start: the
  // stream's waits and the threads' pauses watch it, so a stop ends them at
  // once. Made by the first start, closed with the record.
  int wakeFd = -1;
  // Transport failures while running (see aLink_GetDropCount). Waiters on
  // `signal` wake when the link drops, stops, or when a thread comes up.
  std::atomic<uint32_t> drops{0};
  std::mutex signalLock;
  std::condition_variable signal;

  // The turn to read the stream and run what the bytes drive (`current`,
  // the synchronisation machine, the packet handling). The input thread
  // takes it for each read; a caller waiting for a packet takes it itself
  // (sCallerRead) when the stream can bound a read's wait and no user filter
  // is installed, so its reply needs no hand-over between threads. Taken
  // before pendingLock and writeLock.
  std::mutex readLock;
  std::atomic<bool> callersMayRead{false};  // the stream can bound a read's wait
  std::atomic<bool> hasUserFilter{false};
  // Callers inside a wait that reads; the input thread stays out while there
  // are any and for kCallerParkMs after the last left (a caller's next
  // request usually follows at once), unless told to resume.
  std::atomic<int> callersWaiting{0};
  std::atomic<int64_t> callerLeftMs{0};
  std::atomic<bool> resumeInput{false};
  std::mutex parkLock;
  std::condition_variable parkSignal;

  // Pooled packets that callers put while nothing was queued or being
  // written: gathered here and written by the caller itself when it next
  // reads or waits (or by the output thread after kPoolFlushMs), in one
  // stream write. Everything queued on the output FIFO is older: queueing
  // moves these onto the FIFO first.
  std::mutex pendingLock;
  uint8_t pending[aLINK_POOL_SIZE];
  std::atomic<size_t> pendingLength{0};
  Clock::time_point pendingSince;

  // Synchronisation packets sent since aLink_Sync began, and the zero-length
  // answers from the module's address that came after the link was in step
  // (the first two answers are the machine's).
  std::atomic<uint32_t> syncSent{0};
  std::atomic<uint32_t> lateSyncAnswers{0};
  std::atomic<bool> countingSyncAnswers{false};

  ~aLinkRecord() {
    if (inThread.joinable()) {
      // A link still running when the process ends (never destroyed).
      running = false;
      const uint64_t one = 1;
      if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
      { std::lock_guard<std::mutex> lock(parkLock); }
      parkSignal.notify_all();
      inThread.join();
    }
    if (wakeFd >= 0) close(wakeFd);
    aPacketLog_Destroy(&packetLog);
    aPacket_Destroy(&current);
    check = 0;
  }
};

struct aLinkEntry {
  uint32_t linkId = 0;
  uint32_t parentLinkId = 0;
  void* server = nullptr;
  aLinkServerDestroyProc serverDestroy = nullptr;
  uint32_t identifier = kNoIdentifier;
  uint16_t port = 0;
  uint32_t clientIndex = 0;
  linkType type = INVALID;
  int16_t useCount = 0;
  std::unique_ptr<aLinkRecord> link;
};
using EntryRef = std::shared_ptr<aLinkEntry>;

// "aLink_Managed": the table, newest entry first. Entries are shared: a
// caller that looked one up keeps it alive while the last holder tears the
// link down, so a concurrent destroy never frees memory under a caller.
std::mutex gLinkManaged;
std::list<EntryRef> gLinks;
uint32_t gNextLinkId = 1;
uint32_t gClientCounter = 0;  // clientIndex of the next new client link

// USB and serial links are named by the module's serial number, TCP/IP and
// client links by an IPv4 address: the two never match each other.
bool sSameKind(linkType a, linkType b) {
  auto kind = [](linkType t) { return t == USB || t == SERIAL ? 1 : t == TCPIP || t == NIMBEX ? 2 : 3; };
  return kind(a) == kind(b);
}

EntryRef sFind(uint32_t linkId) {
  if (linkId == 0) return nullptr;
  std::lock_guard<std::mutex> lock(gLinkManaged);
  for (auto& e : gLinks)
    if (e->linkId == linkId) return e;
  return nullptr;
}

EntryRef sFindByIdentifier(linkType type, uint32_t identifier) {
  std::lock_guard<std::mutex> lock(gLinkManaged);
  for (auto& e : gLinks)
    if (e->identifier == identifier && sSameKind(e->type, type)) {
      // A client link shares its address (a link server's) with no module:
      // a TCP/IP module at that address is another link.
      if ((type == TCPIP) != (e->type == TCPIP)) continue;
      return e;
    }
  return nullptr;
}

aLinkRecord* sRecord(const EntryRef& e) {
  return e && e->link && e->link->check == aLINKCHECK ? e->link.get() : nullptr;
}

EntryRef sNewEntry(linkType type, uint32_t identifier, uint16_t port) {
  try {
    auto e = std::make_shared<aLinkEntry>();
    e->link = std::make_unique<aLinkRecord>();
    e->type = type;
    e->identifier = identifier;
    e->port = port;
    std::lock_guard<std::mutex> lock(gLinkManaged);
    e->linkId = gNextLinkId++;
    if (gNextLinkId == 0) gNextLinkId = 1;
    e->link->linkId = e->linkId;
    gLinks.push_front(e);
    return e;
  } catch (...) {
    return nullptr;
  }
}

void sExtract(const EntryRef& e) {
  std::lock_guard<std::mutex> lock(gLinkManaged);
  gLinks.remove(e);
}

bool sAddHolder(const EntryRef& e) {
  std::lock_guard<std::mutex> lock(gLinkManaged);
  if (std::find(gLinks.begin(), gLinks.end(), e) == gLinks.end()) return false;
  ++e->useCount;
  return true;
}

int64_t sNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

bool sInputStaysOut(aLinkRecord* link);
bool sEnsureInput(aLinkRecord* link);

// Starts the input thread of each link whose callers stopped reading. A
// link starts without one: its callers read their replies themselves, and a
// link made, used and destroyed within a few milliseconds (a probe, a
// one-request tool) never costs a thread. One thread serves the whole
// process and sleeps while no link waits for its reader.
class InputStarter {
 public:
  static InputStarter& instance() {
    static InputStarter starter;
    return starter;
  }

  // The link is running without an input thread: it gets one as soon as
  // its callers leave the stream to it. False when the starter's own thread
  // cannot be made.
  bool watch(aLinkRecord* link) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(lock_);
      try {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        links_.push_back(link);
      } catch (...) {
        return false;
      }
      // The new link is due a park's length from now: a starter that looks
      // sooner anyway is left asleep (links made one after another cost no
      // wake-up each).
      wake = sNowMs() + kCallerParkMs < sleepsUntil_;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // After this returns the starter no longer looks at the link.
  void forget(aLinkRecord* link) {
    std::lock_guard<std::mutex> lock(lock_);
    links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
  }

  // Something changed that may need the reader now (a drop, a
  // synchronisation, a user filter): look at once.
  void nudge() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      nudged_ = true;
    }
    cv_.notify_one();
  }

  ~InputStarter() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  InputStarter() = default;

  void run() {
    std::unique_lock<std::mutex> lock(lock_);
    while (!stopping_) {
      nudged_ = false;
      if (links_.empty()) {
        sleepsUntil_ = kNever;
        cv_.wait(lock, [&] { return stopping_ || nudged_ || !links_.empty(); });
        continue;
      }
      const int64_t now = sNowMs();
      int64_t next = now + kCallerParkMs;  // while callers wait, as often as a parked reader looks
      for (auto it = links_.begin(); it != links_.end();) {
        aLinkRecord* link = *it;
        if (link->inStarted) {
          it = links_.erase(it);  // started by a caller that needed it at once
          continue;
        }
        if (link->running && sInputStaysOut(link)) {
          if (link->callersWaiting == 0) next = std::min<int64_t>(next, link->callerLeftMs + kCallerParkMs);
          ++it;
          continue;
        }
        // A stopping link is forgotten by its stop; a failed start is
        // tried again by the next nudge or look.
        if (link->running && !sEnsureInput(link)) {
          ++it;
          continue;
        }
        it = links_.erase(it);
      }
      sleepsUntil_ = std::max<int64_t>(now + 1, next);
      cv_.wait_for(lock, std::chrono::milliseconds(sleepsUntil_ - now), [&] { return stopping_ || nudged_; });
    }
  }

  static constexpr int64_t kNever = INT64_MAX;

  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<aLinkRecord*> links_;
  bool nudged_ = false;
  bool stopping_ = false;
  int64_t sleepsUntil_ = kNever;  // when the thread looks next on its own
  std::thread thread_;
};

// Sleeps up to ms, returning as soon as the link is told to stop.
void sPause(aLinkRecord* link, uint32_t ms) {
  if (!link->running) return;
  pollfd p{link->wakeFd, POLLIN, 0};
  poll(&p, 1, static_cast<int>(ms));
}

// Wakes every waiter on link->signal to look at the link again.
void sSignal(aLinkRecord* link) {
  { std::lock_guard<std::mutex> lock(link->signalLock); }
  link->signal.notify_all();
}

// Makes a parked input thread look at the link again (or the starter, when
// the link has none yet).
void sNudgeInput(aLinkRecord* link) {
  if (!link->inStarted) {
    if (link->running) InputStarter::instance().nudge();
    return;
  }
  { std::lock_guard<std::mutex> lock(link->parkLock); }
  link->parkSignal.notify_all();
}

// Something needs the input thread now (a user filter, a synchronisation):
// started if the link has none yet, else woken from its park.
void sCallInput(aLinkRecord* link) {
  if (link->running && !link->inStarted) sEnsureInput(link);
  sNudgeInput(link);
}

void sWake(aLinkRecord* link) {
  const uint64_t one = 1;
  if (link->wakeFd >= 0) (void)!write(link->wakeFd, &one, sizeof one);
  sSignal(link);
  sNudgeInput(link);
}

// The transport failed: counted once per failure, however long it lasts.
// The status changes first, so a woken waiter finds the link down.
void sNoteDrop(aLinkRecord* link) {
  if (link->status.exchange(IO_ERROR) == IO_ERROR) return;
  {
    std::lock_guard<std::mutex> lock(link->signalLock);
    ++link->drops;
  }
  link->signal.notify_all();
  sNudgeInput(link);  // the input thread mends the link, also when a caller found the failure
}

void sLog(aLinkRecord* link, uint8_t direction, const uint8_t* wire, size_t length) {
  std::lock_guard<std::mutex> lock(link->packetLogLock);
  if (link->packetLog != nullptr)
    aPacketLog_Put(link->packetLog, direction, static_cast<uint32_t>(length), wire);
}

// ---- callers' pooled packets -----------------------------------------------

// Writes the gathered packets in one stream write. Callers hold pendingLock.
void sWritePendingLocked(aLinkRecord* link) {
  const size_t length = link->pendingLength;
  if (length == 0) return;
  std::lock_guard<std::mutex> hold(link->writeLock);
  for (size_t at = 0; at + 2 <= length; at += 2u + link->pending[at + 1])
    sLog(link, aPACKETLOG_SENT, link->pending + at, 2u + link->pending[at + 1]);
  // A failed write is the module's loss, as for the output thread's writes.
  if (link->stream != nullptr) aStream_Write(link->stream, link->pending, length);
  link->pendingLength = 0;
}

void sFlushPending(aLinkRecord* link) {
  if (link->pendingLength == 0) return;
  std::lock_guard<std::mutex> lock(link->pendingLock);
  sWritePendingLocked(link);
}

// Moves the gathered packets onto the output FIFO, where they come before
// whatever is queued next. Callers hold pendingLock.
void sSpillPendingLocked(aLinkRecord* link) {
  const size_t length = link->pendingLength;
  for (size_t at = 0; at + 2 <= length; at += 2u + link->pending[at + 1]) {
    aPacket* p = aPacket_CreateWithData(link->pending[at], link->pending[at + 1], link->pending + at + 2);
    if (p != nullptr) aPacketFifo_Put(link->outFifo, p);
    aPacket_Destroy(&p);
  }
  link->pendingLength = 0;
}

void* sOutPipeProcess(void* argument);

// Starts the output thread if it is not running yet. False when the link
// is not running or the thread cannot be started.
bool sEnsureWriter(aLinkRecord* link) {
  if (link->outStarted) return true;
  std::lock_guard<std::mutex> lock(link->writerStartLock);
  if (link->outThread == nullptr && link->running) link->outThread = aThread_Create(sOutPipeProcess, link);
  link->outStarted = link->outThread != nullptr;
  return link->outStarted;
}

// Every packet for the output thread goes through here, so that it never
// overtakes packets a caller has gathered. A stopped link keeps what is
// queued for its stop (or its next start).
aErr sQueue(aLinkRecord* link, const aPacket* packet) {
  aErr err;
  {
    std::lock_guard<std::mutex> lock(link->pendingLock);
    sSpillPendingLocked(link);
    err = aPacketFifo_Put(link->outFifo, packet);
  }
  if (err == aErrNone && link->running && !sEnsureWriter(link) && link->running) err = aErrResource;
  return err;
}

// With pooled writes, a caller's packet is gathered for the caller's own
// write when nothing is queued or being written (or it joins packets
// gathered already); a full pool is written at once. False when it must be
// queued.
bool sGatherPooled(aLinkRecord* link, const aPacket* packet) {
  if (!aVALIDPACKET(packet) || !link->pooled || !link->running || link->status != RUNNING) return false;
  std::lock_guard<std::mutex> lock(link->pendingLock);
  if (link->pendingLength == 0) {
    // The queue is looked at before the busy mark, as for direct writes.
    if (aPacketFifo_GetLength(link->outFifo) != 0 || link->writerBusy) return false;
    link->pendingSince = Clock::now();
  }
  const size_t length = link->pendingLength + aPacket_WireForm(packet, link->pending + link->pendingLength);
  link->pendingLength = length;
  if (length > aLINK_POOL_THRESHOLD) sWritePendingLocked(link);
  // The output thread sends what a caller leaves unsent.
  sEnsureWriter(link);
  return true;
}

// ---- input thread ----------------------------------------------------------

void sStartSync(aLinkRecord* link) {
  link->syncQueued = false;
  link->status = SYNCING;
  link->sync.state = aLINKSYNC_START;
  aPacket_Reset(link->current);
  for (int i = 0; i < aPROTOCOL_SYNC_COUNT; ++i) {
    aPacket* p = aLink_CreateSyncPacket();
    const aErr err = sQueue(link, p);
    aPacket_Destroy(&p);
    if (err != aErrNone) return;  // stays START: the next byte tries again
    ++link->syncSent;
    ++link->staleSyncAnswers;
  }
  link->sync.state = aLINKSYNC_FIRST;
}

// Hands a complete packet on; *queued tells whether it went onto the input
// FIFO.
aErr sHandlePacket(aLinkRecord* link, bool* queued) {
  aPacket* packet = link->current;
  uint8_t wire[aMAXPACKETWIREBYTES];
  const size_t length = aPacket_WireForm(packet, wire);
  sLog(link, aPACKETLOG_RECEIVED, wire, length);

  // A late answer to one of this thread's own synchronisation packets.
  if (packet->dataSize == 0 && link->staleSyncAnswers > 0 && packet->address == link->syncAddress) {
    if (Clock::now() < link->staleSyncUntil) {
      --link->staleSyncAnswers;
      aPacket_Reset(packet);
      // aLink_Sync waits for every answer to the packets sent meanwhile.
      if (link->countingSyncAnswers) {
        {
          std::lock_guard<std::mutex> lock(link->signalLock);
          ++link->lateSyncAnswers;
        }
        link->signal.notify_all();
      }
      return aErrNone;
    }
    link->staleSyncAnswers = 0;
  }
  bool consumed = false;
  {
    std::lock_guard<std::mutex> lock(link->userFilterLock);
    if (link->userFilter != nullptr) consumed = link->userFilter(packet, link->userFilterRef);
  }
  aErr err = aErrNone;
  if (!consumed) {
    if (aLink_IsHeartbeatRequest(packet)) {
      aPacket* reply = aLink_CreateHeartbeatReply(packet);
      err = reply == nullptr ? aErrMemory : sQueue(link, reply);
      aPacket_Destroy(&reply);
    } else {
      err = aPacketFifo_Put(link->inFifo, packet);
      *queued = err == aErrNone;
      if (link->countingSyncAnswers && packet->dataSize == 0 && packet->address == link->syncAddress) {
        {
          std::lock_guard<std::mutex> lock(link->signalLock);
          ++link->lateSyncAnswers;
        }
        link->signal.notify_all();
      }
    }
  }
  aPacket_Reset(packet);
  return err;
}

void sSyncByte(aLinkRecord* link, uint8_t byte) {
  switch (aLinkSync_Feed(&link->sync, byte)) {
    case aLINKSYNC_RESTART:
      sStartSync(link);
      break;
    case aLINKSYNC_DONE:
      link->syncAddress = link->sync.address;
      // The two answers the machine took were among those outstanding.
      link->staleSyncAnswers = std::max(0, link->staleSyncAnswers - 2);
      link->staleSyncUntil = Clock::now() + std::chrono::milliseconds(kSyncSettleMs);
      aPacket_Reset(link->current);
      link->status = RUNNING;
      sSignal(link);
      break;
    case aLINKSYNC_CONTINUE:
      break;
  }
}

enum ReadStep { kReadNothing, kReadByte, kReadQueued, kReadFailed };

// Reads one byte and feeds it on: synchronisation, packet assembly, packet
// handling. waitMs < 0 waits the stream's own interval. The caller holds
// readLock.
ReadStep sReadStep(aLinkRecord* link, int64_t waitMs) {
  uint8_t byte = 0;
  const aErr err = waitMs < 0 ? aStream_Read(link->stream, &byte, 1)
                              : aStream_ReadWithin(link->stream, &byte, static_cast<uint32_t>(waitMs));
  if (err != aErrNone && err != aErrNotReady) {
    sNoteDrop(link);
    return kReadFailed;
  }
  // The stream works again after failing: bytes may have been lost, so the
  // framing is unknown until the module answers a synchronisation.
  if (link->status == IO_ERROR) sStartSync(link);
  if (err == aErrNotReady) {
    if (link->status == SYNCING) sStartSync(link);
    return kReadNothing;
  }
  if (link->status == SYNCING) {
    if (link->syncQueued.exchange(false)) {
      link->sync.state = aLINKSYNC_FIRST;
      aPacket_Reset(link->current);
    }
    sSyncByte(link, byte);
    return kReadByte;
  }
  if (aPacket_AddByte(link->current, byte) != aErrNone) {
    sStartSync(link);
    return kReadByte;
  }
  if (!aPacket_IsComplete(link->current)) return kReadByte;
  bool queued = false;
  if (sHandlePacket(link, &queued) != aErrNone) link->status = PACKET_ERROR;
  return queued ? kReadQueued : kReadByte;
}

// Whether the input thread leaves the stream to waiting callers: while one
// waits, and for a short while after the last left, since its next request
// usually follows at once. Not with a user filter (it runs on the input
// thread) nor while the link is out of step or failing (the input thread
// mends that).
bool sInputStaysOut(aLinkRecord* link) {
  if (!link->callersMayRead || link->hasUserFilter || link->status != RUNNING) return false;
  return link->callersWaiting > 0 || sNowMs() < link->callerLeftMs + kCallerParkMs;
}

void sParkInput(aLinkRecord* link) {
  std::unique_lock<std::mutex> lock(link->parkLock);
  link->parkSignal.wait_for(lock, std::chrono::milliseconds(kCallerParkMs),
                            [&] { return !link->running || !sInputStaysOut(link); });
}

void* sInPipeProcess(void* argument) {
  auto* link = static_cast<aLinkRecord*>(argument);
  link->inReady = true;
  sSignal(link);
  while (link->running) {
    if (sInputStaysOut(link)) {
      sParkInput(link);
      continue;
    }
    ReadStep step;
    Clock::duration took;
    {
      std::lock_guard<std::mutex> turn(link->readLock);
      if (!link->running) break;
      const auto before = Clock::now();
      // The turn is kept while a packet is under way, so that a waiting
      // caller gets it whole from the FIFO rather than its remains.
      do step = sReadStep(link, -1);
      while (step == kReadByte && link->running);
      took = Clock::now() - before;
    }
    if (step == kReadFailed) {
      sPause(link, kIOErrorPauseMs);
    } else if (step == kReadNothing && took < std::chrono::milliseconds(1)) {
      // Device and socket streams wait a while for data before saying there
      // is none; a stream that answers at once must not make this thread
      // spin (nor flood a silent module with synchronisation attempts).
      sPause(link, kIdlePauseMs);
    }
  }
  return nullptr;
}

// One slice of a caller's wait for a packet that proc accepts, reading the
// stream itself when it gets the turn: the reply then needs no hand-over
// from the input thread. Packets that are not the caller's go onto the
// input FIFO as the input thread would queue them. When another thread has
// the turn, the caller waits on the FIFO and looks for the turn again soon.
aPacket* sCallerReadSlice(aLinkRecord* link, aPacketFifoId fifo, aPacketFifoFilterProc proc, const void* reference,
                          uint32_t sliceMs, int64_t* lastExamined) {
  if (aPacket* p = aPacketFifo_AwaitFirstAfter(fifo, proc, reference, 0, lastExamined)) return p;
  uint32_t pauseMs = std::min(sliceMs, kBusyReadSliceMs);
  {
    std::unique_lock<std::mutex> turn(link->readLock, std::try_to_lock);
    if (turn.owns_lock()) {
      const auto end = Clock::now() + std::chrono::milliseconds(sliceMs);
      pauseMs = 0;
      while (link->running && link->status == RUNNING && !link->hasUserFilter && link->stream != nullptr) {
        const auto now = Clock::now();
        if (now >= end) break;
        const int64_t left =
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        const ReadStep step = sReadStep(link, left);
        if (step == kReadQueued) {
          if (aPacket* p = aPacketFifo_AwaitFirstAfter(fifo, proc, reference, 0, lastExamined)) return p;
        } else if (step == kReadFailed) {
          break;
        } else if (step == kReadNothing) {
          // A read that gave up at once (a wake-up, a tolerated device
          // error) must not turn the wait into a spin.
          if (Clock::now() - now < std::chrono::milliseconds(1)) pauseMs = std::min(sliceMs, kBusyReadSliceMs);
          break;
        }
      }
    }
  }
  if (pauseMs == 0) return nullptr;
  return aPacketFifo_AwaitFirstAfter(fifo, proc, reference, pauseMs, lastExamined);
}

// Counts a caller among the waiters that read, for as long as it waits.
class WaitingCaller {
 public:
  WaitingCaller(aLinkRecord* link) : link_(link) { ++link_->callersWaiting; }
  ~WaitingCaller() {
    link_->callerLeftMs = sNowMs();
    --link_->callersWaiting;
  }
  WaitingCaller(const WaitingCaller&) = delete;
  WaitingCaller& operator=(const WaitingCaller&) = delete;

 private:
  aLinkRecord* link_;
};

// ---- output thread ---------------------------------------------------------

void sSend(aLinkRecord* link, aPacket* packet, uint8_t* pool) {
  size_t length;
  if (link->pooled) {
    length = aLink_PoolPackets(link->outFifo, packet, pool);
  } else {
    length = aPacket_WireForm(packet, pool);
  }
  // Logged before the write: the module may answer before the write call
  // returns, and the log must show a request ahead of its reply.
  for (size_t at = 0; at + 2 <= length; at += 2u + pool[at + 1])
    sLog(link, aPACKETLOG_SENT, pool + at, 2u + pool[at + 1]);
  // A failed write is the module's loss: the input side notices a dead
  // transport and the layers above time out on their replies.
  aStream_Write(link->stream, pool, length);
}

// The output thread's queue filter: takes the first packet and marks the
// thread busy before the packet leaves the queue.
bool sClaim(const aPacket*, const void* reference) {
  static_cast<aLinkRecord*>(const_cast<void*>(reference))->writerBusy = true;
  return true;
}

// What was queued before the stop still goes out (the route release last).
void sDrainOutput(aLinkRecord* link, uint8_t* pool) {
  while (aPacket* packet = aPacketFifo_GetFirst(link->outFifo, sClaim, link)) {
    {
      std::lock_guard<std::mutex> hold(link->writeLock);
      sSend(link, packet, pool);
      link->writerBusy = false;
    }
    aPacket_Destroy(&packet);
  }
}

void* sOutPipeProcess(void* argument) {
  auto* link = static_cast<aLinkRecord*>(argument);
  uint8_t pool[aLINK_POOL_SIZE];
  link->outReady = true;
  sSignal(link);
  while (link->running) {
    // With pooled writes the thread also sends what a caller gathered and
    // left unsent (a caller that puts and never reads).
    const bool pooling = link->pooled || link->pendingLength != 0;
    aPacket* packet = aPacketFifo_AwaitFirst(link->outFifo, sClaim, link, pooling ? kPoolFlushMs : kOutputWaitMs);
    if (packet == nullptr) {
      if (link->pendingLength != 0) {
        std::lock_guard<std::mutex> lock(link->pendingLock);
        if (Clock::now() - link->pendingSince >= std::chrono::milliseconds(kPoolFlushMs)) sWritePendingLocked(link);
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(link->writeLock);
      sSend(link, packet, pool);
      link->writerBusy = false;
    }
    aPacket_Destroy(&packet);
  }
  sDrainOutput(link, pool);
  return nullptr;
}

// A caller's packet written on the caller's thread when the output thread
// has nothing queued or in hand, which saves handing it over; the order on
// the wire stays the order of the calls. False when it must be queued.
bool sWriteDirect(aLinkRecord* link, const aPacket* packet) {
  if (!aVALIDPACKET(packet) || !link->directOk || link->pooled || !link->running || link->status != RUNNING ||
      link->pendingLength != 0)
    return false;
  std::unique_lock<std::mutex> hold(link->writeLock, std::try_to_lock);
  // The queue is looked at before the busy mark: a packet taken off the
  // queue in between was marked busy before it left.
  if (!hold.owns_lock() || !link->running || link->stream == nullptr || aPacketFifo_GetLength(link->outFifo) != 0 ||
      link->writerBusy)
    return false;
  uint8_t wire[aMAXPACKETWIREBYTES];
  const size_t length = aPacket_WireForm(packet, wire);
  sLog(link, aPACKETLOG_SENT, wire, length);
  // A failed write is the module's loss, as for queued packets; later
  // packets go through the queue, so a stalled transport never holds a
  // caller again.
  if (aStream_Write(link->stream, wire, length) != aErrNone) link->directOk = false;
  return true;
}

// Starts the input thread if it is not running yet. False when the link
// is not running or the thread cannot be started.
bool sEnsureInput(aLinkRecord* link) {
  if (link->inStarted) return true;
  std::lock_guard<std::mutex> lock(link->inputStartLock);
  if (!link->inThread.joinable() && link->running) {
    try {
      auto ticket = std::make_shared<InputTicket>();
      link->inThread = std::thread([ticket, link] {
        int pending = InputTicket::kPending;
        if (ticket->state.compare_exchange_strong(pending, InputTicket::kRunning)) sInPipeProcess(link);
      });
      link->inTicket = std::move(ticket);
    } catch (...) {
      return false;
    }
  }
  link->inStarted = link->inThread.joinable();
  return link->inStarted;
}

// ---- lifecycle (callers hold link->control) --------------------------------

aErr sQueueRoute(aLinkRecord* link, uint8_t value) {
  aPacket* p = aLink_CreateRoutePacket(value);
  if (p == nullptr) return aErrMemory;
  const aErr err = sQueue(link, p);
  aPacket_Destroy(&p);
  return err;
}

aErr sStop(aLinkRecord* link) {
  const int32_t status = link->status;
  if (status == STOPPING || status == STOPPED) return aErrNone;
  if (!link->started) return aErrNone;
  link->status = STOPPING;
  // Clearing `running` before queueing the release means the output thread
  // is woken by that very packet and finds `running` false afterwards; the
  // wake-up ends the input thread's wait for a byte. Once forgotten by the
  // starter, the link gets no input thread it does not have yet.
  link->running = false;
  InputStarter::instance().forget(link);
  sQueueRoute(link, aPROTOCOL_ROUTE_RELEASE);
  sWake(link);
  aErr err = aErrNone;
  {
    std::lock_guard<std::mutex> lock(link->inputStartLock);
    int pending = InputTicket::kPending;
    try {
      // A link whose callers did all the reading never had one.
      if (link->inThread.joinable()) {
        if (link->inTicket->state.compare_exchange_strong(pending, InputTicket::kCancelled))
          link->inThread.detach();  // it ends without touching the link
        else
          link->inThread.join();
      }
    } catch (const std::system_error&) {
      err = aErrUnknown;
    }
    link->inTicket.reset();
    link->inStarted = false;
  }
  {
    std::lock_guard<std::mutex> lock(link->writerStartLock);
    if (link->outThread != nullptr) {
      if (aThread_Destroy(&link->outThread) != 0) err = aErrUnknown;
    } else {
      // Never needed while running: the stop writes the rest itself.
      uint8_t pool[aLINK_POOL_SIZE];
      sDrainOutput(link, pool);
    }
    link->outStarted = false;
  }
  link->inReady = false;
  link->outReady = false;
  {
    // A caller that was reading has seen the wake-up and let go.
    std::lock_guard<std::mutex> turn(link->readLock);
    aPacket_Reset(link->current);
  }
  link->writerBusy = false;
  link->status = STOPPED;
  link->started = false;
  return err;
}

aErr sStart(aLinkRecord* link) {
  if (link->torn) return aErrParam;
  if (link->running) return aErrNone;
  if (link->stream == nullptr) return aErrParam;
  if (link->wakeFd < 0) {
    link->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link->wakeFd < 0) return aErrResource;
  } else {
    uint64_t pending = 0;  // the last stop's wake-up
    (void)!read(link->wakeFd, &pending, sizeof pending);
  }
  aStream_WatchWake(link->stream, link->wakeFd);  // streams without waits say aErrMode
  link->directOk = true;
  link->callersMayRead = aStream_CanReadWithin(link->stream);
  {
    std::lock_guard<std::mutex> lock(link->userFilterLock);
    link->hasUserFilter = link->userFilter != nullptr;
  }
  // The first request usually follows at once and its caller reads the
  // answer itself: the input thread begins by staying out.
  link->callerLeftMs = sNowMs();
  {
    std::lock_guard<std::mutex> turn(link->readLock);
    link->sync = aLinkSyncMachine{aLINKSYNC_SYNCED, 1};
  }
  link->inReady = false;
  link->outReady = false;
  // No handshake with the threads: the link is in step from here on until a
  // read says otherwise, and what is queued meanwhile waits for them.
  link->status = RUNNING;
  link->running = true;
  link->started = true;
  // The input thread comes when callers leave the stream to it; at once
  // when they never read it (or a user filter must see every packet).
  const bool readerNow = !link->callersMayRead || link->hasUserFilter;
  if (readerNow ? !sEnsureInput(link) : !InputStarter::instance().watch(link)) {
    link->running = false;
    link->status = STOPPED;
    link->started = false;
    return aErrResource;
  }
  if (!link->callersMayRead) {
    // Only the input thread reads such a stream: both threads are brought up
    // and the link must still be in step by then (a stream that is down at
    // once, such as a client stream whose server is going, fails the start).
    if (!sEnsureWriter(link)) return aErrResource;
    std::unique_lock<std::mutex> lock(link->signalLock);
    if (!link->signal.wait_for(lock, std::chrono::milliseconds(kReadyWaitMs),
                               [&] { return link->inReady && link->outReady && link->status == RUNNING; }))
      return aErrIndexRange;
  }
  // The route is taken at once by this thread when nothing waits to go out
  // before it (packets put while the link was stopped).
  aPacket* route = aLink_CreateRoutePacket(aPROTOCOL_ROUTE_TAKE);
  if (route == nullptr) return aErrMemory;
  const bool direct = sWriteDirect(link, route);
  aPacket_Destroy(&route);
  return direct ? aErrNone : sQueueRoute(link, aPROTOCOL_ROUTE_TAKE);
}

void sDropResources(aLinkRecord* link) {
  aPacketFifoId in = link->inFifo.exchange(0), out = link->outFifo.exchange(0);
  if (in != 0) aPacketFifo_Destroy(&in);
  if (out != 0) aPacketFifo_Destroy(&out);
  std::lock_guard<std::mutex> turn(link->readLock);
  std::lock_guard<std::mutex> gathered(link->pendingLock);
  link->pendingLength = 0;
  std::lock_guard<std::mutex> hold(link->writeLock);
  if (link->stream != nullptr) aStream_Destroy(&link->stream);
}

uint32_t sInit(aLinkRecord* link, uint32_t linkId, aStream* stream) {
  if (link->running || link->torn) {
    if (stream != nullptr) aStream_Destroy(&stream);
    return 0;
  }
  sDropResources(link);
  link->check = aLINKCHECK;
  link->linkId = linkId;
  {
    std::lock_guard<std::mutex> turn(link->readLock);
    std::lock_guard<std::mutex> hold(link->writeLock);
    link->stream = stream;
  }
  link->status = stream != nullptr ? STOPPED : INVALID_LINK_STREAM;
  link->inFifo = aPacketFifo_Create();
  link->outFifo = aPacketFifo_Create();
  if (link->current == nullptr) link->current = aPacket_Create();
  aPacket_Reset(link->current);
  {
    std::lock_guard<std::mutex> lock(link->packetLogLock);
    aPacketLog_Destroy(&link->packetLog);
    link->packetLogSize = 0;
    link->packetLogEnabled = false;
  }
  {
    std::lock_guard<std::mutex> lock(link->userFilterLock);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    link->hasUserFilter = false;
  }
  link->pooled = false;
  if (link->inFifo == 0 || link->outFifo == 0 || link->current == nullptr) {
    sDropResources(link);
    link->check = 0;
    return 0;
  }
  return linkId;
}

// The last holder is gone (or creation failed): take the link out of the
// table and release everything it owns. Threads that still hold the entry
// find the link stopped and its FIFOs gone.
aErr sTeardown(const EntryRef& e) {
  sExtract(e);
  aLinkRecord* link = e->link.get();
  if (link == nullptr) return aErrUnknown;
  {
    std::lock_guard<std::mutex> lock(link->userFilterLock);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
  }
  // The server goes while the link it serves is still whole: its requests
  // in flight end on a link that stops under them, not on freed queues.
  if (e->server != nullptr && e->serverDestroy != nullptr) e->serverDestroy(e->server);
  e->server = nullptr;
  aErr result;
  {
    std::lock_guard<std::mutex> lock(link->control);
    sStop(link);
    link->torn = true;
    link->status = INVALID_LINK_STREAM;
    aPacketFifoId in = link->inFifo.exchange(0), out = link->outFifo.exchange(0);
    if (in != 0) aPacketFifo_Destroy(&in);
    result = out != 0 ? aPacketFifo_Destroy(&out) : aErrUnknown;
    std::lock_guard<std::mutex> turn(link->readLock);
    std::lock_guard<std::mutex> hold(link->writeLock);
    if (link->stream != nullptr) aStream_Destroy(&link->stream);
    link->check = 0;
  }
  if (e->parentLinkId != 0) {
    uint32_t parent = e->parentLinkId;
    aLink_Destroy(&parent);
  }
  return result;
}

aErr sOpenStream(const aLinkEntry& e, aStream** stream) {
  *stream = nullptr;
  switch (e.type) {
    case USB:
      return aStream_CreateUSB(e.identifier, stream);
    case TCPIP:
      return aStream_CreateSocket(e.identifier, e.port, stream);
    case NIMBEX:
      return aStream_CreateClient(e.identifier, e.port, stream);
    default:
      return aErrParam;
  }
}

// Shared tail of the create calls: the stream is made, the entry exists.
uint32_t sFinishCreate(const EntryRef& e, aStream* stream, bool synchronise) {
  aLinkRecord* link = e->link.get();
  aErr err = aErrNone;
  {
    std::lock_guard<std::mutex> lock(link->control);
    if (sInit(link, e->linkId, stream) == 0) err = aErrResource;
    if (err == aErrNone) err = sStart(link);
  }
  if (err == aErrNone && synchronise) err = aLink_Sync(e->linkId);
  if (err == aErrNone && synchronise) err = aLink_ForceRoute(e->linkId, aPROTOCOL_ROUTE_TAKE);
  if (err == aErrNone && sAddHolder(e)) return e->linkId;
  sTeardown(e);
  return 0;
}

uint32_t sShare(const EntryRef& e) { return sAddHolder(e) ? e->linkId : 0; }

}  // namespace

// ---- specifiers ------------------------------------------------------------

linkSpec* aLinkSpec_Create(linkType type) {
  auto* spec = new (std::nothrow) linkSpec;
  if (spec == nullptr) return nullptr;
  std::memset(spec, 0, sizeof *spec);
  spec->type = type;
  return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
  if (spec == nullptr) return nullptr;
  auto* copy = new (std::nothrow) linkSpec;
  if (copy != nullptr) std::memcpy(copy, spec, sizeof *copy);
  return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
  if (spec == nullptr || *spec == nullptr) return aErrParam;
  delete *spec;
  *spec = nullptr;
  return aErrNone;
}

// ---- creation --------------------------------------------------------------

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
  if (serialNumber == 0) return 0;
  if (EntryRef e = sFindByIdentifier(USB, serialNumber))
    return e->server != nullptr ? 0 : sShare(e);
  EntryRef e = sNewEntry(USB, serialNumber, 0);
  if (!e) return 0;
  aStream* stream = nullptr;
  if (sOpenStream(*e, &stream) != aErrNone) {
    sTeardown(e);
    return 0;
  }
  return sFinishCreate(e, stream, true);
}

uint32_t aLink_CreateTCPIP(uint32_t address, uint16_t port) {
  if (EntryRef e = sFindByIdentifier(TCPIP, address)) return sShare(e);
  EntryRef e = sNewEntry(TCPIP, address, port);
  if (!e) return 0;
  aStream* stream = nullptr;
  if (sOpenStream(*e, &stream) != aErrNone) {
    sTeardown(e);
    return 0;
  }
  return sFinishCreate(e, stream, false);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* device, uint32_t baudRate) {
  if (EntryRef e = sFindByIdentifier(SERIAL, serialNumber)) return sShare(e);
  const int baudIndex = aLink_BaudIndex(baudRate);
  if (baudIndex < 0 || device == nullptr) return 0;
  EntryRef e = sNewEntry(SERIAL, serialNumber, 0);
  if (!e) return 0;
  aStream* stream = nullptr;
  if (aStream_CreateSerial(device, baudIndex, false, 0, 0, &stream) != aErrNone) {
    sTeardown(e);
    return 0;
  }
  return sFinishCreate(e, stream, false);
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingLinkId) {
  if (existingLinkId != 0) {
    EntryRef e = sFind(existingLinkId);
    return e ? sShare(e) : 0;
  }
  EntryRef e = sNewEntry(NIMBEX, address, port);
  if (!e) return 0;
  {
    std::lock_guard<std::mutex> lock(gLinkManaged);
    e->clientIndex = gClientCounter++;
  }
  aStream* stream = nullptr;
  if (sOpenStream(*e, &stream) != aErrNone) {
    sTeardown(e);
    return 0;
  }
  return sFinishCreate(e, stream, false);
}

aErr aLink_AttachServer(uint32_t linkId, void* server, aLinkServerDestroyProc destroy) {
  if (server == nullptr || destroy == nullptr) return aErrParam;
  EntryRef e = sFind(linkId);
  if (sRecord(e) == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(gLinkManaged);
  // Served links are reached through the server only: a link that other
  // holders use directly, or that is served already, cannot take one.
  if (e->server != nullptr || e->useCount != 1) return aErrBusy;
  e->server = server;
  e->serverDestroy = destroy;
  return aErrNone;
}

aErr aLink_SetParent(uint32_t linkId, uint32_t parentLinkId) {
  EntryRef e = sFind(linkId);
  if (!e || (parentLinkId != 0 && !sFind(parentLinkId))) return aErrParam;
  std::lock_guard<std::mutex> lock(gLinkManaged);
  e->parentLinkId = parentLinkId;
  return aErrNone;
}

uint32_t aLink_Create(aStream* stream) {
  if (!aVALIDSTREAM(stream)) {
    if (stream != nullptr) aStream_Destroy(&stream);
    return 0;
  }
  EntryRef e = sNewEntry(INVALID, kNoIdentifier, 0);
  if (!e) {
    aStream_Destroy(&stream);
    return 0;
  }
  return sFinishCreate(e, stream, false);
}

size_t aLinkManager_Count() {
  std::lock_guard<std::mutex> lock(gLinkManaged);
  return gLinks.size();
}

// ---- lifecycle -------------------------------------------------------------

uint32_t aLink_Init(uint32_t linkId, aStream* stream) {
  EntryRef e = sFind(linkId);
  if (!e || !e->link) {
    if (stream != nullptr) aStream_Destroy(&stream);
    return 0;
  }
  std::lock_guard<std::mutex> lock(e->link->control);
  return sInit(e->link.get(), linkId, stream);
}

aErr aLink_Start(uint32_t linkId) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(link->control);
  return sStart(link);
}

aErr aLink_Stop(uint32_t linkId) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(link->control);
  return sStop(link);
}

aErr aLink_Sync(uint32_t linkId) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  // The attempt goes out now; the input thread takes it up with the first
  // answer byte (the mark is set before the packets can draw an answer).
  {
    std::lock_guard<std::mutex> lock(link->signalLock);
    link->syncSent = 0;
    link->lateSyncAnswers = 0;
  }
  link->countingSyncAnswers = true;
  link->syncQueued = true;
  link->status = SYNCING;
  sCallInput(link);
  for (int i = 0; i < aPROTOCOL_SYNC_COUNT; ++i) {
    aPacket* p = aLink_CreateSyncPacket();
    if (sQueue(link, p) == aErrNone) ++link->syncSent;
    aPacket_Destroy(&p);
  }
  aErr err = aErrNotReady;
  auto all = [](const aPacket*, const void*) { return true; };
  {
    std::unique_lock<std::mutex> lock(link->signalLock);
    if (link->signal.wait_for(lock, std::chrono::milliseconds(kReadyWaitMs), [&] { return link->status == RUNNING; }))
      err = aErrNone;
    aPacketFifo_DrainPackets(link->outFifo, all, nullptr);
    // The module answers every synchronisation packet; the machine took two
    // answers, the rest follow as zero-length packets and are discarded
    // with whatever else came meanwhile. Waits for them, at most
    // kSyncSettleMs (a module that does not answer, or answers lost to a
    // restarted attempt).
    if (err == aErrNone)
      link->signal.wait_for(lock, std::chrono::milliseconds(kSyncSettleMs),
                            [&] { return link->lateSyncAnswers + 2 >= link->syncSent || link->status != RUNNING; });
    else
      link->signal.wait_for(lock, std::chrono::milliseconds(kSyncSettleMs), [&] { return !link->running.load(); });
  }
  link->countingSyncAnswers = false;
  {
    std::lock_guard<std::mutex> lock(link->pendingLock);
    link->pendingLength = 0;
  }
  aPacketFifo_DrainPackets(link->inFifo, all, nullptr);
  return err;
}

aErr aLink_ForceRoute(uint32_t linkId, uint8_t value) {
  EntryRef e = sFind(linkId);
  if (!e) return aErrNotFound;
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  return sQueueRoute(link, value);
}

aErr aLink_Reset(uint32_t linkId) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  if (e->type != USB && e->type != TCPIP && e->type != NIMBEX) return aErrParam;
  // A client link of server mode: the module's own link (and its server) is
  // made anew first, so the new client stream meets a working server.
  if (e->parentLinkId != 0) {
    const aErr parent = aLink_Reset(e->parentLinkId);
    if (parent != aErrNone) return parent;
  }
  std::lock_guard<std::mutex> lock(link->control);
  if (link->torn) return aErrParam;
  sStop(link);
  sDropResources(link);
  // The server's filter stays: it must see the new stream's packets too.
  aLinkUserFilterProc filter = nullptr;
  void* filterRef = nullptr;
  if (e->server != nullptr) {
    std::lock_guard<std::mutex> filterLock(link->userFilterLock);
    filter = link->userFilter;
    filterRef = link->userFilterRef;
  }
  aStream* stream = nullptr;
  aErr err = aErrNone;
  for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
    if (attempt > 0) aTime_MSSleep(kResetPauseMs);
    err = sOpenStream(*e, &stream);
    if (err == aErrNone) break;
  }
  // Without a stream the link stays stopped, but with working FIFOs so
  // callers get clean results rather than unknown-queue errors.
  if (sInit(link, linkId, stream) == 0) return err != aErrNone ? err : aErrResource;
  if (filter != nullptr) {
    std::lock_guard<std::mutex> filterLock(link->userFilterLock);
    link->userFilter = filter;
    link->userFilterRef = filterRef;
  }
  if (err != aErrNone) return err;
  return sStart(link);
}

aErr aLink_Destroy(uint32_t* linkId) {
  if (linkId == nullptr) return aErrParam;
  const uint32_t id = *linkId;
  *linkId = 0;
  EntryRef e;
  {
    std::lock_guard<std::mutex> lock(gLinkManaged);
    for (auto& candidate : gLinks)
      if (candidate->linkId == id) e = candidate;
    if (!e) return aErrParam;
    if (--e->useCount > 0) return aErrNone;
  }
  return sTeardown(e);
}

linkStatus aLink_GetStatus(uint32_t linkId) {
  aLinkRecord* link = sRecord(sFind(linkId));
  return link == nullptr ? INVALID_LINK_STREAM : static_cast<linkStatus>(link->status.load());
}

uint32_t aLink_GetDropCount(uint32_t linkId) {
  aLinkRecord* link = sRecord(sFind(linkId));
  return link == nullptr ? 0 : link->drops.load();
}

aErr aLink_AwaitDrop(uint32_t linkId, uint32_t seen, uint32_t timeoutMs) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrConnection;
  std::unique_lock<std::mutex> lock(link->signalLock);
  const bool ended = link->signal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return link->drops != seen || !link->running || link->check != aLINKCHECK;
  });
  if (!ended) return aErrTimeout;
  return link->drops != seen ? aErrNone : aErrConnection;
}

uint8_t aLink_GetModuleAddress(uint32_t linkId) {
  aLinkRecord* link = sRecord(sFind(linkId));
  return link == nullptr ? 0 : link->syncAddress.load();
}

// ---- packets ---------------------------------------------------------------

aErr aLink_PutPacket(uint32_t linkId, const aPacket* packet) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  if (packet != nullptr && (sGatherPooled(link, packet) || sWriteDirect(link, packet))) return aErrNone;
  return sQueue(link, packet);
}

// Whoever looks for received packets sends the pooled packets it gathered
// first: they are what its answers are waiting for.

aPacket* aLink_GetPacket(uint32_t linkId) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return nullptr;
  sFlushPending(link);
  return aPacketFifo_Get(link->inFifo);
}

aPacket* aLink_AwaitPacket(uint32_t linkId, uint32_t timeoutMs) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return nullptr;
  sFlushPending(link);
  return aPacketFifo_Await(link->inFifo, timeoutMs);
}

aPacket* aLink_GetFirst(uint32_t linkId, aPacketFifoFilterProc proc, const void* reference) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return nullptr;
  sFlushPending(link);
  return aPacketFifo_GetFirst(link->inFifo, proc, reference);
}

aPacket* aLink_AwaitFirst(uint32_t linkId, aPacketFifoFilterProc proc, const void* reference,
                          uint32_t timeoutMs) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr || proc == nullptr) return nullptr;
  sFlushPending(link);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::optional<WaitingCaller> waiting;
  // The wait runs in slices to notice a link that stops or loses step; the
  // last-examined mark carries over so no packet is offered twice (unless a
  // reset replaced the queue).
  aPacketFifoId fifo = 0;
  int64_t lastExamined = aPACKETFIFO_UNEXAMINED;
  for (;;) {
    if (link->check != aLINKCHECK) return nullptr;
    if (!link->running || link->status != RUNNING) {
      // A reply queued just before the link went down (a module that answers,
      // then restarts) is still the answer.
      const aPacketFifoId current = link->inFifo;
      int64_t mark = current == fifo ? lastExamined : aPACKETFIFO_UNEXAMINED;
      return aPacketFifo_AwaitFirstAfter(current, proc, reference, 0, &mark);
    }
    const auto now = Clock::now();
    if (now >= deadline) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const aPacketFifoId current = link->inFifo;
    if (current != fifo) {
      fifo = current;
      lastExamined = aPACKETFIFO_UNEXAMINED;
    }
    const uint32_t slice = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(left, 1), kAwaitSliceMs));
    if (link->callersMayRead && !link->hasUserFilter) {
      if (!waiting) waiting.emplace(link);
      if (aPacket* p = sCallerReadSlice(link, fifo, proc, reference, slice, &lastExamined)) return p;
      continue;
    }
    if (aPacket* p = aPacketFifo_AwaitFirstAfter(fifo, proc, reference, slice, &lastExamined))
      return p;
  }
}

size_t aLink_DrainPackets(uint32_t linkId, aPacketFifoFilterProc proc, const void* reference) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  return link == nullptr ? 0 : aPacketFifo_DrainPackets(link->inFifo, proc, reference);
}

aErr aLink_InstallUserPacketFilter(uint32_t linkId, aLinkUserFilterProc proc, void* reference) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  {
    std::lock_guard<std::mutex> lock(link->userFilterLock);
    link->userFilter = proc;
    link->userFilterRef = proc != nullptr ? reference : nullptr;
    link->hasUserFilter = proc != nullptr;
  }
  sCallInput(link);
  return aErrNone;
}

aErr aLink_SwapUserPacketFilter(uint32_t linkId, aLinkUserFilterProc expected,
                                void* expectedReference, aLinkUserFilterProc proc, void* reference) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  std::unique_lock<std::mutex> lock(link->userFilterLock);
  if (link->userFilter != expected || (expected != nullptr && link->userFilterRef != expectedReference))
    return aErrBusy;
  link->userFilter = proc;
  link->userFilterRef = proc != nullptr ? reference : nullptr;
  link->hasUserFilter = proc != nullptr;
  lock.unlock();
  sCallInput(link);
  return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t linkId, bool enable) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  link->pooled = enable;
  if (!enable) sFlushPending(link);
  return aErrNone;
}

// ---- packet log ------------------------------------------------------------

aErr aLink_PacketDebug_SetLogSize(uint32_t linkId, int32_t size) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  if (size > kMaxLogSize) return aErrParam;
  std::lock_guard<std::mutex> lock(link->packetLogLock);
  if (link->packetLog != nullptr) return aErrBusy;
  link->packetLogSize = std::max<int32_t>(size, 0);
  return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t linkId) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(link->packetLogLock);
  if (link->packetLog == nullptr) {
    link->packetLog =
        aPacketLog_Create(static_cast<size_t>(link->packetLogSize > 0 ? link->packetLogSize : kDefaultLogSize));
    if (link->packetLog == nullptr) return aErrResource;
  }
  link->packetLogEnabled = true;
  return aErrNone;
}

aErr aLink_PacketDebug_Disable(uint32_t linkId) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(link->packetLogLock);
  if (link->packetLog == nullptr) return aErrNotReady;
  link->packetLogEnabled = false;
  return aErrNone;
}

aErr aLink_PacketDebug_Read(uint32_t linkId, int32_t* direction, uint32_t* length,
                            uint8_t* buffer) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(link->packetLogLock);
  if (link->packetLog == nullptr) return aErrNotReady;
  return aPacketLog_Get(link->packetLog, direction, length, buffer);
}

aErr aLink_PacketDebug_Write(uint32_t linkId, uint8_t direction, uint32_t length,
                             const uint8_t* bytes) {
  EntryRef e = sFind(linkId);
  aLinkRecord* link = sRecord(e);
  if (link == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(link->packetLogLock);
  if (link->packetLog == nullptr) return aErrNotReady;
  return aPacketLog_Put(link->packetLog, direction, length, bytes);
}
