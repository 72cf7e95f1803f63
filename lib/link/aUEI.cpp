/*
 * Converts between host integers and big-endian wire bytes, and builds and inspects UEI packets: a
 * packet's command, option and index bytes, and the byte-block form in which each packet carries
 * up to 24 bytes followed by a sequence byte. aUEI_BlockPacketCount and aUEI_CreateBlockPacket
 * split a block so that a caller builds packets 0 to count-1. The getBytes helpers read back the
 * last data byte of each received packet.
 */
#include "link/aUEI.h"

#include <cstring>

void aUEI_StoreShort(uint8_t* buffer, int16_t value) {
  // Converting to unsigned first keeps the shifts well defined for negative values: -2 becomes
  // 0xFFFE, which is stored as FF FE.
  const uint16_t v = static_cast<uint16_t>(value);
  buffer[0] = static_cast<uint8_t>(v >> 8);
  buffer[1] = static_cast<uint8_t>(v);
}

int16_t aUEI_RetrieveShort(const uint8_t* buffer) {
  // FF FE forms 0xFFFE, which casts back to -2.
  return static_cast<int16_t>(static_cast<uint16_t>((buffer[0] << 8) | buffer[1]));
}

void aUEI_StoreInt(uint8_t* buffer, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  buffer[0] = static_cast<uint8_t>(v >> 24);
  buffer[1] = static_cast<uint8_t>(v >> 16);
  buffer[2] = static_cast<uint8_t>(v >> 8);
  buffer[3] = static_cast<uint8_t>(v);
}

int32_t aUEI_RetrieveInt(const uint8_t* buffer) {
  // Each byte is widened to unsigned before the shift, so a first byte of 0x80 or more never
  // shifts into the sign bit of an int.
  return static_cast<int32_t>((static_cast<uint32_t>(buffer[0]) << 24) |
                              (static_cast<uint32_t>(buffer[1]) << 16) |
                              (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3]);
}

void aUEI_ModifyIntBuffer(int32_t* words, size_t count) {
  if (words == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    uint8_t bytes[4];
    // Copies the word's bytes as they lie in memory, taken as wire order, and rebuilds them most
    // significant first. This swaps the bytes on a little-endian host and leaves them as they are
    // on a big-endian one.
    std::memcpy(bytes, &words[i], 4);
    words[i] = aUEI_RetrieveInt(bytes);
  }
}

namespace {
uint8_t sLastByte(const aPacket* packet) {
  // The size check keeps the index inside data; a null or empty packet yields 0.
  if (packet == nullptr || packet->dataSize == 0 || packet->dataSize > aMAXPACKETBYTES) return 0;
  return packet->data[packet->dataSize - 1];
}
}  // namespace

uint8_t aUEI_getBytesSequence(const aPacket* packet) { return sLastByte(packet) & 0x7F; }

uint8_t aUEI_getBytesContinue(const aPacket* packet) {
  return sLastByte(packet) & aUEI_BLOCKCONTINUE;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  // A packet built by aUEI_CreateBlockPacket with a full share has 3 + 24 + 1 = 28 data bytes.
  return packet != nullptr && (packet->dataSize == 27 || packet->dataSize == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
  if (packet == nullptr) return false;
  if (packet->dataSize == 0) return true;
  switch (packet->data[0]) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24:
    case 73: case 94: case 95: case 173: case 175:
      return true;
    default:
      return false;
  }
}

bool aUEI_isUEIPayload(const aPacket* packet) {
  return packet != nullptr && !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
  // Requiring more than 4 data bytes ensures that bytes 1 and 2 exist before they are tested.
  return packet != nullptr && packet->dataSize > 4 && aUEI_isUEIPayload(packet) &&
         (packet->data[1] & (aUEI_GET | aUEI_SET)) == 0 && (packet->data[2] & aUEI_STREAM) != 0;
}

size_t aUEI_BlockPacketCount(size_t length) {
  // Rounds up: 24 bytes take 1 packet, 25 take 2, and 0 still take 1.
  return length == 0 ? 1 : (length + aUEI_BYTESPERBLOCKPACKET - 1) / aUEI_BYTESPERBLOCKPACKET;
}

aPacket* aUEI_CreateBlockPacket(uint8_t address, const uint8_t header[3], const uint8_t* block,
                                size_t length, size_t number) {
  if (header == nullptr || (block == nullptr && length != 0)) return nullptr;
  const size_t count = aUEI_BlockPacketCount(length);
  if (number >= count) return nullptr;
  const size_t offset = number * aUEI_BYTESPERBLOCKPACKET;
  // The last packet gets the remainder: for 50 bytes, packet 2 starts at offset 48 and carries 2
  // bytes.
  const size_t share = length - offset < aUEI_BYTESPERBLOCKPACKET
                           ? length - offset
                           : static_cast<size_t>(aUEI_BYTESPERBLOCKPACKET);
  uint8_t data[aMAXPACKETBYTES];
  std::memcpy(data, header, 3);
  if (share != 0) std::memcpy(data + 3, block + offset, share);
  // The packet number is taken modulo 128, and the continue bit is set on every packet except the
  // last: packet 1 of 3 gives 0x81, packet 2 gives 0x02.
  data[3 + share] = static_cast<uint8_t>((number & 0x7F) | (number + 1 < count ? aUEI_BLOCKCONTINUE : 0));
  return aPacket_CreateWithData(address, static_cast<uint8_t>(share + 4), data);
}
