/*
 * Builds the host's command and data packets and extracts response words from replies. It also
 * parses bare 16-byte commands for the simulator. Commands carry big-endian fields, while response
 * words are read least significant byte first. Every function is pure and checks sizes before it
 * indexes.
 */
#include "recovery/imx/SdpPacket.h"

#include <algorithm>

#include "recovery/imx/SdpProtocol.h"

namespace sdp {

namespace {

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reply words are little-endian, unlike the big-endian command fields.
uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

}  // namespace

// Layout: byte 0 is the report ID, 1..2 the type, 3..6 the address, 7 the format, 8..11 the count
// and 12..16 zero. A count of 2500 becomes 0, 0, 0x09, 0xC4.
std::vector<uint8_t> CommandPacket(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
  std::vector<uint8_t> p(kCommandPacketSize, 0);
  p[0] = kReportCommand;
  p[1] = static_cast<uint8_t>(type >> 8);
  p[2] = static_cast<uint8_t>(type);
  PutBE32(&p[3], address);
  p[7] = format;
  PutBE32(&p[8], count);
  return p;
}

// Rounds up: 2500 gives (2500 + 1023) / 1024 = 3, and 0 gives 0.
size_t DataPacketCount(size_t size) { return (size + kDataChunk - 1) / kDataChunk; }

// Index 2 of 2500 bytes gives start 2048 and end 2500, which is 452 image bytes plus the report
// ID.
std::vector<uint8_t> DataPacket(const std::vector<uint8_t>& image, size_t index) {
  const size_t start = index * kDataChunk;
  if (start >= image.size()) return {};
  const size_t end = std::min(image.size(), start + kDataChunk);
  std::vector<uint8_t> p;
  p.reserve(end - start + 1);
  p.push_back(kReportData);
  p.insert(p.end(), image.begin() + static_cast<long>(start), image.begin() + static_cast<long>(end));
  return p;
}

bool HidResponseWord(const std::vector<uint8_t>& reply, unsigned offset, uint32_t* value) {
  // Only the exact length is accepted, so bytes 6 + offset..9 + offset stay inside 70 even at
  // offset 15.
  if (offset > kMaxWordOffset || reply.size() != kHidReplySize) return false;
  *value |= GetLE32(&reply[kHidWordOffset + offset]);
  return true;
}

bool SerialResponseWord(const std::vector<uint8_t>& reply, unsigned offset, uint32_t* value) {
  // Offset counts bytes: offset 2 needs 16 bytes and reads bytes 6..9.
  if (offset > kMaxWordOffset || reply.size() < (static_cast<size_t>(offset) + 2) * 4) return false;
  *value |= GetLE32(&reply[kSerialWordOffset + offset]);
  return true;
}

// Takes the command without its report ID: type at 0..1, address 2..5, format 6, count 7..10, data
// 11..14; byte 15 is not read.
bool ParseCommand(const uint8_t* bytes, size_t size, Command* out) {
  if (bytes == nullptr || size != kCommandSize) return false;
  out->type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  out->address = GetBE32(&bytes[2]);
  out->format = bytes[6];
  out->count = GetBE32(&bytes[7]);
  out->data = GetBE32(&bytes[11]);
  return true;
}

}  // namespace sdp
