/*
 * Decodes stream packets (keys, types and samples) and keeps aLinkStreams, a table of
 * subscriptions keyed by module, command, option, index and subindex, where any element but the
 * module may be a wildcard. subscribe updates the table and installs a packet filter and a worker
 * thread. It then sends an enable or disable request and waits for the module's reply. The link's
 * input thread calls filter, which matches stream packets against exact and wildcard keys, records
 * sample values and queues packet copies with their callbacks. The worker runs those callbacks
 * without holding mutex_.
 */
#include "link/aLinkStream.h"

#include <memory>

#include "link/aLink.h"
#include "link/aServiceWire.h"
#include "link/aUEI.h"

namespace {

// Frees a request or an answer through aPacket_Destroy when it goes out of scope.
struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Wildcard patterns as bit sets of the elements replaced by "any".
constexpr uint8_t kAnyIndex = 1, kAnyOption = 2, kAnyCommand = 4, kAnySubindex = 8;
// One counter for each combination of the four wildcard bits; mask 0 is the exact key.
constexpr unsigned kPatternCount = 16;

// Maps a key to the set of its elements equal to aSTREAM_ANY; the module element is never part of
// the set.
uint8_t sPatternOf(uint64_t key) {
  uint8_t mask = 0;
  if (aLinkStream_KeyElement(key, aSTREAMKEY_INDEX) == aSTREAM_ANY) mask |= kAnyIndex;
  if (aLinkStream_KeyElement(key, aSTREAMKEY_OPTION) == aSTREAM_ANY) mask |= kAnyOption;
  if (aLinkStream_KeyElement(key, aSTREAMKEY_COMMAND) == aSTREAM_ANY) mask |= kAnyCommand;
  if (aLinkStream_KeyElement(key, aSTREAMKEY_SUBINDEX) == aSTREAM_ANY) mask |= kAnySubindex;
  return mask;
}

// Sets the byte of each element in mask to 0xFF, building the key a wildcard subscription would
// have for this packet. For example, mask kAnySubindex turns a subindex of 3 into 0xFF in bits 32
// to 39.
uint64_t sWithPattern(uint64_t key, uint8_t mask) {
  if (mask & kAnyIndex) key |= uint64_t(0xFF);
  if (mask & kAnyOption) key |= uint64_t(0xFF) << 8;
  if (mask & kAnyCommand) key |= uint64_t(0xFF) << 16;
  if (mask & kAnySubindex) key |= uint64_t(0xFF) << 32;
  return key;
}

// Every element of key equals the filter's, or the filter's is "any".
bool sMatches(uint64_t key, uint64_t filterKey) {
  for (uint8_t e = aSTREAMKEY_MODULE; e <= aSTREAMKEY_SUBINDEX; ++e) {
    const uint8_t f = aLinkStream_KeyElement(filterKey, e);
    if (f != aSTREAM_ANY && f != aLinkStream_KeyElement(key, e)) return false;
  }
  return true;
}

// Keys with any wildcard element are subscriptions, not concrete streams, and status skips them.
bool sHasAny(uint64_t key) {
  for (uint8_t e = aSTREAMKEY_MODULE; e <= aSTREAMKEY_SUBINDEX; ++e)
    if (aLinkStream_KeyElement(key, e) == aSTREAM_ANY) return true;
  return false;
}

// Full data length for each sample type; 0 marks a type that is not a sample, which IsSample
// rejects.
uint8_t sSampleLength(uint8_t type) {
  switch (type) {
    case aSTREAMPACKET_U8: return 14;
    case aSTREAMPACKET_U16: return 15;
    case aSTREAMPACKET_U32: return 17;
    case aSTREAMPACKET_SUB_U8: return 15;
    case aSTREAMPACKET_SUB_U16: return 16;
    case aSTREAMPACKET_SUB_U32: return 18;
    default: return 0;
  }
}

// Reads width bytes, most significant first.
uint32_t sBigEndian(const uint8_t* p, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// A reply of the module to a request on the stream command, recognised by
// address, command, reply option and entity index 0.
struct StreamReply {
  uint8_t module;
  uint8_t option;
  aErr code = aErrNone;
  bool hasValue = false;
  uint8_t value = 0;
};

// Besides matching, the filter fills in the reply. With the error flag set it stores the module's
// code, and a missing or zero code becomes aErrUnknown. Otherwise a fourth data byte becomes the
// value.
bool sStreamReplyFilter(const aPacket* packet, const void* reference) {
  auto* r = static_cast<StreamReply*>(const_cast<void*>(reference));
  if (packet->address != r->module || packet->dataSize < 3) return false;
  if (packet->data[0] != aSTREAM_COMMAND || packet->data[1] != r->option) return false;
  // Packets with entity index bits or the stream flag set are not replies to this request.
  if ((packet->data[2] & (aUEI_INDEXMASK | aUEI_STREAM)) != 0) return false;
  if (packet->data[2] & aUEI_ERROR) {
    const uint8_t code = packet->dataSize > 3 ? packet->data[3] : 0;
    r->code = code == 0 ? aErrUnknown : aErr(code);
  } else if (packet->dataSize > 3) {
    r->hasValue = true;
    r->value = packet->data[3];
  }
  return true;
}

aErr sStreamRequest(uint32_t linkId, uint8_t module, const uint8_t* bytes, uint8_t length,
                    StreamReply* reply) {
  // Fails at once on a link that is not running, rather than waiting out the reply timeout.
  if (aLink_GetStatus(linkId) != RUNNING) return aErrConnection;
  PacketPtr request(aPacket_CreateWithData(module, length, bytes));
  if (!request) return aErrResource;
  const aErr err = aLink_PutPacket(linkId, request.get());
  if (err != aErrNone) return err;
  // Waits up to 1000 for the first matching packet; by then the filter has written the outcome
  // into reply.
  PacketPtr answer(aLink_AwaitFirst(linkId, sStreamReplyFilter, reply, 1000));
  if (!answer) return aErrTimeout;
  // aErrNone unless the matching reply carried an error code.
  return reply->code;
}

}  // namespace

// Packs the elements into 40 bits: index in bits 0 to 7, option 8 to 15, command 16 to 23, module
// 24 to 31 and subindex 32 to 39.
uint64_t aLinkStream_CreateKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
  return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 |
         uint64_t(option) << 8 | index;
}

