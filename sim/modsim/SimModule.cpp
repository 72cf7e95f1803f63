/*
 * Implements the simulated module core. Bytes from receive() pass through a three-state receiver
 * (address, length, data) into dispatch_locked, which answers synchronisation, route commands and
 * commands for its own address, and passes other packets to installed handlers. Replies go through
 * reply_locked's fault switches into out_, a queue of timed byte chunks that transmit() drains
 * once each chunk is due. Time advances through tick() or the configured clock, and advancing it
 * may queue heartbeats while the route is held. Most public members lock mutex_, and *_locked
 * helpers expect it held; notify signals changed_ and calls the front end's hook outside mutex_.
 */
#include "sim/modsim/SimModule.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "sim/modsim/Wire.h"

namespace qvsim {
namespace {

using namespace wire;

// A packet that stops arriving half-way is dropped after this pause, so the
// receiver finds the next packet start again.
constexpr uint64_t kPartialTimeoutMs = 200;

// For tag "rx" and bytes {04, 03}, the result is "rx 04 03"; buf holds a space, two hex digits and
// the terminator.
std::string hex_line(const char* tag, const Bytes& bytes) {
  std::string s = tag;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, " %02X", b);
    s += buf;
  }
  return s;
}

bool valid_host_address(uint8_t a) {
  // An even non-zero address such as 0x06 can start a packet; 0x00 and odd addresses such as 0x05
  // cannot, apart from the sync and route addresses.
  return a == kSyncAddress || a == kRouteAddress || (a != 0 && (a & 1) == 0);
}

}  // namespace

uint64_t steady_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Address 6 with data {03, 49} gives {06, 02, 03, 49}; the length byte is the data size cut to 8
// bits.
Bytes Packet::wire() const {
  Bytes w(2 + data.size());
  w[0] = address;
  w[1] = uint8_t(data.size());
  std::copy(data.begin(), data.end(), w.begin() + 2);
  return w;
}

// Defaults come from the config; entries in system_values are applied afterwards, so they override
// a default or add a new option.
static std::map<uint8_t, uint32_t> initial_values(const ModuleConfig& c) {
  std::map<uint8_t, uint32_t> v{
      {kSysModule, c.address},
      {kSysRouter, c.router},
      {kSysHBInterval, 0},
      {kSysLED, 0},
      {kSysBootSlot, 0},
      {kSysVersion, c.version},
      {kSysModel, c.model},
      {kSysSerialNumber, c.serial},
      {kSysInputVoltage, 5000000},  // microvolts
      {kSysHardwareOffset, 0},
      {kSysBaseAddress, c.address},
      {kSysSoftwareOffset, 0},
      {kSysRouterAddressSetting, c.router},
      {kSysRouteToMe, 0},
      {kSysInputCurrent, 100000},  // microamperes
      {kSysMaximumTemperature, 45000000},  // micro-degrees Celsius
      {kSysUnregulatedVoltage, 5000000},
      {kSysUnregulatedCurrent, 100000},
      {kSysTemperature, 35000000},
      {kSysMinimumTemperature, 20000000},
      {kSysInputPowerSource, 0},
      {kSysInputPowerBehavior, 0},
      {kSysPowerLimit, 0},
      {kSysPowerLimitMax, 0},
      {kSysPowerLimitState, 0},
      {kSysLinkInterface, 0},
      {kSysHardwareVersion, 1},
      {kSysErrors, 0},
      {kSysLEDMaxBrightness, 255},
      {kSysBuild, c.build},
      {kSysProtocolFeatures, c.features},
  };
  for (const auto& [k, val] : c.system_values) v[k] = val;
  return v;
}

SimModule::SimModule(const ModuleConfig& config)
    : config_(config),
      system_(initial_values(config),
              {{kSysName, Bytes(config.name.begin(), config.name.end())},
               {kSysInputPowerBehaviorConfig, Bytes{}}}) {
  // With a configured clock, module time starts at that clock's current value, so the boot time
  // matches it; otherwise it starts at 0.
  if (config_.clock) now_ms_ = config_.clock();
  system_.set_boot_time(now_ms_);
  system_.set_identifier(config_.identifier);
}

