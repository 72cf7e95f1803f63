// Wire constants of the module side of the packet protocol.
//
// The simulator keeps its own copy of every number it puts on or reads from
// the wire instead of sharing the device library's packet code: a fault in
// the library's encoding then shows up as a disagreement in a test instead of
// being mirrored on both ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsim::wire {

// Framing: address byte, length byte, then 0..28 data bytes.
inline constexpr size_t kMaxData = 28;
inline constexpr uint8_t kSyncAddress = 0xAD;   // sync / address query, length 0
inline constexpr uint8_t kRouteAddress = 0xAF;  // route command, length 1

// Route command values.
inline constexpr uint8_t kRouteRelease = 0;
inline constexpr uint8_t kRouteTake = 1;

// Command codes (data byte 0).
inline constexpr uint8_t kCmdHeartbeat = 0x00;
inline constexpr uint8_t kCmdSystem = 0x03;
inline constexpr uint8_t kCmdI2C = 0x08;
inline constexpr uint8_t kCmdDebug = 0x17;
inline constexpr uint8_t kCmdCapability = 0x49;
inline constexpr uint8_t kCmdUpgrade = 0x5F;

// Command bytes that do not carry a UEI payload.
inline constexpr bool is_raw_command(uint8_t c) {
  switch (c) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24:
    case 73: case 94: case 95: case 173: case 175:
      return true;
    default:
      return false;
  }
}

// Heartbeat: module sends A, 2, 0x00, v; the host answers with v + 2.
inline constexpr uint8_t kHeartbeatAnswerOffset = 2;

// UEI option byte (data byte 1).
inline constexpr uint8_t kOptionMask = 0x3F;
inline constexpr uint8_t kOptionGet = 0x40;
inline constexpr uint8_t kOptionSet = 0x80;
inline constexpr uint8_t kOptionSetReply = 0xC0;

// UEI index byte (data byte 2).
inline constexpr uint8_t kIndexMask = 0x1F;
inline constexpr uint8_t kIndexHost = 0x20;    // on every host request
inline constexpr uint8_t kIndexStream = 0x40;  // unsolicited stream sample
inline constexpr uint8_t kIndexError = 0x80;   // error reply, code in byte 3

// Byte blocks: up to 24 block bytes, then a sequence byte.
inline constexpr size_t kBlockChunk = 24;
inline constexpr uint8_t kSeqContinue = 0x80;
inline constexpr uint8_t kSeqMask = 0x7F;
inline constexpr size_t kFullPacketMin = 27;  // data sizes 27 and 28 count as full

// Capability query sub-commands (data byte 1 of command 0x49).
inline constexpr uint8_t kCapHasUEI = 0x01;
inline constexpr uint8_t kCapClassQuantity = 0x04;
inline constexpr uint8_t kCapSubClassQuantity = 0x05;
inline constexpr uint8_t kCapEntityGroup = 0x06;
inline constexpr uint8_t kCapBuild = 0xFF;

// Options of the system entity (command 3).
enum SystemOption : uint8_t {
  kSysModule = 1,
  kSysRouter = 2,
  kSysHBInterval = 3,
  kSysLED = 4,
  kSysBootSlot = 6,
  kSysVersion = 7,
  kSysModel = 8,
  kSysSerialNumber = 9,
  kSysSave = 10,
  kSysReset = 11,
  kSysInputVoltage = 12,
  kSysHardwareOffset = 13,
  kSysBaseAddress = 14,
  kSysSoftwareOffset = 15,
  kSysRouterAddressSetting = 16,
  kSysRouteToMe = 20,
  kSysInputCurrent = 21,
  kSysUptime = 22,
  kSysMaximumTemperature = 23,
  kSysLogEvents = 24,
  kSysUnregulatedVoltage = 25,
  kSysUnregulatedCurrent = 26,
  kSysTemperature = 27,
  kSysMinimumTemperature = 28,
  kSysInputPowerSource = 29,
  kSysInputPowerBehavior = 30,
  kSysInputPowerBehaviorConfig = 31,
  kSysName = 32,
  kSysPowerLimit = 33,
  kSysPowerLimitMax = 34,
  kSysPowerLimitState = 35,
  kSysResetEntityFactory = 36,
  kSysResetDeviceFactory = 37,
  kSysLinkInterface = 38,
  kSysIdentifier = 39,  // chip identifier word by subindex (recovery loaders)
  kSysHardwareVersion = 40,
  kSysErrors = 41,
  kSysLEDMaxBrightness = 42,
  kSysBuild = 43,
  kSysProtocolFeatures = 45,
};

