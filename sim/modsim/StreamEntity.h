// The simulated module's streams (command 0x5D): the host subscribes to
// values and the module sends timestamped samples of them on its own.
//
// Contract:
// - The module offers a fixed set of stream sources on the system entity
//   (command 3, index 0), one per sample type: option 4 (8-bit), 27 (16-bit),
//   22 (32-bit), and options 50, 51, 52 with subindexes 0 and 1 (8-, 16- and
//   32-bit with a subindex). A subscription names command, option and index,
//   each possibly 255 (any); every source it covers is streamed.
// - While at least one subscription is held and `rate` is above 0, a thread
//   of this entity sends samples of the covered sources in turn, `rate`
//   samples per second in all. Timestamps are microseconds of the steady
//   clock (CLOCK_MONOTONIC, the same in every process of this machine), so a
//   receiver can tell how long a sample took. Each source's value counts up
//   by one per sample it sent. Heartbeats of the module go out in between as
//   usual.
// - A new host session forgets the subscriptions.
// - Faults: the Nth sample (Shot) goes out one data byte short.
// - Thread safety: handlers run under the module's mutex; the sample thread
//   and the observers take this entity's own lock, never while holding the
//   module's. Destroy the entity before the module, and stop the front ends
//   first (destroying the entity joins its thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sim/modsim/SimModule.h"
#include "sim/modsim/UpgradeEntity.h"

namespace qvsim {

struct StreamFaults {
  Shot short_sample;  // these samples go out one byte short
};

class StreamEntity {
 public:
  struct Source {
    uint8_t command, option, index, type, subindex;
  };

  StreamEntity(SimModule& module, uint32_t rate);
  ~StreamEntity();
  StreamEntity(const StreamEntity&) = delete;
  StreamEntity& operator=(const StreamEntity&) = delete;

  void set_faults(const StreamFaults& f);
  // The sample of `source` with this value and timestamp (for tests).
  static Packet sample(uint8_t address, const Source& source, uint64_t timestamp_us, uint32_t value);
  static const std::vector<Source>& sources();

  // Observers.
  std::vector<uint32_t> subscriptions();
  uint64_t samples_sent();

 private:
  bool handle(const Packet& in, std::vector<Packet>& out);
  void run();
  std::vector<Source> covered_locked() const;

  SimModule& module_;
  const uint32_t rate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint32_t> subscriptions_;
  uint32_t session_ = 0;  // module's session count when the set was last touched
  StreamFaults faults_;
  uint64_t sent_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qvsim