SimModule::~SimModule() {
  if (log_file_) std::fclose(log_file_);
}

void SimModule::notify(bool output_changed) {
  // Waiters in wait_output and wait_for are woken on every call, whether or not the output
  // changed.
  changed_.notify_all();
  // Only changes on the output side wake a front end: its own tick() and
  // receive() calls must not wake it again, or its loop never sleeps.
  if (!output_changed) return;
  // Held during the call so that set_notify() returns only once no call to
  // the previous hook is still running.
  std::lock_guard lk(notify_mutex_);
  if (notify_) notify_();
}

void SimModule::clock_locked() {
  // Without a configured clock, time stays wherever tick() last put it.
  if (config_.clock) advance_locked(config_.clock());
}

void SimModule::advance_locked(uint64_t now_ms) {
  // max keeps module time from running backwards when a caller passes an older time.
  now_ms_ = std::max(now_ms_, now_ms);
  if (!route_ || config_.heartbeat_ms == 0 || faults_.mute) return;
  if (now_ms_ < next_heartbeat_ms_) return;
  // One heartbeat per due time; a clock that jumped ahead does not cause a
  // burst.
  const uint8_t v = heartbeat_value_;
  // Heartbeat values cycle through 0..127, so the value after 127 is 0.
  heartbeat_value_ = uint8_t((heartbeat_value_ + 1) & 0x7F);
  queue_locked(Packet{config_.address, {kCmdHeartbeat, v}}.wire(), now_ms_);
  heartbeat_pending_.push_back(v);
  ++hb_.sent;
  next_heartbeat_ms_ += config_.heartbeat_ms;
  // If the clock jumped past the next due time as well, the schedule restarts from now: with
  // period 100, due 200 and now 450, due first becomes 300, which is still ≤ 450, so it becomes
  // 550.
  if (next_heartbeat_ms_ <= now_ms_) next_heartbeat_ms_ = now_ms_ + config_.heartbeat_ms;
}

void SimModule::tick(uint64_t now_ms) {
  bool changed;
  {
    std::lock_guard lk(mutex_);
    const size_t queued = out_.size();
    const bool ready = ready_locked();
    advance_locked(now_ms);
    // Counts as an output change when a heartbeat was queued or the head of the queue became due
    // because time advanced.
    changed = out_.size() != queued || ready_locked() != ready;
  }
  notify(changed);
}

uint64_t SimModule::next_due() {
  std::lock_guard lk(mutex_);
  uint64_t due = std::numeric_limits<uint64_t>::max();
  // A head that is already due adds no time, since it is ready now; otherwise the result is the
  // earlier of a delayed head and the next heartbeat.
  if (!out_.empty() && out_.front().due_ms > now_ms_) due = out_.front().due_ms;
  if (route_ && config_.heartbeat_ms && !faults_.mute) due = std::min(due, next_heartbeat_ms_);
  return due;
}

void SimModule::receive(const uint8_t* data, size_t len) {
  bool changed;
  {
    std::lock_guard lk(mutex_);
    clock_locked();
    const size_t queued = out_.size();
    const bool closing = close_;
    for (size_t i = 0; i < len; ++i) feed_locked(data[i]);
    // Only newly queued output or a newly set close wakes the front end; bytes that just advance
    // the receiver do not.
    changed = out_.size() != queued || close_ != closing;
  }
  notify(changed);
}

void SimModule::skip_locked(uint8_t b) {
  ++skipped_;
  char buf[16];
  std::snprintf(buf, sizeof buf, "skip %02X", b);
  log_line_locked(buf);
}

