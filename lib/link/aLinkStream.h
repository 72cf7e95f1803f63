// Stream subscriptions of one link: samples a module sends on its own, the
// latest value per stream key, and callbacks run on a worker thread.
//
// Stream key (40 of 64 bits): subindex << 32 | module << 24 | command << 16 |
// option << 8 | index. The element value 255 means "any" in subscriptions and
// filters.
//
// Threads:
// - The link's input thread runs aLinkStreams::filter for every incoming
//   packet (as the link's user packet filter). It only looks up the table and
//   pushes callback runs onto a single-producer single-consumer queue.
// - One worker thread per subscribed aLinkStreams pops the runs and calls the
//   callbacks, one after another, in the order the packets arrived. It sleeps
//   while the queue is empty and is woken by the filter when it queues a run.
// - Application threads subscribe, read cached values and list status; a
//   mutex guards the table. subscribe/unsubscribe and detach are meant for
//   one application thread at a time (the owner of the Link).
//
// Lifetime and stop order: when the last key is unsubscribed (and in detach),
// the filter is first taken off the link (which waits for a filter call in
// progress), then the worker is told to stop and joined, then the queued runs
// and the table are freed. So once unsubscribe or detach has returned, no
// callback of this object runs any more and no thread touches its memory.
// unsubscribe also waits until every run queued before it has finished, so
// no callback of the removed keys runs after it returns. A callback may call
// unsubscribe itself: it then does not wait for itself; the worker ends when
// the callback returns and is joined later (next subscription or detach).
//
// Errors: aErrParam (odd module address or 255, null outputs, zero capacity),
// aErrConnection (no link), aErrBusy (the link already has another packet
// filter), aErrTimeout (no reply from the module), aErrResource (no worker
// thread), aErrNotFound / aErrStreamStale (cache), aErrSize (status list full),
// the module's own code from an error reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "link/aPacket.h"
#include "platform/aError.h"

// Elements of a stream key.
enum aStreamKeyElement : uint8_t {
  aSTREAMKEY_MODULE = 0,
  aSTREAMKEY_COMMAND = 1,
  aSTREAMKEY_OPTION = 2,
  aSTREAMKEY_INDEX = 3,
  aSTREAMKEY_SUBINDEX = 4,
};
constexpr uint8_t aSTREAM_ANY = 255;

// Stream packet types (data byte 3 of a sample).
enum aStreamPacketType : uint8_t {
  aSTREAMPACKET_NONE = 0,    // not a stream packet
  aSTREAMPACKET_U8 = 1,      // 14 data bytes
  aSTREAMPACKET_U16 = 2,     // 15
  aSTREAMPACKET_U32 = 3,     // 17
  aSTREAMPACKET_BYTES = 4,   // a byte-block stream packet, no sample
  aSTREAMPACKET_SUB_U8 = 5,  // with a subindex byte: 15
  aSTREAMPACKET_SUB_U16 = 6, // 16
  aSTREAMPACKET_SUB_U32 = 7, // 18
};

uint64_t aLinkStream_CreateKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex);
// One element of a key (aStreamKeyElement); 0 for an unknown element.
uint8_t aLinkStream_KeyElement(uint64_t key, uint8_t element);
void aLinkStream_TimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

// A stream packet the module sent on its own (aUEI_isStreamPacket).
bool aLinkStream_IsStreamPacket(const aPacket* packet);
// The packet's stream type, or aSTREAMPACKET_NONE. A stream packet whose last
// byte carries a sequence number or the continue bit is a byte-block one (4).
uint8_t aLinkStream_PacketType(const aPacket* packet);
bool aLinkStream_IsSubindexType(uint8_t type);
// A sample of type 1-3 or 5-7 with sequence byte 0 and exactly the type's
// data length.
bool aLinkStream_IsSample(const aPacket* packet);
// Decodes a sample; each output may be null. aErrPacket when the packet is no
// sample, aErrSize for a byte-block stream packet. subindex is 0 for types
// without one.
aErr aLinkStream_GetSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex);

