// Wire form of the module's upgrade command (0x5F): request encodings, reply
// decoding, piece and chunk splitting and the chunk checksum, as pure
// functions for UpdaterEntity.
//
// Contract:
// - No I/O, no state, no allocation beyond the returned vectors; callable
//   from any thread.
// - Requests are returned as whole packet data bytes: byte 0 is the command
//   (cmdUPGRADE), byte 1 the sub-command. Multi-byte numbers go most
//   significant byte first.
// - Reply decoders take the reply's data bytes as received (command and
//   sub-command included) and return aErrNone or aErrPacket for a reply too
//   short to hold what they read; they never read past `length`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/aError.h"

namespace UpgradeProtocol {

inline constexpr uint8_t cmdUPGRADE = 0x5F;

enum : uint8_t {
  val_UPGRADE_INIT = 0,
  val_UPGRADE_DATA = 1,
  val_UPGRADE_LOAD = 2,
  val_UPGRADE_PREPARE = 3,
  val_UPGRADE_SUM = 4,
  val_UPGRADE_WRITE = 5,
  val_UPGRADE_REBOOT = 6,
  val_UPGRADE_STATUS = 7,
  val_UPGRADE_DATA_UEI = 10,  // UEI option: a whole chunk as a byte-block set
};

// Image bytes carried by one data request (28 data bytes minus command and
// sub-command).
inline constexpr size_t UPGRADE_PIECE_MAX = 26;
// Flags of the capability query for the UEI byte-block form: set requests.
inline constexpr uint8_t UPGRADE_UEI_SET_FLAGS = 0x80;
// Protocol feature bit: the module takes several packets in one transport write.
inline constexpr uint32_t UPGRADE_FEATURE_POOLED_PACKETS = 0x80000000u;

// How often one data piece goes out again while the module keeps reporting a
// wrong count; a module that never takes it would otherwise hold the update
// forever. The chunk then fails with aErrPacket and the block is retried.
inline constexpr int UPGRADE_MAX_PIECE_RESENDS = 8;
// How long the reboot waits for the link to drop (a module that keeps
// running the old firmware would otherwise hold the update forever).
inline constexpr uint32_t UPGRADE_REBOOT_WAIT_MS = 5000;
inline constexpr uint32_t UPGRADE_REBOOT_POLL_MS = 250;

// Reconnect schedule when the module restarts before answering the load.
inline constexpr int UPGRADE_RECONNECT_ATTEMPTS = 5;
// Serial number that a freshly started loader may report over USB.
inline constexpr uint32_t UPGRADE_DEFAULT_SERIAL = 0xACFAECEA;

using Bytes = std::vector<uint8_t>;

uint32_t loadAddress(const uint8_t* blockData);  // first four bytes, MSB first

Bytes initRequest();
Bytes prepareRequest(uint8_t flags, const uint8_t* address4);
Bytes dataRequest(const uint8_t* piece, size_t length);  // length 1..26
Bytes sumRequest();
Bytes writeRequest(uint16_t chunkLength);
Bytes loadRequest();
Bytes rebootRequest();

// 32-bit wrapping sum of the bytes, each taken as 0..255.
uint32_t chunkChecksum(const uint8_t* data, size_t length, uint32_t start = 0);

// Lengths of the pieces one chunk goes out as: 26 each, the rest last.
std::vector<size_t> pieceLengths(size_t chunkLength);

// Lengths of the chunks an image goes out as; empty for a block size of 0
// (which would never make progress) or an empty image.
std::vector<size_t> chunkLengths(size_t imageLength, uint16_t blockSize);

// Init reply: 5F 00 and the 32-bit load base; 5 data bytes or fewer is
// aErrPacket (as is a shorter fifth-byte-only reply).
aErr parseInitReply(const uint8_t* d, size_t length, uint32_t& loadBase);
// Prepare reply: 5F 07 status, block size (16 bits).
aErr parsePrepareReply(const uint8_t* d, size_t length, uint8_t& status, uint16_t& blockSize);
// Sum reply: 5F 07 status, checksum (32 bits).
aErr parseSumReply(const uint8_t* d, size_t length, uint8_t& status, uint32_t& sum);
// Data reply: 5F 01 count.
aErr parseDataReply(const uint8_t* d, size_t length, uint8_t& count);
// Write reply: 5F 07 status.
aErr parseStatusReply(const uint8_t* d, size_t length, uint8_t& status);

}  // namespace UpgradeProtocol