void SimModule::feed_locked(uint8_t b) {
  // The timeout uses module time, so a stalled partial packet is detected only when the clock
  // moves; the bytes collected so far are counted as skipped and the receiver starts over at this
  // byte.
  if (rx_state_ != RxState::Address && now_ms_ - rx_last_ms_ > kPartialTimeoutMs) {
    for (uint8_t x : rx_.wire()) skip_locked(x);
    rx_state_ = RxState::Address;
  }
  rx_last_ms_ = now_ms_;
  switch (rx_state_) {
    case RxState::Address:
      if (!valid_host_address(b)) {
        skip_locked(b);
        return;
      }
      rx_ = Packet{b, {}};
      rx_state_ = RxState::Length;
      return;
    case RxState::Length: {
      // A sync packet must have length 0, a route packet length 1, and any other packet at most
      // kMaxData.
      const bool ok = (rx_.address == kSyncAddress)    ? b == 0
                      : (rx_.address == kRouteAddress) ? b == 1
                                                       : b <= kMaxData;
      if (!ok) {
        // The address byte was not a packet start; the length byte may be.
        skip_locked(rx_.address);
        rx_state_ = RxState::Address;
        // The state is now Address, so this re-feed runs the address check once and does not
        // recurse further.
        feed_locked(b);
        return;
      }
      rx_want_ = b;
      // A zero-length packet is complete with its length byte and is dispatched at once.
      if (b == 0) {
        rx_state_ = RxState::Address;
        dispatch_locked(rx_);
      } else {
        rx_state_ = RxState::Data;
      }
      return;
    }
    case RxState::Data:
      rx_.data.push_back(b);
      if (rx_.data.size() == rx_want_) {
        rx_state_ = RxState::Address;
        dispatch_locked(rx_);
      }
      return;
  }
}

void SimModule::dispatch_locked(const Packet& p) {
  log_locked(p);
  // While restarting, the packet is still logged but gets no answer; offline_until_ stays 0 until
  // a restart, so this never applies before one.
  if (now_ms_ < offline_until_) return;  // still restarting
  std::vector<Packet> out;
  if (p.address == kSyncAddress) {
    if (!faults_.ignore_sync) {
      // The sync answer is an empty packet from this address; std::exchange empties announce_, so
      // the announcement is sent only once.
      out.push_back(Packet{config_.address, {}});
      if (!announce_.data.empty()) out.push_back(std::exchange(announce_, Packet{}));
    }
  } else if (p.address == kRouteAddress) {
    // data[0] exists because the length check forces route packets to one byte. A take while the
    // route is already held does not reschedule the heartbeat.
    if (p.data[0] == kRouteTake && !route_) {
      route_ = true;
      next_heartbeat_ms_ = now_ms_ + config_.heartbeat_ms;
    } else if (p.data[0] == kRouteRelease) {
      route_ = false;
      // Answers that arrive after a release find no pending value and count as bad.
      heartbeat_pending_.clear();
    }
  } else if (p.address == config_.address) {
    handle_own_locked(p, out);
  } else if (foreign_) {
    // The foreign handler's return value is not used; its packets in out are sent either way.
    foreign_(p, out);
  }
  // Each reply passes through reply_locked, so drops, delays and counted faults apply per reply.
  for (const auto& r : out) reply_locked(r);
}

void SimModule::handle_own_locked(const Packet& p, std::vector<Packet>& out) {
  if (p.data.empty()) return;
  const uint8_t cmd = p.data[0];
  // An installed handler runs first; if it returns true, the built-in handling is skipped.
  if (auto it = handlers_.find(cmd); it != handlers_.end() && it->second(p, out)) return;
  switch (cmd) {
    case kCmdHeartbeat:
      heartbeat_answer_locked(p);
      return;
    case kCmdDebug:
      out.push_back(p);
      return;
    case kCmdCapability:
      capability_locked(p, out);
      return;
    case kCmdSystem: {
      SystemEntity::Action action;
      for (auto& r : system_.handle(p.data.data(), p.data.size(), now_ms_, &action))
        out.push_back(Packet{config_.address, std::move(r)});
      if (action == SystemEntity::Action::Reset) {
        ++resets_;
        // A reset action moves the boot time to the current module time.
        system_.set_boot_time(now_ms_);
      }
      return;
    }
    default:
      break;
  }
  if (is_raw_command(cmd)) return;  // no reply form to complain with
  // {cmd} or {cmd, x} is a short command; three or more bytes means an unknown entity. The reply
  // echoes data bytes 1 and 2, or 0 where they are missing.
  const uint8_t code = p.data.size() < 3 ? kErrShortCommand : kErrInvalidEntity;
  out.push_back(Packet{config_.address,
                       uei_error_reply(cmd, p.data.size() > 1 ? p.data[1] : 0,
                                       p.data.size() > 2 ? p.data[2] : 0, code)});
}