// Unknown element numbers read as 0.
uint8_t aLinkStream_KeyElement(uint64_t key, uint8_t element) {
  switch (element) {
    case aSTREAMKEY_MODULE: return uint8_t(key >> 24);
    case aSTREAMKEY_COMMAND: return uint8_t(key >> 16);
    case aSTREAMKEY_OPTION: return uint8_t(key >> 8);
    case aSTREAMKEY_INDEX: return uint8_t(key);
    case aSTREAMKEY_SUBINDEX: return uint8_t(key >> 32);
    default: return 0;
  }
}

// Either output may be null and is then skipped.
void aLinkStream_TimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high != nullptr) *high = uint32_t(timestamp >> 32);
  if (low != nullptr) *low = uint32_t(timestamp);
}

bool aLinkStream_IsStreamPacket(const aPacket* packet) { return aUEI_isStreamPacket(packet); }

uint8_t aLinkStream_PacketType(const aPacket* packet) {
  if (!aUEI_isStreamPacket(packet)) return aSTREAMPACKET_NONE;
  // A non-zero final data byte marks a byte-stream packet, whatever its type byte says.
  if (packet->data[packet->dataSize - 1] != 0) return aSTREAMPACKET_BYTES;
  const uint8_t type = packet->data[aSTREAM_TYPE_BYTE];
  // Type bytes outside the sample range read as NONE, which onPacket ignores.
  return type >= aSTREAMPACKET_U8 && type <= aSTREAMPACKET_SUB_U32 ? type : uint8_t(aSTREAMPACKET_NONE);
}

bool aLinkStream_IsSubindexType(uint8_t type) {
  return type >= aSTREAMPACKET_SUB_U8 && type <= aSTREAMPACKET_SUB_U32;
}

bool aLinkStream_IsSample(const aPacket* packet) {
  const uint8_t type = aLinkStream_PacketType(packet);
  const uint8_t length = sSampleLength(type);
  // A sample has exactly its type's length and ends in a zero byte.
  return length != 0 && packet->dataSize == length && packet->data[length - 1] == 0;
}

aErr aLinkStream_GetSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
  const uint8_t type = aLinkStream_PacketType(packet);
  // Byte-stream packets give aErrSize; any other non-sample gives aErrPacket.
  if (type == aSTREAMPACKET_BYTES) return aErrSize;
  if (!aLinkStream_IsSample(packet)) return aErrPacket;
  const bool sub = aLinkStream_IsSubindexType(type);
  // Subindex types have one extra byte to skip before the timestamp, and the value follows the
  // timestamp.
  const uint8_t* p = packet->data + aSTREAM_TYPE_BYTE + 1 + (sub ? 1 : 0);
  if (timestamp != nullptr) *timestamp = uint64_t(sBigEndian(p, 4)) << 32 | sBigEndian(p + 4, 4);
  // The value width of 1, 2 or 4 bytes is derived from the type number.
  const unsigned width = (type - 1) % 4 == 0 ? 1 : (type - 1) % 4 == 1 ? 2 : 4;
  if (value != nullptr) *value = sBigEndian(p + aSTREAM_TIMESTAMP_BYTES, width);
  if (subindex != nullptr) *subindex = sub ? packet->data[aSTREAM_SUBINDEX_BYTE] : 0;
  return aErrNone;
}

