/*
 * Builds the upgrade command's request packets and decodes its replies as stateless helpers. Each
 * request starts with cmdUPGRADE and a sub-command, and each decoder checks the reply length
 * before it reads a field. chunkLengths and pieceLengths give the lengths an image and then each
 * chunk go out as. chunkChecksum keeps a running byte sum that a start value lets continue across
 * calls.
 */
#include "upgrade/UpgradeProtocol.h"

#include <algorithm>

namespace UpgradeProtocol {

namespace {

// Reads four bytes, most significant first: {0x10,0x00,0x02,0x04} gives 0x10000204.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

uint32_t loadAddress(const uint8_t* blockData) { return be32(blockData); }

Bytes initRequest() { return {cmdUPGRADE, val_UPGRADE_INIT}; }

// a must hold at least four bytes; they are copied in the order given, so the address stays most
// significant byte first, as loadAddress reads it.
Bytes prepareRequest(uint8_t flags, const uint8_t* a) {
  return {cmdUPGRADE, val_UPGRADE_PREPARE, flags, a[0], a[1], a[2], a[3]};
}

Bytes dataRequest(const uint8_t* piece, size_t length) {
  // Sized once and filled: growing a two-byte vector by insert makes GCC 12
  // warn about a copy past its end that never happens.
  const size_t n = std::min(length, UPGRADE_PIECE_MAX);
  // Input longer than UPGRADE_PIECE_MAX is cut to 26 bytes, so a 40-byte piece yields a 28-byte
  // request.
  Bytes b(2 + n);
  b[0] = cmdUPGRADE;
  b[1] = val_UPGRADE_DATA;
  std::copy_n(piece, n, b.begin() + 2);
  return b;
}

Bytes sumRequest() { return {cmdUPGRADE, val_UPGRADE_SUM}; }

// The length goes high byte first: 0x01E8 becomes 01 E8.
Bytes writeRequest(uint16_t n) { return {cmdUPGRADE, val_UPGRADE_WRITE, uint8_t(n >> 8), uint8_t(n)}; }

Bytes loadRequest() { return {cmdUPGRADE, val_UPGRADE_LOAD}; }

Bytes rebootRequest() { return {cmdUPGRADE, val_UPGRADE_REBOOT}; }

// Each byte is promoted as 0..255 and the uint32_t sum wraps, so three 0xFF bytes from 0xFFFFFFFF
// give 0x2FC; passing an earlier result as sum continues it.
uint32_t chunkChecksum(const uint8_t* data, size_t length, uint32_t sum) {
  for (size_t i = 0; i < length; ++i) sum += data[i];
  return sum;
}

std::vector<size_t> pieceLengths(size_t n) {
  std::vector<size_t> out;
  // The last entry takes the remainder: 60 gives 26, 26, 8, and 0 gives none.
  for (size_t pos = 0; pos < n; pos += UPGRADE_PIECE_MAX) out.push_back(std::min(UPGRADE_PIECE_MAX, n - pos));
  return out;
}

std::vector<size_t> chunkLengths(size_t n, uint16_t blockSize) {
  std::vector<size_t> out;
  // A zero block size would add 0 to pos and loop forever, so it yields no chunks.
  if (blockSize == 0) return out;
  for (size_t pos = 0; pos < n; pos += blockSize) out.push_back(std::min<size_t>(blockSize, n - pos));
  return out;
}

aErr parseInitReply(const uint8_t* d, size_t length, uint32_t& loadBase) {
  // The base sits at bytes 2 to 5, so at least six bytes are needed.
  if (length <= 5) return aErrPacket;
  loadBase = be32(d + 2);
  return aErrNone;
}

aErr parsePrepareReply(const uint8_t* d, size_t length, uint8_t& status, uint16_t& blockSize) {
  if (length < 3) return aErrPacket;
  status = d[2];
  if (status != 0) return aErrNone;  // a refusal need not carry a block size
  // On a refusal, blockSize keeps the caller's value. On acceptance, the size is bytes 3 and 4, so
  // 02 00 gives 512.
  if (length < 5) return aErrPacket;
  blockSize = uint16_t(d[3] << 8 | d[4]);
  return aErrNone;
}

aErr parseSumReply(const uint8_t* d, size_t length, uint8_t& status, uint32_t& sum) {
  // The status at byte 2 and the checksum at bytes 3 to 6 need seven bytes.
  if (length < 7) return aErrPacket;
  status = d[2];
  sum = be32(d + 3);
  return aErrNone;
}

aErr parseDataReply(const uint8_t* d, size_t length, uint8_t& count) {
  if (length < 3) return aErrPacket;
  count = d[2];
  return aErrNone;
}

aErr parseStatusReply(const uint8_t* d, size_t length, uint8_t& status) {
  if (length < 3) return aErrPacket;
  status = d[2];
  return aErrNone;
}

}  // namespace UpgradeProtocol