void SimModule::capability_locked(const Packet& p, std::vector<Packet>& out) {
  const Bytes& d = p.data;
  if (d.size() < 2) return;
  // The reply starts as a copy of the request; an answer is then written into byte 5 or appended
  // at the end.
  Bytes r(d.begin(), d.end());
  switch (d[1]) {
    case kCapHasUEI: {
      if (d.size() != 6) return;
      const uint8_t cls = d[2], opt = d[3], idx = d[4], flags = d[5];
      uint8_t answer = kErrNone;
      const uint8_t access = flags & (kOptionGet | kOptionSet);
      // The checks run in order and the first failure decides the answer; flag bits other than get
      // and set, or both of them together, are a parameter error.
      if ((flags & kOptionMask) || access == (kOptionGet | kOptionSet)) {
        answer = kErrParam;
      } else if (cls != kCmdSystem) {
        answer = kErrInvalidEntity;
      } else if ((idx & kIndexMask) != 0) {
        answer = kErrIndexRange;
      } else if (const OptionInfo* info = find_system_option(opt & kOptionMask); !info) {
        answer = kErrInvalidOption;
      } else if ((access == kOptionGet && !(info->access & kRead)) ||
                 (access == kOptionSet && !(info->access & (kWrite | kCall)))) {
        answer = kErrMode;
      }
      r[5] = answer;
      break;
    }
    case kCapClassQuantity:
      if (d.size() != 3) return;
      // Only the system class reports one instance; every other class reports 0.
      r.push_back(d[2] == kCmdSystem ? 1 : 0);
      break;
    case kCapSubClassQuantity:
    case kCapEntityGroup:
      if (d.size() != 4) return;
      r.push_back(0);
      break;
    case kCapBuild: {
      if (d.size() != 2) return;
      const uint32_t b = system_.value(kSysBuild);
      // The build number is appended big-endian: 0x01020304 appends 01 02 03 04.
      r.insert(r.end(), {uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)});
      break;
    }
    default:
      // An unknown capability, like a wrong length above, gets no reply at all.
      return;
  }
  out.push_back(Packet{config_.address, std::move(r)});
}

void SimModule::heartbeat_answer_locked(const Packet& p) {
  // An answer when no heartbeat is pending counts as bad and leaves the queue untouched.
  if (p.data.size() != 2 || heartbeat_pending_.empty()) {
    ++hb_.bad;
    return;
  }
  // Answers are matched in order against the oldest pending heartbeat: a heartbeat sent with value
  // v expects v + kHeartbeatAnswerOffset, cut to 8 bits.
  const uint8_t expected = uint8_t(heartbeat_pending_.front() + kHeartbeatAnswerOffset);
  heartbeat_pending_.pop_front();
  if (p.data[1] == expected)
    ++hb_.good;
  else
    ++hb_.bad;
}

void SimModule::reply_locked(const Packet& p) {
  if (faults_.mute) return;
  // -1 drops every reply because it is never counted down; a positive count drops that many
  // replies and then stops.
  if (faults_.drop_replies != 0) {
    if (faults_.drop_replies > 0) --faults_.drop_replies;
    return;
  }
  queue_locked(p.wire(), now_ms_ + faults_.delay_ms);
  // Garbage goes out right after the reply that brings the count to 0; the count is then set to -1
  // so it fires only once.
  if (faults_.garbage_after > 0 && --faults_.garbage_after == 0) {
    faults_.garbage_after = -1;
    queue_locked(kGarbage, now_ms_ + faults_.delay_ms);
  }
  if (faults_.close_after > 0 && --faults_.close_after == 0) {
    faults_.close_after = -1;
    close_ = true;
  }
}

