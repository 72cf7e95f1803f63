/*
 * A simulated firmware-upgrade entity that hooks two command handlers into a SimModule and models
 * a loader RAM, a flash, and the switch between running firmware and loader. Requests come in
 * through handle(), which either restarts the module on a watchdog fault or routes the request to
 * the UEI byte-block path or the raw sub-command path. Both paths fill the same chunk_. Prepare
 * sets block_address_ and room() caps the chunk, while write and load drain it into flash_ or
 * loader_. Reboot reads tags out of flash_ to set the module's system values. A mutex guards all
 * state so observers can read it from other threads, and every fault counter restarts from zero
 * when faults are set.
 */
#include "sim/modsim/UpgradeEntity.h"

#include <algorithm>
#include <cstring>

#include "sim/modsim/Wire.h"

namespace qvsim {
namespace {

using namespace wire;

// Reads a big-endian 32-bit value, so bytes 10 00 00 00 give 0x10000000.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Appends v big-endian, the byte order be32 reads back.
void put32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

constexpr uint8_t kTag[4] = {'Q', 'V', 'F', 'W'};
constexpr uint8_t kSerialTag[4] = {'Q', 'V', 'S', 'N'};

}  // namespace

UpgradeEntity::UpgradeEntity(SimModule& module, UpgradeConfig config)
    : module_(module), config_(config), mode_(config.recovery_loader ? Mode::Loader : Mode::Firmware) {
  // Both handlers capture this, so the entity must stay alive while the module can still call
  // them.
  module_.set_handler(kCmdUpgrade, [this](const Packet& in, std::vector<Packet>& out) {
    return handle(in, out);
  });
  module_.set_handler(kCmdCapability, [this](const Packet& in, std::vector<Packet>& out) {
    return capability(in, out);
  });
}

void UpgradeEntity::set_faults(const UpgradeFaults& f) {
  std::lock_guard lk(mutex_);
  faults_ = f;
  // Resetting the counters makes each Shot count events from the moment the faults were set.
  pieces_ = sums_ = prepares_ = requests_ = reboots_ = 0;
}

UpgradeEntity::Mode UpgradeEntity::mode() {
  std::lock_guard lk(mutex_);
  return mode_;
}

Bytes UpgradeEntity::flash(uint32_t address, size_t length) {
  std::lock_guard lk(mutex_);
  Bytes out(length, 0xFF);
  for (size_t i = 0; i < length; ++i) {
    // Bytes outside the flash written so far, whether below flash_base or beyond flash_'s current
    // size, read as erased 0xFF.
    const uint64_t off = uint64_t(address) + i - config_.flash_base;
    if (address + i >= config_.flash_base && off < flash_.size()) out[i] = flash_[off];
  }
  return out;
}

Bytes UpgradeEntity::loader() {
  std::lock_guard lk(mutex_);
  return loader_;
}

uint32_t UpgradeEntity::loader_address() {
  std::lock_guard lk(mutex_);
  return loader_address_;
}

Bytes UpgradeEntity::written(uint32_t* address) {
  std::lock_guard lk(mutex_);
  // written_from_ stays at SIZE_MAX until the first write, which makes this the empty case.
  if (written_from_ >= flash_.size()) {
    *address = 0;
    return {};
  }
  *address = config_.flash_base + uint32_t(written_from_);
  return Bytes(flash_.begin() + long(written_from_), flash_.end());
}

uint32_t UpgradeEntity::writes() {
  std::lock_guard lk(mutex_);
  return writes_;
}

uint32_t UpgradeEntity::boots() {
  std::lock_guard lk(mutex_);
  return boots_;
}

bool UpgradeEntity::capability(const Packet& in, std::vector<Packet>& out) {
  const Bytes& d = in.data;
  // Returns false for any other query so the module's own capability handler answers it.
  if (d.size() != 6 || d[1] != kCapHasUEI || d[2] != kCmdUpgrade) return false;
  const uint8_t opt = d[3], idx = d[4], flags = d[5];
  uint8_t answer = kErrNone;
  // The checks run in this order and the first failure wins. Extra flag bits, or get and set
  // together, count as a parameter error before the index and option are looked at.
  if ((flags & kOptionMask) || (flags & (kOptionGet | kOptionSet)) == (kOptionGet | kOptionSet))
    answer = kErrParam;
  else if ((idx & kIndexMask) != 0)
    answer = kErrIndexRange;
  else if ((opt & kOptionMask) != kUpgradeDataUEI)
    answer = kErrInvalidOption;
  else if (!(flags & kOptionSet))
    answer = kErrMode;  // the chunk can be written, not read back
  // The answer replaces the flags byte, and the rest of the query is echoed back.
  Bytes r(d.begin(), d.end());
  r[5] = answer;
  out.push_back(Packet{in.address, std::move(r)});
  return true;
}

bool UpgradeEntity::handle(const Packet& in, std::vector<Packet>& out) {
  std::lock_guard lk(mutex_);
  // The request count includes requests the fault swallows. The watchdog-style restart drops the
  // prepared block and any open UEI block but keeps mode_, so half-written firmware comes back in
  // the loader.
  if (faults_.restart_at.fire(++requests_)) {
    prepared_ = false;
    chunk_.clear();
    uei_open_ = false;
    uei_seq_ = 0;
    module_.restart_from_handler(config_.restart_ms, Packet{});
    return true;
  }
  if (in.data.size() >= 3 && (in.data[1] & kOptionMask) == kUpgradeDataUEI &&
      (in.data[1] & (kOptionGet | kOptionSet)))
    uei_data(in.data, out);
  else
    raw(in.data, out);
  // The sub-handlers build replies with address 0; here each reply takes the address of the
  // request.
  for (Packet& p : out) p.address = in.address;
  return true;
}

bool UpgradeEntity::in_region(uint32_t a) const {
  // Firmware mode accepts only loader RAM and loader mode only flash. Subtracting after the
  // lower-bound check avoids wrap-around. For example, 0x10010000 minus 0x10000000 is 0x10000,
  // which is not less than the default size of 0x10000.
  if (mode_ == Mode::Firmware)
    return a >= config_.loader_base && a - config_.loader_base < config_.loader_size;
  return a >= config_.flash_base && a - config_.flash_base < config_.flash_size;
}

size_t UpgradeEntity::room() const {
  // Without an accepted prepare, nothing fits, so every data piece is refused.
  if (!prepared_) return 0;
  if (mode_ == Mode::Firmware)
    return config_.loader_size - std::min<size_t>(config_.loader_size, chunk_.size());
  // In the loader the room is the block size, cut short near the end of flash. With 512 and a
  // chunk of 494 bytes, 18 bytes remain.
  const size_t to_end = config_.flash_base + size_t(config_.flash_size) - block_address_;
  return std::min<size_t>(config_.block_size, to_end) - std::min(chunk_.size(), size_t(config_.block_size));
}

void UpgradeEntity::raw(const Bytes& d, std::vector<Packet>& out) {
  if (d.size() < 2) return;
  const uint8_t sub = d[1];
  auto status = [&](uint8_t s) { out.push_back(Packet{0, {kCmdUpgrade, kUpgradeStatus, s}}); };
  switch (sub) {
    case kUpgradeInit: {
      Bytes r{kCmdUpgrade, kUpgradeInit};
      put32(r, config_.loader_base);
      out.push_back(Packet{0, r});
      return;
    }
    case kUpgradePrepare: {
      if (d.size() < 7) return;
      const int n = ++prepares_;
      const uint8_t flags = d[2];
      const uint32_t address = be32(&d[3]);
      uint8_t s = 0;
      // Status precedence: a fault status first, then an address outside the region (1), then
      // flags (2). Flags above 7 have no bit in the 8-bit accepted_flags.
      if (faults_.prepare_status.fire(n))
        s = faults_.status;
      else if (!in_region(address))
        s = 1;
      else if (flags > 7 || !(config_.accepted_flags & (1u << flags)))
        s = 2;
      prepared_ = s == 0;
      // Any prepare, even a refused one, drops the chunk.
      chunk_.clear();
      if (prepared_) {
        block_address_ = address;
      }
      // Some loaders take the block without answering.
      if (faults_.silent_prepare.fire(n)) return;
      Bytes r{kCmdUpgrade, kUpgradeStatus, s};
      // The block size goes out big-endian, so 512 is sent as 02 00.
      r.push_back(uint8_t(config_.block_size >> 8));
      r.push_back(uint8_t(config_.block_size));
      out.push_back(Packet{0, r});
      return;
    }
    case kUpgradeData: {
      const int n = ++pieces_;
      if (faults_.silent_piece.fire(n)) return;
      // The piece's payload follows the command and sub-command bytes.
      const size_t given = d.size() - 2;
      // A piece is taken whole or not at all.
      const size_t take = given <= room() ? given : 0;
      chunk_.insert(chunk_.end(), d.begin() + 2, d.begin() + 2 + long(take));
      uint8_t count = uint8_t(take);
      if (faults_.wrong_count.fire(n) && take > 0) {
        // The host sends the piece again; the module forgets its copy.
        count = uint8_t(take - 1);
        // Removing the piece keeps the chunk in step with the short count, so the host's resend
        // does not double the bytes.
        chunk_.resize(chunk_.size() - take);
      }
      out.push_back(Packet{0, {kCmdUpgrade, kUpgradeData, count}});
      return;
    }
    case kUpgradeSum: {
      uint32_t sum = 0;
      // A byte sum over the chunk since the last prepare, wrapping at 32 bits.
      for (uint8_t b : chunk_) sum += b;
      if (faults_.wrong_sum.fire(++sums_)) sum += 1;
      Bytes r{kCmdUpgrade, kUpgradeStatus, 0};
      put32(r, sum);
      out.push_back(Packet{0, r});
      return;
    }
    case kUpgradeWrite: {
      if (d.size() < 4) return status(3);
      const size_t length = size_t(d[2]) << 8 | d[3];
      // Only the loader writes, and the length must match the whole chunk exactly. A refusal
      // leaves the chunk in place for a corrected write.
      if (mode_ != Mode::Loader || !prepared_ || length != chunk_.size() || chunk_.empty())
        return status(3);
      const size_t off = block_address_ - config_.flash_base;
      // Flash grows lazily; a gap below a new block fills with 0xFF.
      if (flash_.size() < off + length) flash_.resize(off + length, 0xFF);
      std::copy(chunk_.begin(), chunk_.end(), flash_.begin() + long(off));
      written_from_ = std::min(written_from_, off);
      // prepared_ stays set and the address moves on, so the next chunk lands right after this one
      // without a new prepare.
      block_address_ += uint32_t(length);
      chunk_.clear();
      ++writes_;
      return status(0);
    }
    case kUpgradeLoad: {
      if (mode_ != Mode::Firmware || chunk_.empty()) {
        out.push_back(Packet{0, {kCmdUpgrade, kUpgradeLoad, 1}});
        return;
      }
      // The loader goes to the address of the last prepare. mode_ changes before the restart, so
      // the module comes back as the loader.
      loader_ = std::move(chunk_);
      loader_address_ = block_address_;
      chunk_.clear();
      prepared_ = false;
      mode_ = Mode::Loader;
      const uint32_t down = faults_.load_restart_ms ? faults_.load_restart_ms : config_.restart_ms;
      const Packet started{0, {kCmdUpgrade, kUpgradeLoad, 0}};
      // A silent load sends nothing now. The announce carries the module's address because it
      // bypasses the readdressing in handle(), and an empty packet means no announcement.
      if (faults_.silent_load) {
        Packet announce = started;
        announce.address = module_.config().address;
        module_.restart_from_handler(down, faults_.load_announce ? announce : Packet{});
      } else {
        out.push_back(started);
        module_.restart_from_handler(down, Packet{});
      }
      return;
    }
    case kUpgradeReboot:
      // A lost reboot only restarts the module; mode_ stays Loader, as if the request never
      // arrived.
      if (faults_.lost_reboot.fire(++reboots_)) {
        prepared_ = false;
        chunk_.clear();
        module_.restart_from_handler(config_.restart_ms, Packet{});
        return;
      }
      reboot();
      return;
    default:
      return;  // not an upgrade request this module knows
  }
}

void UpgradeEntity::reboot() {
  // A Gone reboot still counts a boot and flips to firmware, but the long restart keeps the module
  // deaf.
  if (mode_ == Mode::Loader && faults_.after_reboot == UpgradeFaults::AfterReboot::Gone) {
    ++boots_;
    mode_ = Mode::Firmware;
    prepared_ = false;
    chunk_.clear();
    // Deaf for good: about 24 days, beyond any test or run.
    module_.restart_from_handler(UINT32_MAX / 2, Packet{});
    return;
  }
  // OldFirmware counts the boot but leaves version, build and serial as they were.
  if (mode_ == Mode::Loader && faults_.after_reboot == UpgradeFaults::AfterReboot::OldFirmware) {
    ++boots_;
  } else if (mode_ == Mode::Loader) {
    // Only the first QVFW tag is used, and only when all 12 bytes of it lie in flash. Otherwise
    // the configured next values apply, and a zero value leaves the module's current one
    // unchanged.
    uint32_t version = config_.next_version, build = config_.next_build;
    for (size_t i = 0; i + 12 <= flash_.size(); ++i) {
      if (std::memcmp(&flash_[i], kTag, 4) == 0) {
        version = be32(&flash_[i + 4]);
        build = be32(&flash_[i + 8]);
        break;
      }
    }
    for (size_t i = 0; i + 8 <= flash_.size(); ++i) {
      if (std::memcmp(&flash_[i], kSerialTag, 4) == 0) {
        module_.set_system_value_from_handler(kSysSerialNumber, be32(&flash_[i + 4]));
        break;
      }
    }
    if (version) module_.set_system_value_from_handler(kSysVersion, version);
    if (build) module_.set_system_value_from_handler(kSysBuild, build);
    ++boots_;
  }
  // A reboot from firmware mode also lands here: no boot is counted, and the module simply
  // restarts.
  mode_ = Mode::Firmware;
  prepared_ = false;
  chunk_.clear();
  module_.restart_from_handler(config_.restart_ms, Packet{});
}

void UpgradeEntity::uei_data(const Bytes& d, std::vector<Packet>& out) {
  const uint8_t opt = d[1], idx = d[2];
  auto error = [&](uint8_t code) {
    uei_open_ = false;
    uei_seq_ = 0;
    out.push_back(Packet{0, uei_error_reply(kCmdUpgrade, opt, idx, code)});
  };
  // The index byte must mark a host-originated block with no stream or error flag; any failure
  // resets the UEI state and answers with an error.
  if ((idx & (kIndexHost | kIndexStream | kIndexError)) != kIndexHost) return error(kErrPacket);
  if (!(opt & kOptionSet) || (opt & kOptionGet)) return error(kErrMode);
  if ((idx & kIndexMask) != 0) return error(kErrInvalidEntity);
  // Four bytes is the least a packet can be: command, option, index and the sequence byte at the
  // end, with zero or more data bytes in between.
  if (d.size() < 4) return error(kErrSize);
  const uint8_t seq = d.back();
  // The first packet of a block clears the chunk, so the block's sequence starts again at 0.
  if (!uei_open_) {
    uei_open_ = true;
    uei_seq_ = 0;
    chunk_.clear();
  }
  if ((seq & kSeqMask) != uei_seq_) {
    chunk_.clear();
    return error(kErrPacket);
  }
  const size_t given = d.size() - 4;
  if (given > room()) {
    chunk_.clear();
    // A block that overflows is an error of size when a block is prepared, and of mode when
    // nothing was prepared.
    return error(prepared_ ? kErrSize : kErrMode);
  }
  chunk_.insert(chunk_.end(), d.begin() + 3, d.end() - 1);
  uei_seq_ = uint8_t((uei_seq_ + 1) & kSeqMask);
  // A packet with the continue flag at full length keeps the block open without a reply; anything
  // else closes it and draws the single acknowledgement.
  if ((seq & kSeqContinue) && d.size() >= kFullPacketMin) return;
  uei_open_ = false;
  uei_seq_ = 0;
  out.push_back(Packet{0, {kCmdUpgrade, uint8_t(kUpgradeDataUEI | kOptionSetReply), uint8_t(idx & kIndexMask)}});
}

}  // namespace qvsim