// Upgrade command (0x5F) sub-commands, data byte 1.
inline constexpr uint8_t kUpgradeInit = 0;
inline constexpr uint8_t kUpgradeData = 1;
inline constexpr uint8_t kUpgradeLoad = 2;
inline constexpr uint8_t kUpgradePrepare = 3;
inline constexpr uint8_t kUpgradeSum = 4;
inline constexpr uint8_t kUpgradeWrite = 5;
inline constexpr uint8_t kUpgradeReboot = 6;
inline constexpr uint8_t kUpgradeStatus = 7;
inline constexpr uint8_t kUpgradeDataUEI = 10;  // UEI option: a chunk as a byte block

// Streams (command 0x5D): the host subscribes with a set on option 1 (0x81)
// and unsubscribes on option 2 (0x82), index 0x20, value = the 32-bit key
// module << 24 | command << 16 | option << 8 | index (255: any); the module
// answers 5D C1 00 / 5D C2 00. A get on option 1 (5D 41 20) asks whether it
// streams: 5D 01 00 and one byte.
inline constexpr uint8_t kCmdStream = 0x5D;
inline constexpr uint8_t kStreamSubscribe = 1;
inline constexpr uint8_t kStreamUnsubscribe = 2;
inline constexpr uint8_t kStreamAny = 0xFF;
// Sample: command, option, index | 0x40, type, [subindex for types 5-7],
// timestamp (64 bits, high half first), value (1, 2 or 4 bytes), 0.
inline constexpr uint8_t kSampleU8 = 1, kSampleU16 = 2, kSampleU32 = 3;
inline constexpr uint8_t kSampleSubU8 = 5, kSampleSubU16 = 6, kSampleSubU32 = 7;

// Store slots (command 4): data byte 1 the sub-command (bit 7 on an error
// reply), then store and slot (1-4) or the handle (6-8).
inline constexpr uint8_t kCmdStore = 0x04;
inline constexpr uint8_t kSlotCapacity = 1;
inline constexpr uint8_t kSlotSize = 2;
inline constexpr uint8_t kSlotOpenRead = 3;
inline constexpr uint8_t kSlotOpenWrite = 4;
inline constexpr uint8_t kSlotRead = 6;
inline constexpr uint8_t kSlotWrite = 7;
inline constexpr uint8_t kSlotClose = 8;
inline constexpr uint8_t kSlotErrorBit = 0x80;
inline constexpr size_t kSlotPiece = 25;  // data bytes per read reply / write request

// Factory data (command 0x5E): byte 1 is 0x40 | kind (first read), kind
// (further reads), 0x50 | kind (first write), 0x10 | kind (further writes) or
// 0x20 (finish, with a 16-bit count). Replies: 5E kind [data], 5E 00 for the
// finish; bit 7 of byte 1 marks an error reply with the code in byte 2.
inline constexpr uint8_t kCmdFactory = 0x5E;
inline constexpr uint8_t kFactoryKindMask = 0x0F;
inline constexpr uint8_t kFactoryReadFirst = 0x40;
inline constexpr uint8_t kFactoryWriteFirst = 0x50;
inline constexpr uint8_t kFactoryWriteNext = 0x10;
inline constexpr uint8_t kFactoryFinish = 0x20;
inline constexpr uint8_t kFactoryErrorBit = 0x80;
inline constexpr size_t kFactoryPiece = 26;

// Protocol feature bit: the module accepts several packets in one transfer.
inline constexpr uint32_t kFeaturePooledPackets = 0x80000000u;

// Error codes carried in error replies and capability answers.
enum Error : uint8_t {
  kErrNone = 0,
  kErrMemory = 1,
  kErrParam = 2,
  kErrNotFound = 3,
  kErrMode = 7,
  kErrPermission = 12,
  kErrSize = 14,
  kErrIndexRange = 26,
  kErrShortCommand = 27,
  kErrInvalidEntity = 28,
  kErrInvalidOption = 29,
  kErrPacket = 24,
};

// Packed firmware version word: the current layout (top byte 0x2F, then
// major, minor, patch bytes) is used from 2.15 on, the legacy one (major and
// minor nibbles, 24-bit patch) before.
inline constexpr uint32_t pack_version(uint8_t major, uint8_t minor, uint8_t patch) {
  if (major > 2 || (major == 2 && minor > 14))
    return 0x2F000000u | uint32_t(major) << 16 | uint32_t(minor) << 8 | patch;
  return uint32_t(major & 0x0F) << 28 | uint32_t(minor & 0x0F) << 24 | patch;
}

}  // namespace qvsim::wire