// ---- subscriptions -----------------------------------------------------------

aLinkStreams::~aLinkStreams() { detach(); }

aErr aLinkStreams::subscribe(uint32_t linkId, uint8_t module, uint8_t command, uint8_t option,
                             uint8_t index, bool enable, aLinkStreamCallback callback,
                             void* reference) {
  // Module addresses must be even, non-zero and not the wildcard.
  if (module == 0 || (module & 1) != 0 || module == aSTREAM_ANY) return aErrParam;
  if (linkId == 0) return aErrConnection;
  // Every subscription wildcards the subindex, so one entry covers every subindex of the stream.
  const uint64_t key = aLinkStream_CreateKey(module, command, option, index, aSTREAM_ANY);
  bool empty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enable) {
      auto it = table_.find(key);
      // Re-enabling an existing key only replaces its callback and reference; value and fresh are
      // kept.
      if (it != table_.end()) {
        it->second.callback = callback;
        it->second.reference = reference;
      } else {
        insertLocked(key, Entry{false, callback, reference, 0});
      }
    } else {
      // Disabling removes every entry the key matches, including concrete entries created by
      // samples for any subindex.
      eraseMatchingLocked(key);
    }
    // Emptiness is read under the lock but acted on after it, because removeFilter locks mutex_
    // itself.
    empty = table_.empty();
  }
  aErr err = aErrNone;
  // The filter and worker are in place before the request goes out, so stream packets that follow
  // the module's reply are already caught.
  if (empty)
    removeFilter();
  else
    err = installFilter(linkId);

  if (err == aErrNone) {
    const uint8_t request[7] = {aSTREAM_COMMAND, enable ? aSTREAM_OPTION_ENABLE : aSTREAM_OPTION_DISABLE,
                                aSTREAM_REQUEST_INDEX, module, command, option, index};
    // The reply is matched on this request's reply option and the target module.
    StreamReply reply{module, enable ? aSTREAM_REPLY_ENABLE : aSTREAM_REPLY_DISABLE};
    err = sStreamRequest(linkId, module, request, sizeof request, &reply);
  }
  // On failure, every entry matching the key is erased again. Otherwise, when entries remain,
  // waiting for queued runs ensures that no run queued for removed keys is still pending on
  // return, unless called from a callback.
  if (err != aErrNone || !enable) {
    if (err != aErrNone) {
      std::lock_guard<std::mutex> lock(mutex_);
      eraseMatchingLocked(key);
      empty = table_.empty();
    }
    if (empty)
      removeFilter();
    else
      awaitQueuedRuns();
  }
  return err;
}

aErr aLinkStreams::isStreaming(uint32_t linkId, uint8_t module, uint8_t* state) {
  if (state == nullptr) return aErrParam;
  if (module == 0 || (module & 1) != 0 || module == aSTREAM_ANY) return aErrParam;
  if (linkId == 0) return aErrConnection;
  const uint8_t request[3] = {aSTREAM_COMMAND, aSTREAM_OPTION_STATE, aSTREAM_REQUEST_INDEX};
  StreamReply reply{module, aSTREAM_REPLY_STATE};
  const aErr err = sStreamRequest(linkId, module, request, sizeof request, &reply);
  if (err != aErrNone) return err;
  // A reply without a value byte gives aErrUnknown.
  if (!reply.hasValue) return aErrUnknown;
  *state = reply.value;
  return aErrNone;
}

aErr aLinkStreams::value(uint64_t key, uint32_t* value) {
  if (value == nullptr) return aErrParam;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = table_.find(key);
  if (it == table_.end()) return aErrNotFound;
  *value = it->second.value;
  // The value is written even when stale. A successful read clears fresh, so a second read before
  // the next sample gives aErrStreamStale.
  if (!it->second.fresh) return aErrStreamStale;
  it->second.fresh = false;
  return aErrNone;
}

