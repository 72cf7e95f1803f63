/*
 * Streams samples of a fixed set of system sources while subscriptions cover them. The handler
 * adds or removes 32-bit subscription keys and answers whether any exist. A thread started in the
 * constructor waits on changed_ until the rate is nonzero and a key exists, then builds batches of
 * samples in turn over the covered sources and passes them to module_.send outside this entity's
 * lock. Subscriptions are dropped when the module's session count differs from the one seen at the
 * last subscribe. The destructor stops and joins the thread before removing the handler.
 */
#include "sim/modsim/StreamEntity.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "sim/modsim/Wire.h"

namespace qvsim {

using namespace wire;

namespace {

uint64_t now_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Big-endian over width bytes: width 2 and 0x1234 give 0x12 0x34, and higher bits are dropped.
void put_be(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// The low three key bytes are command, option and index; each must equal the source's field or be
// kStreamAny. The top byte is checked against the address in handle.
bool covers(uint32_t key, const StreamEntity::Source& s) {
  auto el = [&](int shift, uint8_t v) {
    const uint8_t k = uint8_t(key >> shift);
    return k == kStreamAny || k == v;
  };
  return el(16, s.command) && el(8, s.option) && el(0, s.index);
}

}  // namespace

const std::vector<StreamEntity::Source>& StreamEntity::sources() {
  // The sub-indexed types each appear twice, with subindex 0 and 1.
  static const std::vector<Source> kSources = {
      {kCmdSystem, kSysLED, 0, kSampleU8, 0},           {kCmdSystem, kSysTemperature, 0, kSampleU16, 0},
      {kCmdSystem, kSysUptime, 0, kSampleU32, 0},        {kCmdSystem, 50, 0, kSampleSubU8, 0},
      {kCmdSystem, 50, 0, kSampleSubU8, 1},              {kCmdSystem, 51, 0, kSampleSubU16, 0},
      {kCmdSystem, 51, 0, kSampleSubU16, 1},             {kCmdSystem, 52, 0, kSampleSubU32, 0},
      {kCmdSystem, 52, 0, kSampleSubU32, 1},
  };
  return kSources;
}

Packet StreamEntity::sample(uint8_t address, const Source& s, uint64_t timestamp_us, uint32_t value) {
  // Layout: command, option, index with the stream bit, type, the subindex for sub types, an
  // 8-byte timestamp, a 1-, 2- or 4-byte value and a trailing 0; a U16 sample is 4 + 8 + 2 + 1 =
  // 15 bytes.
  Packet p{address, {s.command, s.option, uint8_t(s.index | kIndexStream), s.type}};
  const bool sub = s.type >= kSampleSubU8;
  if (sub) p.data.push_back(s.subindex);
  put_be(p.data, timestamp_us, 8);
  const int width = s.type == kSampleU8 || s.type == kSampleSubU8 ? 1 : s.type == kSampleU16 || s.type == kSampleSubU16 ? 2 : 4;
  put_be(p.data, value, width);
  p.data.push_back(0);
  return p;
}

StreamEntity::StreamEntity(SimModule& module, uint32_t rate) : module_(module), rate_(rate) {
  module_.set_handler(kCmdStream, [this](const Packet& in, std::vector<Packet>& out) { return handle(in, out); });
  thread_ = std::thread([this] { run(); });
}

StreamEntity::~StreamEntity() {
  {
    std::lock_guard lk(mutex_);
    // Set under the lock so the thread's wait predicate cannot miss it.
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  module_.set_handler(kCmdStream, nullptr);
}

void StreamEntity::set_faults(const StreamFaults& f) {
  std::lock_guard lk(mutex_);
  faults_ = f;
}

std::vector<uint32_t> StreamEntity::subscriptions() {
  std::lock_guard lk(mutex_);
  return {subscriptions_.begin(), subscriptions_.end()};
}

uint64_t StreamEntity::samples_sent() {
  std::lock_guard lk(mutex_);
  return sent_;
}

// Runs under the module's mutex: takes only this entity's lock.
bool StreamEntity::handle(const Packet& in, std::vector<Packet>& out) {
  const Bytes& d = in.data;
  // Too short returns false; the error paths reply and return true.
  if (d.size() < 3) return false;
  const uint8_t option = d[1];
  auto error = [&](uint8_t reply_option, uint8_t code) {
    out.push_back(Packet{module_.config().address, {kCmdStream, reply_option, kIndexError, code}});
    return true;
  };
  // Any index bits set get an invalid-entity error.
  if ((d[2] & kIndexMask) != 0) return error(uint8_t(option & kOptionMask), kErrInvalidEntity);
  const uint8_t code = option & kOptionMask;
  std::lock_guard lk(mutex_);
  // A get of subscribe with no key answers 1 if any subscription exists, else 0.
  if (option == (kOptionGet | kStreamSubscribe) && d.size() == 3) {
    out.push_back(Packet{module_.config().address, {kCmdStream, kStreamSubscribe, 0, uint8_t(subscriptions_.empty() ? 0 : 1)}});
    return true;
  }
  // Only sets qualify: the set bit on and the get bit off.
  const bool set = (option & (kOptionGet | kOptionSet)) == kOptionSet;
  if (!set || (code != kStreamSubscribe && code != kStreamUnsubscribe))
    return error(code, kErrInvalidOption);
  const uint8_t reply = uint8_t(kOptionSetReply | code);
  if (d.size() != 7) return error(reply, kErrSize);
  // The key's top byte must be this module's address, or the request fails as a parameter error.
  const uint32_t key = uint32_t(d[3]) << 24 | uint32_t(d[4]) << 16 | uint32_t(d[5]) << 8 | d[6];
  if (uint8_t(key >> 24) != module_.config().address) return error(reply, kErrParam);
  if (code == kStreamSubscribe)
    subscriptions_.insert(key);
  else
    subscriptions_.erase(key);
  // Remembers the session so the thread can drop the keys once a new host arrives.
  session_ = module_.sessions_from_handler();
  out.push_back(Packet{module_.config().address, {kCmdStream, reply, 0}});
  changed_.notify_all();
  return true;
}

std::vector<StreamEntity::Source> StreamEntity::covered_locked() const {
  std::vector<Source> out;
  for (const Source& s : sources())
    for (uint32_t key : subscriptions_)
      if (covers(key, s)) {
        out.push_back(s);
        break;
      }
  return out;
}

void StreamEntity::run() {
  using clock = std::chrono::steady_clock;
  // Samples due since the last round go out together, at most this many per
  // round: at high rates the thread wakes about once a millisecond instead
  // of once per sample.
  constexpr size_t kMaxBatch = 256;
  std::map<size_t, uint32_t> values;  // per source (option, subindex)
  size_t turn = 0;
  int count = 0;
  clock::time_point next = clock::now();
  // period is 1e9 / rate ns: rate 1000 gives 1 ms, rate 5000 gives 200 us, which counts as fast.
  const auto period = std::chrono::nanoseconds(rate_ > 0 ? 1000000000ull / rate_ : 0);
  const bool fast = period < std::chrono::milliseconds(1);
  std::vector<Packet> batch;
  std::unique_lock lk(mutex_);
  for (;;) {
    changed_.wait(lk, [&] { return stop_ || (rate_ > 0 && !subscriptions_.empty()); });
    if (stop_) return;
    clock::time_point now = clock::now();
    // More than 100 ms behind, the schedule restarts at now instead of sending a burst.
    if (now > next + std::chrono::milliseconds(100)) next = now;  // after a pause, or too far behind
    if (next > now) {
      changed_.wait_until(lk, fast ? now + std::chrono::milliseconds(1) : next, [&] { return stop_; });
      if (stop_) return;
      now = clock::now();
    }
    // sessions() runs without this lock: handle takes it while the module's mutex is held, so
    // holding it here could invert that order.
    lk.unlock();
    const uint32_t session = module_.sessions();
    lk.lock();
    if (session != session_) subscriptions_.clear();  // a new host forgot them
    const std::vector<Source> covered = covered_locked();
    if (covered.empty()) continue;
    batch.clear();
    // All due samples up to kMaxBatch: a 1 ms wake at a 200 us period sends about 5.
    while (next <= now && batch.size() < kMaxBatch) {
      const Source& s = covered[turn++ % covered.size()];
      // Each source, keyed by option and subindex, counts its own values up from 0.
      Packet p = sample(module_.config().address, s, now_us(), values[size_t(s.option) << 8 | s.subindex]++);
      // A short sample loses its trailing 0 byte.
      if (faults_.short_sample.fire(++count)) p.data.pop_back();
      batch.push_back(std::move(p));
      next += period;
    }
    sent_ += batch.size();
    if (batch.empty()) continue;
    lk.unlock();
    module_.send(batch);
    lk.lock();
  }
}

}  // namespace qvsim
