/*
 * Keeps a process-wide map from nonzero identifiers to shared queue objects. Each public call
 * looks its queue up under the registry lock, releases that lock, and then works under the queue's
 * own mutex, so a destroyed queue stays alive until calls already holding it return. Every queued
 * packet carries a rising sequence number, and windowStart tracks the oldest one still queued,
 * which lets filtered waiters resume after the last packet they refused. Put wakes waiters through
 * the condition variable; shutdown empties the queue, clears active and wakes everyone. Exceptions
 * become error results, 0 or null.
 */
#include "link/aPacketFifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct aPacketDeleter {
  // Lets unique_ptr free packets through aPacket_Destroy, which takes the address of the pointer.
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using OwnedPacket = std::unique_ptr<aPacket, aPacketDeleter>;

// Sequences rise by one per accepted Put and continue across overflow, so the deque stays sorted
// by sequence after any erase.
struct SerialPacket {
  int64_t sequence;
  OwnedPacket packet;
};

using Clock = std::chrono::steady_clock;

// One queue. The atomics are read by wait predicates; every write to them
// happens under `mutex`.
class packetFifo {
 public:
  std::deque<SerialPacket> queue;
  std::condition_variable changed;
  std::mutex mutex;
  std::atomic<bool> active{true};
  // Front entry's sequence, or nextSequence when empty; syncWindow refreshes it after each change
  // to the queue.
  std::atomic<int64_t> windowStart{0};
  std::atomic<int64_t> nextSequence{0};

  aErr put(const aPacket* packet) {
    // The copy is made before locking, so allocation stays outside the critical section; a null
    // copy is blamed on the packet when it fails aVALIDPACKET, otherwise on memory.
    OwnedPacket copy(aPacket_Copy(packet));
    if (!copy) return aVALIDPACKET(packet) ? aErrResource : aErrParam;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A queue that is being shut down refuses packets; the copy is freed by its unique_ptr on
      // return.
      if (!active) return aErrParam;
      queue.push_back(SerialPacket{nextSequence, std::move(copy)});
      nextSequence = nextSequence + 1;
      // Checked after the push: with 1000 queued, the 1001st Put makes 1001 > 1000, and the whole
      // queue, new packet included, is freed.
      if (queue.size() > aPACKETFIFO_CAPACITY) {
        // Nobody can be waiting for an empty queue's packets: no wake-up.
        queue.clear();
        // windowStart becomes nextSequence, so every waiter's mark later jumps past the discarded
        // sequences.
        syncWindow();
        return aErrNone;
      }
      syncWindow();
    }
    // notify_all because each filtered waiter may want a different packet; notifying after
    // unlocking lets woken threads take the mutex at once.
    changed.notify_all();
    return aErrNone;
  }

  // Oldest entry whose sequence is above `after` for which proc is true;
  // advances `after` past every entry offered. Caller holds the mutex.
  std::deque<SerialPacket>::iterator findFrom(int64_t& after, aPacketFifoFilterProc proc,
                                               const void* reference) {
    // The queue is ordered by sequence, so the first unexamined entry is
    // found without offering the examined ones again.
    auto it = std::upper_bound(queue.begin(), queue.end(), after,
                               [](int64_t s, const SerialPacket& e) { return s < e.sequence; });
    // Every offered entry moves the mark, so a refused packet is not offered again after the next
    // wake-up. Example: queued 5,6,7 with after = 5 starts at 6.
    for (; it != queue.end(); ++it) {
      after = it->sequence;
      if (proc(it->packet.get(), reference)) return it;
    }
    return queue.end();
  }

  aPacket* take(std::deque<SerialPacket>::iterator it) {
    // Ownership passes to the caller before erase, so erasing the entry does not free the packet.
    // Caller holds the mutex.
    aPacket* packet = it->packet.release();
    queue.erase(it);
    syncWindow();
    return packet;
  }

  aPacket* await(bool wait, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // Also true after shutdown, so waiters return instead of sleeping until the deadline.
    auto ready = [this] { return !queue.empty() || !active; };
    if (wait) changed.wait_until(lock, deadline, ready);
    if (queue.empty()) return nullptr;
    return take(queue.begin());
  }

  // lastExamined is in and out: on return it holds the highest sequence offered, which the next
  // sliced call resumes after.
  aPacket* awaitFirst(aPacketFifoFilterProc proc, const void* reference, bool wait,
                      Clock::time_point deadline, int64_t& lastExamined) {
    std::unique_lock<std::mutex> lock(mutex);
    // Everything older than the window has left the queue already.
    lastExamined = std::max(lastExamined, windowStart - 1);
    auto found = queue.end();
    // Example: a fresh mark of INT64_MIN is raised to windowStart - 1; with sequences 3 and 4
    // queued that is 2, both are offered, the mark becomes 4, and a later Put of 5 offers only 5.
    auto ready = [&] {
      found = findFrom(lastExamined, proc, reference);
      return found != queue.end() || !active;
    };
    // A zero timeout evaluates the predicate once without touching the condition variable.
    if (wait)
      changed.wait_until(lock, deadline, ready);
    else
      ready();
    // found was last set by the predicate with the mutex held, so it is still valid here.
    if (found == queue.end()) return nullptr;
    return take(found);
  }

  size_t drain(aPacketFifoFilterProc proc, const void* reference) {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t before = queue.size();
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const SerialPacket& e) { return proc(e.packet.get(), reference); }),
                queue.end());
    syncWindow();
    // Example: tags 1,2,1,3,1 drained for tag 1 gives 5 - 2 = 3; survivors keep their order.
    return before - queue.size();
  }

  size_t length() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
  }

  // Clearing and dropping active under the lock makes every waiter's predicate true once it wakes.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.clear();
      active = false;
      syncWindow();
    }
    changed.notify_all();
  }

 private:
  // Must run under the mutex after every queue change, or filtered waiters could skip or revisit
  // sequences.
  void syncWindow() { windowStart = queue.empty() ? nextSequence.load() : queue.front().sequence; }
};