aErr aLinkStreams::status(uint64_t filterKey, aLinkStreamStatus* entries, size_t capacity, size_t* count) {
  if (entries == nullptr || count == nullptr || capacity == 0) return aErrParam;
  *count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, entry] : table_) {
    if (sHasAny(key) || !sMatches(key, filterKey)) continue;
    // On overflow, entries holds the first capacity matches and count equals capacity.
    if (*count == capacity) return aErrSize;
    entries[(*count)++] = aLinkStreamStatus{key, entry.value};
  }
  return aErrNone;
}

std::vector<uint64_t> aLinkStreams::activeKeys(uint64_t filterKey, bool lock) {
  // Passing lock as false is for callers that already hold mutex_.
  std::unique_lock<std::mutex> guard(mutex_, std::defer_lock);
  if (lock) guard.lock();
  std::vector<uint64_t> keys;
  for (const auto& entry : table_)
    if (sMatches(entry.first, filterKey)) keys.push_back(entry.first);
  return keys;
}

void aLinkStreams::detach() { removeFilter(); }

// A worker stopped from inside its own callback is still joinable; stop_ tells that case apart.
bool aLinkStreams::workerRunning() { return worker_.joinable() && !stop_.load(); }

void aLinkStreams::insertLocked(uint64_t key, const Entry& entry) {
  // Only a newly added key is counted, so each pattern counter equals the number of entries with
  // that wildcard set.
  if (table_.emplace(key, entry).second) ++patterns_[sPatternOf(key)];
}

void aLinkStreams::eraseMatchingLocked(uint64_t filterKey) {
  for (auto it = table_.begin(); it != table_.end();) {
    if (sMatches(it->first, filterKey)) {
      // Keeps patterns_ in step with table_ for the probes in onPacket.
      --patterns_[sPatternOf(it->first)];
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- filter and worker ---------------------------------------------------------

aErr aLinkStreams::installFilter(uint32_t linkId) {
  if (worker_.joinable() && stop_.load()) {
    // A callback emptied the table; if this is that callback, the worker
    // simply carries on, otherwise it has ended or is about to.
    if (std::this_thread::get_id() == worker_.get_id()) {
      stop_ = false;
    } else {
      worker_.join();
    }
  }
  if (!worker_.joinable()) {
    // Runs left by an earlier worker are discarded but counted as done, so awaitQueuedRuns targets
    // taken earlier are still reached.
    Run stale;
    while (queue_.pop(stale)) done_.fetch_add(1);
    stop_ = false;
    try {
      worker_ = std::thread(&aLinkStreams::workerLoop, this);
    } catch (...) {
      return aErrResource;
    }
  }
  // Already filtering this link, so nothing needs swapping.
  if (filterLink_ == linkId) return aErrNone;
  // Moving to another link first takes this object's filter off the old one, passing the current
  // filter and its replacement.
  if (filterLink_ != 0) aLink_SwapUserPacketFilter(filterLink_, &aLinkStreams::filter, this, nullptr, nullptr);
  filterLink_ = 0;
  const aErr err = aLink_SwapUserPacketFilter(linkId, nullptr, nullptr, &aLinkStreams::filter, this);
  if (err != aErrNone) {
    stopWorker();
    // The worker started above is stopped again, and aErrParam from the swap is reported as a
    // connection error.
    return err == aErrParam ? aErrConnection : err;
  }
  filterLink_ = linkId;
  return aErrNone;
}

void aLinkStreams::removeFilter() {
  // The filter goes first: once the swap returns, the input thread neither
  // runs it nor will again, so nothing produces runs any more.
  if (filterLink_ != 0) aLink_SwapUserPacketFilter(filterLink_, &aLinkStreams::filter, this, nullptr, nullptr);
  filterLink_ = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    table_.clear();
    // Pattern counters are reset together with the table they describe.
    for (uint32_t& n : patterns_) n = 0;
  }
  stopWorker();
}

void aLinkStreams::stopWorker() {
  if (!worker_.joinable()) return;
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wakeup_ = true;
  }
  wake_.notify_one();
  // Waking progress_ as well lets awaitQueuedRuns callers return once stop_ is set.
  progress_.notify_all();
  // Called from a callback: the worker ends when the callback returns and is
  // joined by the next subscription or by detach.
  if (std::this_thread::get_id() == worker_.get_id()) return;
  worker_.join();
  // Runs the joined worker never took are counted as done, as in installFilter.
  Run stale;
  while (queue_.pop(stale)) done_.fetch_add(1);
}

void aLinkStreams::awaitQueuedRuns() {
  // On the worker thread the wait would block on itself, so a callback returns at once.
  if (!worker_.joinable() || std::this_thread::get_id() == worker_.get_id()) return;
  // Only runs queued up to this point are awaited; later pushes do not extend the wait.
  const uint64_t target = queued_.load();
  // While waiters_ is non-zero the worker notifies progress_ after each run; with no waiters it
  // skips the lock.
  waiters_.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    progress_.wait(lock, [&] { return done_.load() >= target || stop_.load(); });
  }
  waiters_.fetch_sub(1);
}

