// The unit everything above the stream layer exchanges with a module. A
// packet is small and fixed in size (aMAXPACKETBYTES), so a FIFO entry or a
// copy costs one small allocation; longer data is split by the sender (UEI
// byte blocks, firmware chunks). The wire form has no checksum or delimiter:
// keeping the two ends in step is the link's synchronisation, not this
// unit's.
//
// Packets are heap records made and freed only by the functions below, and
// copied rather than shared between threads, so each holder frees its own.
//
// Ownership: every create or copy returns a packet the caller owns and frees
// with aPacket_Destroy. Thread safety: a packet has no lock; one thread at a
// time may touch it.
//
// Errors: aErrParam for a null or untagged packet (or a null out pointer),
// aErrPacket for a byte or length the wire form does not allow, aErrOverrun
// for a 31st wire byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"

#define aPACKETCHECK 0xBEEF
#define aMAXPACKETBYTES 28
// Address, length and data bytes of the largest packet.
#define aMAXPACKETWIREBYTES (aMAXPACKETBYTES + 2)

typedef struct aPacket {
  uint16_t check;     // aPACKETCHECK in a live packet
  uint8_t received;   // wire bytes accepted so far; dataSize + 2 when complete
  uint8_t address;    // module address the packet goes to or comes from
  uint8_t dataSize;   // number of data bytes, 0 to 28
  uint8_t data[aMAXPACKETBYTES];
} aPacket;

inline bool aVALIDPACKET(const aPacket* packet) {
  return packet != nullptr && packet->check == aPACKETCHECK;
}

// A new empty packet, or null when memory runs out.
aPacket* aPacket_Create();

// A new complete packet holding a copy of length data bytes. Null when data
// is null, length exceeds 28 or memory runs out.
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);

// A new packet with the same address, length and data; null for an invalid one.
aPacket* aPacket_Copy(const aPacket* packet);

// The UEI header fields: command (data byte 0), option code (byte 1, low 6
// bits), entity index (byte 2, low 5 bits). aErrParam for a null out,
// aErrPacket for an invalid packet or one too short to hold the field.
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

// Back to empty: address, length, data and the received count all zero.
aErr aPacket_Reset(aPacket* packet);

// Feeds one received wire byte. Once a byte is refused the packet stays
// unusable (every further byte is refused too) until it is reset, so a caller
// that missed an error cannot assemble a packet from a torn byte sequence.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);

// Valid and every wire byte of its length received.
bool aPacket_IsComplete(const aPacket* packet);

// Writes the wire form (address, length, data) into out, which holds at least
// 2 + dataSize bytes; returns the number of bytes written, 0 for an invalid
// packet.
size_t aPacket_WireForm(const aPacket* packet, uint8_t* out);

// Frees the packet and nulls the caller's pointer; aErrParam when the pointer
// or the packet is null.
aErr aPacket_Destroy(aPacket** packet);
