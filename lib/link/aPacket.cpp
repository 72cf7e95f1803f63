#include "link/aPacket.h"

#include <cstring>
#include <new>

namespace {

const aPacket sTemplate = {aPACKETCHECK, 0, 0, 0, {0}};

// A refused byte parks the received count here: above every legal count, so
// the packet can neither complete nor accept more bytes until reset, and it
// never wraps however many bytes follow.
constexpr uint8_t sBROKEN = 0xFF;

aErr sHeaderByte(const aPacket* packet, uint8_t* out, uint8_t position, uint8_t mask) {
  if (out == nullptr) return aErrParam;
  if (!aVALIDPACKET(packet) || packet->dataSize <= position || packet->dataSize > aMAXPACKETBYTES)
    return aErrPacket;
  *out = packet->data[position] & mask;
  return aErrNone;
}

}  // namespace

aPacket* aPacket_Create() {
  aPacket* packet = new (std::nothrow) aPacket;
  if (packet != nullptr) *packet = sTemplate;
  return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
  if (data == nullptr || length > aMAXPACKETBYTES) return nullptr;
  aPacket* packet = aPacket_Create();
  if (packet == nullptr) return nullptr;
  packet->address = address;
  packet->dataSize = length;
  packet->received = static_cast<uint8_t>(length + 2);
  std::memcpy(packet->data, data, length);
  return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
  if (!aVALIDPACKET(packet) || packet->dataSize > aMAXPACKETBYTES) return nullptr;
  return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command) {
  return sHeaderByte(packet, command, 0, 0xFF);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
  return sHeaderByte(packet, option, 1, 0x3F);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
  return sHeaderByte(packet, index, 2, 0x1F);
}

aErr aPacket_Reset(aPacket* packet) {
  if (!aVALIDPACKET(packet)) return aErrParam;
  *packet = sTemplate;
  return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
  if (!aVALIDPACKET(packet)) return aErrParam;
  if (packet->received == sBROKEN) return aErrPacket;
  if (packet->received >= aMAXPACKETWIREBYTES) {
    packet->received = sBROKEN;
    return aErrOverrun;
  }
  const uint8_t position = ++packet->received;
  aErr err = aErrNone;
  if (position == 1) {
    // Module addresses are even and non-zero; anything else means the stream
    // is out of step.
    if (byte == 0 || (byte & 1) != 0)
      err = aErrPacket;
    else
      packet->address = byte;
  } else if (position == 2) {
    if (byte > aMAXPACKETBYTES)
      err = aErrPacket;
    else
      packet->dataSize = byte;
  } else if (position > packet->dataSize + 2) {
    // A byte past the end of a complete packet: the caller missed the
    // completion, and the byte belongs to the next packet.
    err = aErrPacket;
  } else {
    packet->data[position - 3] = byte;
  }
  if (err != aErrNone) packet->received = sBROKEN;
  return err;
}

bool aPacket_IsComplete(const aPacket* packet) {
  return aVALIDPACKET(packet) && packet->received != sBROKEN &&
         packet->dataSize <= aMAXPACKETBYTES && packet->received == packet->dataSize + 2;
}

size_t aPacket_WireForm(const aPacket* packet, uint8_t* out) {
  if (!aVALIDPACKET(packet) || out == nullptr || packet->dataSize > aMAXPACKETBYTES) return 0;
  out[0] = packet->address;
  out[1] = packet->dataSize;
  std::memcpy(out + 2, packet->data, packet->dataSize);
  return packet->dataSize + 2u;
}

aErr aPacket_Destroy(aPacket** packet) {
  if (packet == nullptr || *packet == nullptr) return aErrParam;
  (*packet)->check = 0;
  delete *packet;
  *packet = nullptr;
  return aErrNone;
}