// Single-producer single-consumer ring of N slots; at most N - 1 values are
// queued. push runs on one thread, pop on one other thread; empty() may be
// called from either.
template <typename T, uint16_t N>
class LocklessQueue_SPSC {
 public:
  bool push(const T& value) {
    const uint16_t head = head_.load(std::memory_order_relaxed);
    const uint16_t next = head + 1 == N ? 0 : uint16_t(head + 1);
    if (next == tail_.load(std::memory_order_acquire)) return false;
    slots_[next] = value;
    head_.store(next, std::memory_order_seq_cst);
    return true;
  }
  bool pop(T& out) {
    const uint16_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_seq_cst)) return false;
    const uint16_t next = tail + 1 == N ? 0 : uint16_t(tail + 1);
    out = slots_[next];
    tail_.store(next, std::memory_order_release);
    return true;
  }
  bool empty() const {
    return tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_seq_cst);
  }

 private:
  T slots_[N]{};
  std::atomic<uint16_t> head_{0};  // last written slot
  std::atomic<uint16_t> tail_{0};  // last read slot
};

// A stream callback: gets the stream packet and the reference given at
// subscription. Its result is not used.
typedef uint8_t (*aLinkStreamCallback)(const aPacket* packet, void* reference);

struct aLinkStreamStatus {
  uint64_t key;
  uint32_t value;  // last value
};

class aLinkStreams {
 public:
  static constexpr uint16_t kQueueSlots = 500;

  aLinkStreams() = default;
  ~aLinkStreams();  // detach()
  aLinkStreams(const aLinkStreams&) = delete;
  aLinkStreams& operator=(const aLinkStreams&) = delete;

  // Subscribes (enable) or unsubscribes one key with subindex "any" on the
  // link `linkId`: table first, then the link filter, then the 0x5D request
  // to the module; on any failure the key's entries are removed again.
  // Subscribing an existing key replaces its callback and reference (a null
  // callback only enables the stream). The first subscription installs the
  // filter and starts the worker, the unsubscription that empties the table
  // removes both.
  aErr subscribe(uint32_t linkId, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                 bool enable, aLinkStreamCallback callback, void* reference);
  // Asks the module whether it streams (the reply's 8-bit value).
  static aErr isStreaming(uint32_t linkId, uint8_t module, uint8_t* state);

  // Cached value for an exact key: aErrNotFound without entry, aErrNone for a
  // value not read before (and marks it read), aErrStreamStale otherwise.
  aErr value(uint64_t key, uint32_t* value);
  // Lists the entries matching the filter key (255 = any) whose own key has
  // no 255 element; aErrSize when more match than capacity (the first
  // capacity are listed).
  aErr status(uint64_t filterKey, aLinkStreamStatus* entries, size_t capacity, size_t* count);
  // Keys in the table matching the filter key (255 = any).
  std::vector<uint64_t> activeKeys(uint64_t filterKey, bool lock);

  // Takes the filter off the link, stops the worker and empties the table.
  void detach();

  // Callback runs dropped because the queue was full, since construction.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Callback runs queued and not yet finished.
  uint64_t pendingRuns() const { return queued_.load() - done_.load(); }
  // Whether the worker thread runs.
  bool workerRunning();

  // The link's user packet filter (reference: this object). True for every
  // stream packet.
  static bool filter(const aPacket* packet, void* reference);

 private:
  struct Entry {
    bool fresh = false;
    aLinkStreamCallback callback = nullptr;
    void* reference = nullptr;
    uint32_t value = 0;
  };
  struct Run {
    aLinkStreamCallback callback = nullptr;
    void* reference = nullptr;
    aPacket packet{};
  };

  bool onPacket(const aPacket* packet);
  void queueRun(const Entry& entry, const aPacket* packet);
  void insertLocked(uint64_t key, const Entry& entry);
  void eraseMatchingLocked(uint64_t filterKey);
  aErr installFilter(uint32_t linkId);
  void removeFilter();
  void stopWorker();
  void workerLoop();
  void awaitQueuedRuns();

  std::mutex mutex_;  // the table and the pattern counts
  std::map<uint64_t, Entry> table_;
  uint32_t patterns_[16] = {};  // entries per wildcard pattern (bit set: element is 255)

  uint32_t filterLink_ = 0;  // link the filter is installed on (owner thread only)
  std::thread worker_;
  std::thread::id workerId_;
  LocklessQueue_SPSC<Run, kQueueSlots> queue_;
  std::atomic<uint64_t> queued_{0};   // runs pushed (producer)
  std::atomic<uint64_t> done_{0};     // runs finished (worker)
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> waiters_{0};
  std::mutex wakeMutex_;
  std::condition_variable wake_;      // worker: a run queued, or stop
  std::condition_variable progress_;  // unsubscribe: runs finished
  bool wakeup_ = false;               // under wakeMutex_
};