void SimModule::queue_locked(Bytes bytes, uint64_t due_ms) {
  // Replies leave in order: a delayed reply holds back what follows it.
  if (!out_.empty()) due_ms = std::max(due_ms, out_.back().due_ms);
  out_.push_back(Outgoing{due_ms, std::move(bytes)});
}

bool SimModule::ready_locked() const { return !out_.empty() && out_.front().due_ms <= now_ms_; }

bool SimModule::has_output() {
  std::lock_guard lk(mutex_);
  clock_locked();
  return ready_locked();
}

bool SimModule::output_queued() {
  std::lock_guard lk(mutex_);
  return !out_.empty();
}

size_t SimModule::transmit(uint8_t* out, size_t max) {
  std::lock_guard lk(mutex_);
  clock_locked();
  size_t n = 0;
  // A whole chunk is removed once copied; a partial copy leaves the rest at the front: with max 4
  // and a 6-byte chunk, 4 bytes go out and 2 remain.
  while (n < max && ready_locked()) {
    Bytes& b = out_.front().bytes;
    const size_t k = std::min(max - n, b.size());
    std::memcpy(out + n, b.data(), k);
    n += k;
    if (k == b.size())
      out_.pop_front();
    else
      b.erase(b.begin(), b.begin() + k);
  }
  return n;
}

bool SimModule::wait_output(int timeout_ms) {
  using clock = std::chrono::steady_clock;
  // A negative timeout waits without limit.
  const auto end = timeout_ms < 0 ? clock::time_point::max()
                                  : clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lk(mutex_);
  for (;;) {
    clock_locked();
    if (ready_locked()) return true;
    if (close_) return false;
    auto until = end;
    // With a self-driven clock no one calls tick(), so the wait is cut short at the next heartbeat
    // or delayed reply.
    if (config_.clock) {
      uint64_t due = std::numeric_limits<uint64_t>::max();
      if (!out_.empty()) due = out_.front().due_ms;
      if (route_ && config_.heartbeat_ms && !faults_.mute) due = std::min(due, next_heartbeat_ms_);
      if (due != std::numeric_limits<uint64_t>::max())
        until = std::min(until, clock::now() + std::chrono::milliseconds(due - now_ms_));
    }
    if (until == clock::time_point::max()) {
      changed_.wait(lk);
    } else if (changed_.wait_until(lk, until) == std::cv_status::timeout && until == end) {
      clock_locked();
      return ready_locked();
    }
  }
}

void SimModule::reset_session() {
  {
    std::lock_guard lk(mutex_);
    clock_locked();
    rx_state_ = RxState::Address;
    out_.clear();
    route_ = false;
    heartbeat_pending_.clear();
    close_ = false;
    // Values, faults and the log are kept; only the session state is dropped.
    system_.abandon_transfers();
    ++sessions_;
    log_line_locked("session");
  }
  // notify(true) wakes the front end after the queue was cleared.
  notify(true);
}

void SimModule::set_notify(std::function<void()> n) {
  std::lock_guard lk(notify_mutex_);
  notify_ = std::move(n);
}

void SimModule::set_handler(uint8_t command, Handler h) {
  std::lock_guard lk(mutex_);
  handlers_[command] = std::move(h);
}

// No lock is taken here because handlers already run under mutex_. The boot time is set to the end
// of the offline period.
void SimModule::restart_from_handler(uint32_t offline_ms, const Packet& announce) {
  close_ = true;
  route_ = false;
  heartbeat_pending_.clear();
  offline_until_ = now_ms_ + offline_ms;
  announce_ = announce;
  system_.abandon_transfers();
  system_.set_boot_time(offline_until_);
}

void SimModule::set_system_value_from_handler(uint8_t option, uint32_t value) {
  system_.set_value(option, value);
}

void SimModule::set_foreign_handler(Handler h) {
  std::lock_guard lk(mutex_);
  foreign_ = std::move(h);
}

