// A simulated module: the far end of the packet protocol, fed with bytes.
//
// Contract:
// - The core does no I/O. A front end (TCP, pseudo-terminal, emulated USB)
//   hands it the host's bytes with `receive` and sends what `transmit` yields.
// - Thread safety: every public member may be called from any thread; one
//   mutex serialises them. The usual set-up is one thread that calls
//   `receive` and one that calls `wait_output`/`transmit`.
// - Time: the module's clock only moves when `tick(now_ms)` is called, or,
//   when `ModuleConfig::clock` is set, whenever a public member runs (then
//   `wait_output` also wakes by itself when a heartbeat or a delayed reply
//   falls due). Tests drive a fake clock through `tick`.
// - What it answers: 0xAD, 0 with its address packet; route commands (0xAF, 1,
//   v) take or release the route; while the host holds the route it sends a
//   heartbeat every `heartbeat_ms` and checks the answers; UEI requests on the
//   system entity (command 3); capability queries (0x49); the debug echo
//   (0x17). Unknown UEI commands get a UEI error reply (invalid entity);
//   unknown raw commands and packets for other addresses get none unless a
//   handler was installed for them. Each received packet is logged.
// - Handlers run under the module's mutex: they must not call the module,
//   except for the members marked "for handlers only".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/modsim/SystemEntity.h"

namespace qvsim {

// Milliseconds of the steady clock, for front ends and `ModuleConfig::clock`.
uint64_t steady_ms();

struct Packet {
  uint8_t address = 0;
  Bytes data;  // 0..28 bytes
  Bytes wire() const;  // address, length, data
  bool operator==(const Packet&) const = default;
};

struct ModuleConfig {
  uint8_t address = 2;           // even, non-zero
  uint32_t serial = 0x40F5849A;  // serial number
  uint8_t model = 4;             // model code
  uint32_t version = 0;          // packed firmware version word
  uint32_t build = 0;            // firmware build number
  uint8_t router = 0;            // router address
  // Heartbeat period while the route is held; 0 = none. The system entity's
  // heartbeat interval option (3) is only remembered and does not change it.
  uint32_t heartbeat_ms = 0;
  uint32_t features = 0x80000000u;  // protocol feature bits
  std::string name = "modsim";      // system entity's name block
  // Chip identifier words the system entity answers on option 39 by
  // subindex (a recovery loader's fingerprint); empty: no such option.
  std::vector<uint32_t> identifier;
  // Further system option values (option code -> value), applied last.
  std::map<uint8_t, uint32_t> system_values;
  // Optional self-driven clock; empty means time moves only with tick().
  std::function<uint64_t()> clock;
  // Received packets kept in memory for log(); older ones are dropped.
  size_t log_capacity = 10000;
};

// Faults the module plays on request. Counted faults fire once and then
// switch themselves off (count back to -1 or 0).
struct Faults {
  int drop_replies = 0;      // replies to drop; -1 drops every reply
  uint32_t delay_ms = 0;     // hold every reply this long before sending it
  bool ignore_sync = false;  // never answer 0xAD (synchronisation, address query)
  bool mute = false;         // answer nothing and send no heartbeats
  int garbage_after = -1;    // after this many more replies, send malformed bytes once
  int close_after = -1;      // after this many more replies, ask the front end to close
};

// Bytes that no packet can start with: the host's receiver must resynchronise.
inline const Bytes kGarbage{0x05, 0xFF, 0x1D};

struct HeartbeatStats {
  uint32_t sent = 0;        // heartbeats sent
  uint32_t good = 0;        // answers with the expected value
  uint32_t bad = 0;         // answers with a wrong value or length, or unasked
  uint32_t unanswered = 0;  // heartbeats still waiting for their answer
};

struct LogEntry {
  uint64_t time_ms;
  Packet packet;
};

class SimModule {
 public:
  // A handler gets one received packet and adds the packets to send; it
  // returns false to leave the packet to the module's own handling.
  using Handler = std::function<bool(const Packet& in, std::vector<Packet>& out)>;

  explicit SimModule(const ModuleConfig& config);
  ~SimModule();
  SimModule(const SimModule&) = delete;
  SimModule& operator=(const SimModule&) = delete;

