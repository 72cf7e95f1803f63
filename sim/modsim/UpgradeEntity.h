// The simulated module's upgrade entity (command 0x5F) with its loader and
// flash model.
//
// Contract:
// - `attach` installs the entity on a SimModule: it takes command 0x5F and
//   answers capability queries (0x49 01) about command 0x5F; other capability
//   queries stay with the module. The entity must outlive the module's use of
//   those handlers (destroy front ends first, or detach by destroying the
//   module).
// - Two modes. The running firmware (`Mode::Firmware`) takes a loader into
//   loader RAM: init gives the load base, prepare accepts addresses inside
//   loader RAM, data pieces fill the chunk (the loader image, up to the loader
//   RAM's size; a new prepare starts it again), sum checks it; write is refused
//   (status 3: nothing to write to). Load starts the loader: the module
//   replies, then restarts (the link drops and the module stays deaf for
//   `restart_ms`) and comes back in `Mode::Loader`. The loader accepts
//   prepares inside flash, data pieces up to one block, sum, and write, which
//   commits the chunk to flash at the block's next address. Reboot (no reply)
//   restarts the module into the new firmware, whose version and build come
//   from a "QVFW" tag in flash (tag, 32-bit version, 32-bit build, most
//   significant byte first) or else from the configured next version and
//   build; the system entity then reports them. Firmware made for one module
//   may carry its serial number in a "QVSN" tag (tag, 32-bit serial number,
//   most significant byte first); the module then reports that number, which
//   is how a recovery loader's default serial number gives way to the
//   module's own.
// - A recovery loader (`recovery_loader`) is a loader from the start: the
//   boot ROM ran it, so there is no loader to load and it takes the firmware
//   blocks at once, then reboots into them as above.
// - Prepare status codes: 1 address outside the mode's memory, 2 flags not
//   accepted, 3 write with nothing prepared or a length that is not the
//   chunk's. A data piece that does not fit the block (or comes without a
//   prepared block) is refused whole: acknowledged with count 0.
// - The UEI byte-block form (option 10, set) fills the chunk like data pieces
//   and is acknowledged once, when its last packet arrived.
// - Faults (UpgradeFaults) count events of their kind from the moment they
//   were set; each fires on the Nth event and the `times` − 1 that follow
//   (times −1: every event from the Nth on).
// - Thread safety: every call from handlers runs under the module's mutex;
//   the observers take their own lock, so tests may call them from any
//   thread. Not copyable.
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/modsim/SimModule.h"

namespace qvsim {

struct UpgradeConfig {
  uint32_t loader_base = 0x10000000;  // loader RAM, reported by init
  uint32_t loader_size = 0x10000;
  uint32_t flash_base = 0x00000000;
  uint32_t flash_size = 0x200000;     // 2 MiB
  uint16_t block_size = 512;          // loader's block size
  uint8_t accepted_flags = 0xFF;      // bit n set: flags value n accepted
  uint32_t restart_ms = 300;          // deaf time after load and reboot
  uint32_t next_version = 0;          // new firmware's version without a tag (0: keep)
  uint32_t next_build = 0;            // and its build (0: keep)
  bool recovery_loader = false;       // starts in Mode::Loader
};

// One counted fault: fires on the nth event of its kind and the times − 1
// events after it; nth 0 means off.
struct Shot {
  int nth = 0;
  int times = 1;
  bool fire(int count) const {
    return nth > 0 && count >= nth && (times < 0 || count < nth + times);
  }
};

struct UpgradeFaults {
  Shot silent_piece;     // no reply to these data pieces
  Shot wrong_count;      // acknowledge these pieces with one byte less
  Shot wrong_sum;        // report these checksums off by one
  Shot silent_prepare;   // take these prepares without replying
  Shot prepare_status;   // reply `status` to these prepares
  Shot lost_reboot;      // restart on these reboot requests without
                         // rebooting, as if the link had gone down just
                         // before the request arrived (the loader stays)
  Shot restart_at;       // restart on these upgrade requests without
                         // answering, as a watchdog reset: the mode stays
                         // (a module whose firmware is half written comes
                         // back in its loader), the block in hand is lost
  uint8_t status = 1;
  bool silent_load = false;     // restart on load without replying; the
                                // loader announces itself after the restart
  bool load_announce = true;    // false: not even then (the host never hears
                                // that the loader started)
  uint32_t load_restart_ms = 0; // deaf time after load instead of restart_ms (0: same)
  // What the reboot into new firmware brings: the written firmware (the
  // default), the firmware that ran before (its version and build stay), or
  // nothing that ever answers again.
  enum class AfterReboot { NewFirmware, OldFirmware, Gone };
  AfterReboot after_reboot = AfterReboot::NewFirmware;
};

class UpgradeEntity {
 public:
  enum class Mode { Firmware, Loader };

  UpgradeEntity(SimModule& module, UpgradeConfig config = {});
  UpgradeEntity(const UpgradeEntity&) = delete;
  UpgradeEntity& operator=(const UpgradeEntity&) = delete;

  void set_faults(const UpgradeFaults& f);

  // Observers.
  Mode mode();
  Bytes flash(uint32_t address, size_t length);  // erased bytes read 0xFF
  Bytes loader();                                // the loader image taken by load
  uint32_t loader_address();                     // where the loader's prepare put it
  // The flash from the lowest to the highest written address (bytes in
  // between never written read 0xFF); empty when nothing was written.
  // *address receives the lowest written address.
  Bytes written(uint32_t* address);
  uint32_t writes();                             // chunks committed to flash
  uint32_t boots();                              // reboots into new firmware

 private:
  bool handle(const Packet& in, std::vector<Packet>& out);
  bool capability(const Packet& in, std::vector<Packet>& out);
  void raw(const Bytes& d, std::vector<Packet>& out);
  void uei_data(const Bytes& d, std::vector<Packet>& out);
  bool in_region(uint32_t address) const;
  size_t room() const;
  void reboot();

  SimModule& module_;
  const UpgradeConfig config_;
  std::mutex mutex_;
  UpgradeFaults faults_;
  int pieces_ = 0, sums_ = 0, prepares_ = 0, requests_ = 0, reboots_ = 0;

  Mode mode_;
  bool prepared_ = false;
  uint32_t block_address_ = 0;  // where the next write goes
  Bytes chunk_;
  Bytes loader_;                // loader image started by load
  uint32_t loader_address_ = 0;
  Bytes flash_;                 // lazily sized flash contents
  size_t written_from_ = SIZE_MAX;  // offset of the lowest written byte
  uint32_t writes_ = 0, boots_ = 0;
  uint8_t uei_seq_ = 0;
  bool uei_open_ = false;
};

}  // namespace qvsim
