// The simulated module's stores with numbered slots (command 4) and its
// factory data (command 0x5E).
//
// Stores: each store has slots of fixed capacities (bytes). A slot is opened
// for reading or writing and gets a handle (1 to 255, never two open with the
// same one); reads return up to 25 bytes per request from where the last one
// stopped (3 bytes, no data, at the end); writes append and are acknowledged
// with the 8-bit sum of the piece; opening for writing empties the slot.
// Capacity and size of an unknown store or slot, or a write past the
// capacity, get an error reply (not found, size). Close forgets the handle.
//
// Factory data: a few kinds of records (kind 0 to 15, each a byte block). A
// read starts at the first request (0x40 | kind) and returns 26 bytes per
// reply until the block ends (a reply with fewer than 26 data bytes, which
// may be none); writes collect the pieces and take effect at the finishing
// request when its count matches the bytes received (else error: size).
//
// Faults (Shot, counted from the moment they were set): a write piece
// acknowledged with a wrong sum, a write piece left without reply, a factory
// read reply cut to 10 data bytes (the rest of the block is skipped).
//
// Thread safety: handlers run under the module's mutex and take this
// entity's own lock; observers and setters may be called from any thread.
// Destroy the entity before its module (front ends first).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/modsim/SimModule.h"
#include "sim/modsim/UpgradeEntity.h"

namespace qvsim {

struct StoreFaults {
  Shot wrong_sum;     // write pieces acknowledged with the sum off by one
  Shot silent_piece;  // write pieces left without reply
};

class StoreEntity {
 public:
  // store number -> capacities of its slots 0, 1, ...
  using Layout = std::map<uint8_t, std::vector<uint16_t>>;
  StoreEntity(SimModule& module, Layout layout);
  ~StoreEntity();
  StoreEntity(const StoreEntity&) = delete;
  StoreEntity& operator=(const StoreEntity&) = delete;

  void set_faults(const StoreFaults& f);
  // Observers and presets.
  Bytes slot(uint8_t store, uint8_t slot);
  bool set_slot(uint8_t store, uint8_t slot, const Bytes& data);  // false: no such slot or too long
  size_t open_handles();
  std::vector<size_t> write_pieces();  // data bytes of every write piece received

 private:
  struct Slot {
    uint16_t capacity = 0;
    Bytes data;
  };
  struct Open {
    Slot* slot;
    bool write;
    size_t position;
  };
  bool handle(const Packet& in, std::vector<Packet>& out);
  Slot* find(uint8_t store, uint8_t slot);

  SimModule& module_;
  std::mutex mutex_;
  std::map<uint8_t, std::vector<Slot>> stores_;
  std::map<uint8_t, Open> open_;
  uint8_t next_handle_ = 1;
  StoreFaults faults_;
  int pieces_ = 0;
  std::vector<size_t> piece_sizes_;
};

struct FactoryFaults {
  Shot short_reply;  // read replies cut to 10 data bytes
};

class FactoryEntity {
 public:
  // kind -> records. The defaults hold three kinds: 0 the serial number and
  // model (6 bytes), 1 a calibration table (52 bytes: two full replies and an
  // empty one), 2 a text (70 bytes).
  static std::map<uint8_t, Bytes> default_data(uint32_t serial, uint8_t model);

  FactoryEntity(SimModule& module, std::map<uint8_t, Bytes> data);
  ~FactoryEntity();
  FactoryEntity(const FactoryEntity&) = delete;
  FactoryEntity& operator=(const FactoryEntity&) = delete;

  void set_faults(const FactoryFaults& f);
  Bytes data(uint8_t kind);
  size_t read_requests();  // read requests since the last first read

 private:
  bool handle(const Packet& in, std::vector<Packet>& out);

  SimModule& module_;
  std::mutex mutex_;
  std::map<uint8_t, Bytes> data_;
  FactoryFaults faults_;
  int replies_ = 0;
  // The transfer under way.
  enum class Transfer { None, Read, Write } transfer_ = Transfer::None;
  uint8_t kind_ = 0;
  size_t position_ = 0;
  Bytes incoming_;
  size_t reads_ = 0;
};

}  // namespace qvsim