void aLinkStreams::workerLoop() {
  Run run;
  for (;;) {
    // Callbacks run without mutex_, so a callback can call subscribe or value.
    while (!stop_.load() && queue_.pop(run)) {
      run.callback(&run.packet, run.reference);
      done_.fetch_add(1);
      if (waiters_.load() != 0) {
        // Notifying under wakeMutex_ keeps a waiter from missing it between its predicate check
        // and its wait.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        progress_.notify_all();
      }
    }
    if (stop_.load()) return;
    std::unique_lock<std::mutex> lock(wakeMutex_);
    // Announce the sleep before the last look at the queue: a producer that
    // pushed after that look sees the flag and wakes us.
    sleeping_.store(true);
    if (!queue_.empty() || stop_.load()) {
      sleeping_.store(false);
      continue;
    }
    wake_.wait(lock, [&] { return wakeup_; });
    // wakeup_ is consumed here, so the next sleep waits for a new push or a stop.
    wakeup_ = false;
    sleeping_.store(false);
  }
}

void aLinkStreams::queueRun(const Entry& entry, const aPacket* packet) {
  // Entries without a callback, such as those created for wildcard samples, only store values.
  if (entry.callback == nullptr) return;
  Run run;
  run.callback = entry.callback;
  run.reference = entry.reference;
  // The run holds its own copy of the aPacket struct.
  run.packet = *packet;
  // A failed push is only counted in dropped_. queued_ counts pushed runs alone, so the target in
  // awaitQueuedRuns stays reachable.
  if (!queue_.push(run)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queued_.fetch_add(1);
  // Only a worker that announced its sleep needs waking (see workerLoop).
  if (sleeping_.load()) {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wakeup_ = true;
    wake_.notify_one();
  }
}

bool aLinkStreams::filter(const aPacket* packet, void* reference) {
  // Static entry point given to the link; reference is the aLinkStreams that installed it.
  return static_cast<aLinkStreams*>(reference)->onPacket(packet);
}

bool aLinkStreams::onPacket(const aPacket* packet) {
  const uint8_t type = aLinkStream_PacketType(packet);
  // Non-stream packets return false; every stream packet returns true whether or not a key
  // matched.
  if (type == aSTREAMPACKET_NONE) return false;
  const uint8_t subindex = aLinkStream_IsSubindexType(type) ? packet->data[aSTREAM_SUBINDEX_BYTE] : 0;
  // Option and index are masked to their element bits, so the other bits in those bytes do not
  // produce separate keys.
  const uint64_t key = aLinkStream_CreateKey(packet->address, packet->data[0], packet->data[1] & aUEI_OPTIONMASK,
                                             packet->data[2] & aUEI_INDEXMASK, subindex);
  uint32_t value = 0;
  const bool sample = aLinkStream_GetSample(packet, nullptr, &value, nullptr) == aErrNone;

  // Lookups and value updates happen under mutex_, so value and status see each update whole.
  std::lock_guard<std::mutex> lock(mutex_);
  auto exact = table_.find(key);
  if (exact != table_.end()) {
    queueRun(exact->second, packet);
    if (sample) {
      exact->second.value = value;
      exact->second.fresh = true;
    }
  }
  bool wildcard = false;
  // Mask 0 was the exact lookup above, and only patterns with live entries are probed. For
  // example, take a subscription with subindex any and a packet with subindex 3. The exact lookup
  // fails, mask kAnySubindex finds the subscription, and its callback is queued.
  for (uint8_t mask = 1; mask < kPatternCount; ++mask) {
    if (patterns_[mask] == 0) continue;
    auto it = table_.find(sWithPattern(key, mask));
    if (it == table_.end()) continue;
    wildcard = true;
    queueRun(it->second, packet);
  }
  // Continuing that example, a sample also creates the concrete subindex 3 entry, fresh and
  // without a callback, so value and status can read it. Later packets update it through the exact
  // lookup, and its missing callback keeps the callback from running twice.
  if (exact == table_.end() && wildcard && sample) insertLocked(key, Entry{true, nullptr, nullptr, value});
  return true;
}