  void receive(const uint8_t* data, size_t len);
  size_t transmit(uint8_t* out, size_t max);
  bool has_output();
  // Whether anything is queued for the host, due or not.
  bool output_queued();
  // Waits up to timeout_ms (negative: without limit) until transmit has bytes
  // or close is requested; returns whether bytes are ready.
  bool wait_output(int timeout_ms);
  void tick(uint64_t now_ms);
  // Time at which tick will next have work (heartbeat, delayed reply), or
  // UINT64_MAX.
  uint64_t next_due();

  // New host session (a new connection): forget partial packets, queued
  // output, the route and heartbeat state; keep values, faults and the log.
  void reset_session();

  // Called (outside the mutex) when output was queued or became due, the
  // faults changed or a close was requested; not for a tick or a receive that
  // changed nothing on the output side. Front ends use it to wake their loop.
  void set_notify(std::function<void()> notify);

  // Extension points for commands (packets for this module) and for packets
  // addressed to other modules.
  void set_handler(uint8_t command, Handler h);
  void set_foreign_handler(Handler h);

  // For handlers only: they run under the module's mutex, so these take no
  // lock. A restart drops the link (as request_close) and leaves the module
  // deaf for offline_ms: it hears nothing, not even synchronisation, until
  // then. A non-empty `announce` goes out after the first synchronisation
  // answer once the module is back.
  void restart_from_handler(uint32_t offline_ms, const Packet& announce);
  void set_system_value_from_handler(uint8_t option, uint32_t value);
  // Number of host sessions begun (reset_session calls) so far.
  uint32_t sessions_from_handler() const { return sessions_; }

  // Fault switches.
  void set_faults(const Faults& f);
  Faults faults();
  void inject(const Bytes& raw);   // raw bytes to the host, at once
  void send(const Packet& p);      // an unsolicited packet to the host
  void send(const std::vector<Packet>& packets);  // several, with one wake-up of the front end
  void request_close();
  bool close_requested();
  // Module clock time at which the last restart ends (the module hears
  // again); at or before the current time, it is not restarting. Front ends
  // that model a device leaving the bus keep it away until then.
  uint64_t offline_until();

  // Observations.
  std::vector<LogEntry> log();
  void clear_log();
  // Waits until a logged packet satisfies pred.
  bool wait_for(const std::function<bool(const Packet&)>& pred, int timeout_ms);
  // Appends one line per received packet ("rx 04 03 03 48 20"), skipped byte
  // ("skip 05") and session start ("session") to this file; empty closes it.
  bool set_log_file(const std::string& path);
  HeartbeatStats heartbeat_stats();
  bool route_held();
  uint32_t resets();
  uint32_t sessions();
  uint64_t skipped_bytes();
  uint32_t system_value(uint8_t option);
  Bytes system_block(uint8_t option);
  const ModuleConfig& config() const { return config_; }

 private:
  struct Outgoing {
    uint64_t due_ms;
    Bytes bytes;
  };

  void advance_locked(uint64_t now_ms);
  void clock_locked();
  void feed_locked(uint8_t b);
  void skip_locked(uint8_t b);
  void dispatch_locked(const Packet& p);
  void handle_own_locked(const Packet& p, std::vector<Packet>& out);
  void capability_locked(const Packet& p, std::vector<Packet>& out);
  void heartbeat_answer_locked(const Packet& p);
  void reply_locked(const Packet& p);
  void queue_locked(Bytes bytes, uint64_t due_ms);
  void log_locked(const Packet& p);
  void log_line_locked(const std::string& line);
  bool ready_locked() const;
  void notify(bool output_changed);

  const ModuleConfig config_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::mutex notify_mutex_;
  std::function<void()> notify_;

  uint64_t now_ms_ = 0;
  SystemEntity system_;

  // Receiver.
  enum class RxState { Address, Length, Data } rx_state_ = RxState::Address;
  Packet rx_;
  size_t rx_want_ = 0;
  uint64_t rx_last_ms_ = 0;
  uint64_t skipped_ = 0;

  std::deque<Outgoing> out_;

  bool route_ = false;
  uint64_t next_heartbeat_ms_ = 0;
  uint8_t heartbeat_value_ = 0;
  std::deque<uint8_t> heartbeat_pending_;
  HeartbeatStats hb_;
  uint32_t resets_ = 0;
  uint32_t sessions_ = 0;

  Faults faults_;
  bool close_ = false;
  uint64_t offline_until_ = 0;
  Packet announce_;

  std::map<uint8_t, Handler> handlers_;
  Handler foreign_;

  std::deque<LogEntry> log_;
  std::FILE* log_file_ = nullptr;
};

}  // namespace qvsim