std::mutex gpPacketFifoDictionaryMutex;
std::map<aPacketFifoId, std::shared_ptr<packetFifo>> gpPacketFifoDictionary;
std::atomic<aPacketFifoId> gpSequentialId{0};

// The registry lock is released before the caller takes the FIFO's own lock.
std::shared_ptr<packetFifo> sLookup(aPacketFifoId id) {
  std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
  auto it = gpPacketFifoDictionary.find(id);
  // The returned shared_ptr keeps the queue alive for the caller even after Destroy erases it from
  // the map.
  return it == gpPacketFifoDictionary.end() ? nullptr : it->second;
}

Clock::time_point sDeadline(uint32_t timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

aPacketFifoId aPacketFifo_Create() {
  try {
    auto fifo = std::make_shared<packetFifo>();
    aPacketFifoId id = 0;
    while (id == 0) id = ++gpSequentialId;  // 0 means "no FIFO", even after wrapping
    std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
    gpPacketFifoDictionary.emplace(id, std::move(fifo));
    return id;
  } catch (...) {
    return 0;
  }
}

// The entry leaves the map under the registry lock and is shut down outside it, so no call holds
// both locks; a second Destroy of the same identifier gets aErrNotFound.
aErr aPacketFifo_Destroy(aPacketFifoId* id) {
  if (id == nullptr) return aErrParam;
  try {
    std::shared_ptr<packetFifo> fifo;
    {
      std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
      auto it = gpPacketFifoDictionary.find(*id);
      if (it == gpPacketFifoDictionary.end()) return aErrNotFound;
      fifo = std::move(it->second);
      gpPacketFifoDictionary.erase(it);
    }
    fifo->shutdown();
    *id = 0;
    return aErrNone;
  } catch (...) {
    return aErrUnknown;
  }
}

aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet) {
  try {
    auto fifo = sLookup(id);
    if (!fifo) return aErrParam;
    return fifo->put(packet);
  } catch (...) {
    return aErrResource;
  }
}

aPacket* aPacketFifo_Get(aPacketFifoId id) {
  try {
    auto fifo = sLookup(id);
    return fifo ? fifo->await(false, Clock::time_point{}) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

aPacket* aPacketFifo_Await(aPacketFifoId id, uint32_t timeoutMs) {
  try {
    // The deadline is taken before the lookup, so registry lock time counts against the timeout.
    const auto deadline = sDeadline(timeoutMs);
    auto fifo = sLookup(id);
    return fifo ? fifo->await(timeoutMs > 0, deadline) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

// A fresh mark per call, so every queued packet may be offered.
aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFifoFilterProc proc, const void* reference) {
  if (proc == nullptr) return nullptr;
  try {
    auto fifo = sLookup(id);
    int64_t lastExamined = aPACKETFIFO_UNEXAMINED;
    return fifo ? fifo->awaitFirst(proc, reference, false, Clock::time_point{}, lastExamined)
                : nullptr;
  } catch (...) {
    return nullptr;
  }
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFifoFilterProc proc,
                                const void* reference, uint32_t timeoutMs) {
  return aPacketFifo_AwaitFirstAfter(id, proc, reference, timeoutMs, nullptr);
}

aPacket* aPacketFifo_AwaitFirstAfter(aPacketFifoId id, aPacketFifoFilterProc proc,
                                     const void* reference, uint32_t timeoutMs,
                                     int64_t* lastExamined) {
  if (proc == nullptr) return nullptr;
  try {
    const auto deadline = sDeadline(timeoutMs);
    auto fifo = sLookup(id);
    int64_t local = aPACKETFIFO_UNEXAMINED;
    int64_t& mark = lastExamined != nullptr ? *lastExamined : local;
    // No wait at all for a zero timeout: a wait until a deadline already
    // past still sleeps out the timer's slack.
    return fifo ? fifo->awaitFirst(proc, reference, timeoutMs > 0, deadline, mark) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFifoFilterProc proc,
                                const void* reference) {
  // A null filter drains nothing.
  if (proc == nullptr) return 0;
  try {
    auto fifo = sLookup(id);
    return fifo ? fifo->drain(proc, reference) : 0;
  } catch (...) {
    return 0;
  }
}

size_t aPacketFifo_GetLength(aPacketFifoId id) {
  try {
    auto fifo = sLookup(id);
    return fifo ? fifo->length() : 0;
  } catch (...) {
    return 0;
  }
}
