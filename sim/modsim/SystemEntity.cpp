/*
 * Serves system-entity requests against a fixed option table. Each request passes a chain of
 * checks (length, index-byte flags, get/set mode, entity 0, identifier, known option, access), and
 * the first check that fails chooses the UEI error reply. A request that passes every check
 * reaches get, set or set_block. Numbers and blocks live in three generations, factory, saved and
 * current: save copies current to saved, reset copies saved back, and the factory resets overwrite
 * both. Block sets arrive as sequenced packets, gathered per option in incoming_ until the last
 * one, and block gets are split the same way by uei_block_reply.
 */
#include "sim/modsim/SystemEntity.h"

#include <algorithm>
#include <array>

#include "sim/modsim/Wire.h"

namespace qvsim {
namespace {

using namespace wire;

constexpr uint8_t kRW = kRead | kWrite;

constexpr std::array<OptionInfo, 39> kOptions{{
    {kSysModule, ValueType::U8, kRead},
    {kSysRouter, ValueType::U8, kRW},
    {kSysHBInterval, ValueType::U8, kRW},
    {kSysLED, ValueType::U8, kRW},
    {kSysBootSlot, ValueType::U8, kRW},
    {kSysVersion, ValueType::U32, kRead},
    {kSysModel, ValueType::U8, kRead},
    {kSysSerialNumber, ValueType::U32, kRead},
    {kSysSave, ValueType::None, kCall},
    {kSysReset, ValueType::None, kCall},
    {kSysInputVoltage, ValueType::U32, kRead},
    {kSysHardwareOffset, ValueType::U8, kRead},
    {kSysBaseAddress, ValueType::U8, kRead},
    {kSysSoftwareOffset, ValueType::U8, kRW},
    {kSysRouterAddressSetting, ValueType::U8, kRead},
    {kSysRouteToMe, ValueType::U8, kWrite},
    {kSysInputCurrent, ValueType::U32, kRead},
    {kSysUptime, ValueType::U32, kRead},
    {kSysMaximumTemperature, ValueType::U32, kRead},
    {kSysLogEvents, ValueType::None, kCall},
    {kSysUnregulatedVoltage, ValueType::U32, kRead},
    {kSysUnregulatedCurrent, ValueType::U32, kRead},
    {kSysTemperature, ValueType::U32, kRead},
    {kSysMinimumTemperature, ValueType::U32, kRead},
    {kSysInputPowerSource, ValueType::U8, kRead},
    {kSysInputPowerBehavior, ValueType::U8, kRW},
    {kSysInputPowerBehaviorConfig, ValueType::Block, kRW},
    {kSysName, ValueType::Block, kRW},
    {kSysPowerLimit, ValueType::U32, kRead},
    {kSysPowerLimitMax, ValueType::U32, kRW},
    {kSysPowerLimitState, ValueType::U32, kRead},
    {kSysResetEntityFactory, ValueType::None, kCall},
    {kSysResetDeviceFactory, ValueType::None, kCall},
    {kSysLinkInterface, ValueType::U8, kRW},
    {kSysHardwareVersion, ValueType::U32, kRead},
    {kSysErrors, ValueType::U32, kRead},
    {kSysLEDMaxBrightness, ValueType::U8, kRW},
    {kSysBuild, ValueType::U32, kRead},
    {kSysProtocolFeatures, ValueType::U32, kRead},
}};

// This is the number of bytes a set must carry after command, option and index. Calls (None) must
// carry none, so a call with a value is a size error; blocks never reach this check.
size_t value_size(ValueType t) {
  switch (t) {
    case ValueType::U8: return 1;
    case ValueType::U32: return 4;
    default: return 0;
  }
}

// A get's reply keeps only the option bits, and a set's reply adds kOptionSetReply. For example,
// in the tests set 0x89 answers 0xC9, get 0x4A answers 0x0A, and 0xC4 with both bits answers 0xC4.
uint8_t reply_option(uint8_t option_byte) {
  uint8_t plain = option_byte & kOptionMask;
  return (option_byte & kOptionSet) ? uint8_t(plain | kOptionSetReply) : plain;
}

}  // namespace

std::span<const OptionInfo> system_options() { return kOptions; }

const OptionInfo* find_system_option(uint8_t option) {
  for (const auto& o : kOptions)
    if (o.option == option) return &o;
  return nullptr;
}

// The index keeps only its entity bits and gains the error bit, so in the tests 0x21 becomes 0x81.
Bytes uei_error_reply(uint8_t command, uint8_t option_byte, uint8_t index, uint8_t code) {
  return {command, reply_option(option_byte), uint8_t((index & kIndexMask) | kIndexError), code};
}

// Each packet carries up to kBlockChunk bytes and ends with a sequence byte. The sequence wraps at
// kSeqMask and has kSeqContinue on every packet but the last. The do-while sends one packet even
// for an empty block, holding only the sequence byte. In the tests, a 50-byte name goes out as 24,
// 24 and 2 bytes with sequence bytes 0x80, 0x81 and 0x02.
std::vector<Bytes> uei_block_reply(uint8_t command, uint8_t option, uint8_t index,
                                   const Bytes& block) {
  std::vector<Bytes> out;
  size_t pos = 0;
  uint8_t seq = 0;
  do {
    size_t n = std::min(kBlockChunk, block.size() - pos);
    Bytes p{command, uint8_t(option & kOptionMask), uint8_t(index & kIndexMask)};
    p.insert(p.end(), block.begin() + pos, block.begin() + pos + n);
    pos += n;
    p.push_back(uint8_t((seq & kSeqMask) | (pos < block.size() ? kSeqContinue : 0)));
    seq = uint8_t((seq + 1) & kSeqMask);
    out.push_back(std::move(p));
  } while (pos < block.size());
  return out;
}

// Members are initialised in declaration order, with the factory and saved copies before the
// current map. Moving the arguments into the current maps last therefore leaves both copies
// intact.
SystemEntity::SystemEntity(std::map<uint8_t, uint32_t> values, std::map<uint8_t, Bytes> blocks)
    : factory_values_(values),
      saved_values_(values),
      values_(std::move(values)),
      factory_blocks_(blocks),
      saved_blocks_(blocks),
      blocks_(std::move(blocks)) {}

// An option that was never set reads as 0, just as a missing block reads as empty.
uint32_t SystemEntity::value(uint8_t option) const {
  auto it = values_.find(option);
  return it == values_.end() ? 0 : it->second;
}

Bytes SystemEntity::block(uint8_t option) const {
  auto it = blocks_.find(option);
  return it == blocks_.end() ? Bytes{} : it->second;
}

std::vector<Bytes> SystemEntity::handle(const uint8_t* data, size_t size, uint64_t now_ms,
                                        Action* action) {
  *action = Action::None;
  const uint8_t cmd = size > 0 ? data[0] : kCmdSystem;
  if (size < 3) return {uei_error_reply(cmd, size > 1 ? data[1] : 0, 0, kErrShortCommand)};
  const uint8_t opt = data[1];
  const uint8_t idx = data[2];
  // Bits 6 and 7 of the index byte are the module's own (stream, error); a
  // request carrying them, or lacking the host bit, is malformed.
  if ((idx & (kIndexHost | kIndexStream | kIndexError)) != kIndexHost)
    return {uei_error_reply(cmd, opt, idx, kErrPacket)};
  const bool is_get = opt & kOptionGet;
  const bool is_set = opt & kOptionSet;
  if (is_get == is_set) return {uei_error_reply(cmd, opt, idx, kErrMode)};
  if ((idx & kIndexMask) != 0) return {uei_error_reply(cmd, opt, idx, kErrInvalidEntity)};
  // Option 39 goes to identifier only when words are configured. Otherwise it falls through to the
  // table lookup, which the tests show ends in an unknown-option error.
  if ((opt & kOptionMask) == kSysIdentifier && !identifier_.empty()) return identifier(data, size);
  const OptionInfo* info = find_system_option(opt & kOptionMask);
  if (!info) return {uei_error_reply(cmd, opt, idx, kErrInvalidOption)};
  if (is_get) {
    if (!(info->access & kRead)) return {uei_error_reply(cmd, opt, idx, kErrMode)};
    return get(*info, idx, now_ms);
  }
  // A set needs write or call access, just as a get above needs read access, so a get of a
  // write-only or call option is a mode error.
  if (!(info->access & (kWrite | kCall))) return {uei_error_reply(cmd, opt, idx, kErrPermission)};
  return set(*info, data, size, action);
}

std::vector<Bytes> SystemEntity::get(const OptionInfo& info, uint8_t idx, uint64_t now_ms) {
  const uint8_t index = idx & kIndexMask;
  if (info.type == ValueType::Block) return uei_block_reply(kCmdSystem, info.option, index, block(info.option));
  uint32_t v = value(info.option);
  // Uptime ignores any stored value and is the seconds since boot_ms_. The min keeps a clock
  // reading earlier than boot at 0 instead of wrapping; boot 1000 and now 6500 give 5.
  if (info.option == kSysUptime) v = uint32_t((now_ms - std::min(now_ms, boot_ms_)) / 1000);
  Bytes r{kCmdSystem, info.option, index};
  if (info.type == ValueType::U8) {
    r.push_back(uint8_t(v));
  } else {
    r.insert(r.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  }
  return {r};
}

std::vector<Bytes> SystemEntity::set(const OptionInfo& info, const uint8_t* data, size_t size,
                                     Action* action) {
  const uint8_t opt = data[1], idx = data[2];
  if (info.type == ValueType::Block) return set_block(info, data, size);
  // The value must be exactly the option's width, so 4 bytes for a U8 option or 1 byte for a U32
  // option is a size error.
  if (size != 3 + value_size(info.type)) return {uei_error_reply(kCmdSystem, opt, idx, kErrSize)};
  if (info.type == ValueType::U8) {
    values_[info.option] = data[3];
  } else if (info.type == ValueType::U32) {
    values_[info.option] = uint32_t(data[3]) << 24 | uint32_t(data[4]) << 16 |
                           uint32_t(data[5]) << 8 | data[6];
  } else {
    // Among options without a value, only save, reset and the two factory resets change state; any
    // other call is just acknowledged.
    switch (info.option) {
      case kSysSave:
        saved_values_ = values_;
        saved_blocks_ = blocks_;
        break;
      case kSysReset:
        // A restarted module comes up with what was saved, not with what was
        // set since.
        values_ = saved_values_;
        blocks_ = saved_blocks_;
        // A half-received block does not survive the restart, and Action::Reset tells the caller
        // the module must restart.
        incoming_.clear();
        *action = Action::Reset;
        break;
      case kSysResetEntityFactory:
      case kSysResetDeviceFactory:
        // The factory resets also overwrite the saved copy, so a later reset cannot bring back the
        // old values.
        values_ = saved_values_ = factory_values_;
        blocks_ = saved_blocks_ = factory_blocks_;
        break;
      default:
        break;
    }
  }
  return {Bytes{kCmdSystem, uint8_t(info.option | kOptionSetReply), uint8_t(idx & kIndexMask)}};
}

std::vector<Bytes> SystemEntity::identifier(const uint8_t* data, size_t size) {
  const uint8_t opt = data[1], idx = data[2];
  // Because of this order, a set is refused before its length is checked, and a get without a
  // subindex byte is a short request. Bytes after the subindex are ignored.
  if (opt & kOptionSet) return {uei_error_reply(kCmdSystem, opt, idx, kErrPermission)};
  if (size < 4) return {uei_error_reply(kCmdSystem, opt, idx, kErrShortCommand)};
  if (data[3] >= identifier_.size()) return {uei_error_reply(kCmdSystem, opt, idx, kErrIndexRange)};
  const uint32_t v = identifier_[data[3]];
  return {Bytes{kCmdSystem, kSysIdentifier, uint8_t(idx & kIndexMask), uint8_t(v >> 24), uint8_t(v >> 16),
                uint8_t(v >> 8), uint8_t(v)}};
}

std::vector<Bytes> SystemEntity::set_block(const OptionInfo& info, const uint8_t* data,
                                           size_t size) {
  const uint8_t opt = data[1], idx = data[2];
  if (size < 4) return {uei_error_reply(kCmdSystem, opt, idx, kErrSize)};
  const uint8_t seq = data[size - 1];
  // operator[] starts a new transfer at sequence 0 when none is pending for this option.
  Incoming& in = incoming_[info.option];
  // An out-of-order packet, including a first packet not at sequence 0, discards the whole
  // transfer.
  if ((seq & kSeqMask) != in.next_seq) {
    incoming_.erase(info.option);
    return {uei_error_reply(kCmdSystem, opt, idx, kErrPacket)};
  }
  // An overflowing transfer is dropped and the stored block is kept. With 24-byte chunks, the
  // eleventh packet (sequence 10) would bring the total to 264 bytes.
  if (in.bytes.size() + (size - 4) > kMaxBlock) {
    incoming_.erase(info.option);
    return {uei_error_reply(kCmdSystem, opt, idx, kErrSize)};
  }
  in.bytes.insert(in.bytes.end(), data + 3, data + size - 1);
  in.next_seq = uint8_t((in.next_seq + 1) & kSeqMask);
  // Only a packet that has the continue flag and is at least kFullPacketMin bytes long keeps the
  // transfer open. A shorter packet ends the transfer even when the flag is set.
  if ((seq & kSeqContinue) && size >= kFullPacketMin) return {};  // more to come
  Bytes block = std::move(in.bytes);
  incoming_.erase(info.option);
  // The configuration block is a list of 32-bit words.
  if (info.option == kSysInputPowerBehaviorConfig && block.size() % 4 != 0)
    return {uei_error_reply(kCmdSystem, opt, idx, kErrSize)};
  // A rejected configuration block was already erased from incoming_ above, so the stored block
  // stays as it was.
  blocks_[info.option] = std::move(block);
  return {Bytes{kCmdSystem, uint8_t(info.option | kOptionSetReply), uint8_t(idx & kIndexMask)}};
}

}  // namespace qvsim