void SimModule::set_faults(const Faults& f) {
  {
    std::lock_guard lk(mutex_);
    faults_ = f;
    // A count of 0 given here fires at once instead of after a reply.
    if (faults_.garbage_after == 0) {
      faults_.garbage_after = -1;
      queue_locked(kGarbage, now_ms_);
    }
    if (faults_.close_after == 0) {
      faults_.close_after = -1;
      close_ = true;
    }
  }
  notify(true);
}

Faults SimModule::faults() {
  std::lock_guard lk(mutex_);
  return faults_;
}

void SimModule::inject(const Bytes& raw) {
  {
    std::lock_guard lk(mutex_);
    clock_locked();
    queue_locked(raw, now_ms_);
  }
  notify(true);
}

void SimModule::send(const Packet& p) {
  {
    std::lock_guard lk(mutex_);
    clock_locked();
    if (!faults_.mute) queue_locked(p.wire(), now_ms_);
  }
  notify(true);
}

void SimModule::send(const std::vector<Packet>& packets) {
  {
    std::lock_guard lk(mutex_);
    clock_locked();
    if (!faults_.mute)
      for (const Packet& p : packets) queue_locked(p.wire(), now_ms_);
  }
  notify(true);
}

void SimModule::request_close() {
  {
    std::lock_guard lk(mutex_);
    close_ = true;
  }
  notify(true);
}

bool SimModule::close_requested() {
  std::lock_guard lk(mutex_);
  return close_;
}

uint64_t SimModule::offline_until() {
  std::lock_guard lk(mutex_);
  return offline_until_;
}

void SimModule::log_locked(const Packet& p) {
  log_.push_back(LogEntry{now_ms_, p});
  while (log_.size() > config_.log_capacity) log_.pop_front();
  log_line_locked(hex_line("rx", p.wire()));
}

void SimModule::log_line_locked(const std::string& line) {
  if (!log_file_) return;
  std::fprintf(log_file_, "%s\n", line.c_str());
  // Each line is flushed, so the file can be read while the module runs.
  std::fflush(log_file_);
}

std::vector<LogEntry> SimModule::log() {
  std::lock_guard lk(mutex_);
  return {log_.begin(), log_.end()};
}

void SimModule::clear_log() {
  std::lock_guard lk(mutex_);
  log_.clear();
}

bool SimModule::wait_for(const std::function<bool(const Packet&)>& pred, int timeout_ms) {
  std::unique_lock lk(mutex_);
  // The whole log is checked on every wake, including packets logged before this call; call
  // clear_log() first to wait only for new ones.
  return changed_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    return std::any_of(log_.begin(), log_.end(), [&](const LogEntry& e) { return pred(e.packet); });
  });
}

bool SimModule::set_log_file(const std::string& path) {
  std::lock_guard lk(mutex_);
  if (log_file_) std::fclose(log_file_);
  log_file_ = nullptr;
  // An empty path just closes any open file and reports success.
  if (path.empty()) return true;
  log_file_ = std::fopen(path.c_str(), "a");
  return log_file_ != nullptr;
}

HeartbeatStats SimModule::heartbeat_stats() {
  std::lock_guard lk(mutex_);
  HeartbeatStats s = hb_;
  // unanswered is taken from the pending queue at the moment of the call.
  s.unanswered = uint32_t(heartbeat_pending_.size());
  return s;
}

bool SimModule::route_held() {
  std::lock_guard lk(mutex_);
  return route_;
}

uint32_t SimModule::sessions() {
  std::lock_guard lk(mutex_);
  return sessions_;
}

uint32_t SimModule::resets() {
  std::lock_guard lk(mutex_);
  return resets_;
}

uint64_t SimModule::skipped_bytes() {
  std::lock_guard lk(mutex_);
  return skipped_;
}

uint32_t SimModule::system_value(uint8_t option) {
  std::lock_guard lk(mutex_);
  return system_.value(option);
}

Bytes SimModule::system_block(uint8_t option) {
  std::lock_guard lk(mutex_);
  return system_.block(option);
}

}  // namespace qvsim
