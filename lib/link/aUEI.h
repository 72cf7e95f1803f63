// UEI payloads: the command, option, entity index and value that most packets
// carry in their data bytes, and the byte-block form that splits a long value
// over several packets.
//
// Data byte 0 is the command; byte 1 the option (low 6 bits the code, 0x40 a
// get, 0x80 a set, both on a reply to a set); byte 2 the index (low 5 bits the
// entity, 0x20 set by the host on requests, 0x40 a stream sample, 0x80 an
// error reply whose byte 3 is the aErr code); then the value, most significant
// byte first. A byte-block packet carries up to 24 block bytes and then a
// sequence byte: bits 0-6 count the packets from 0 (modulo 128), bit 7 says
// more packets follow.
//
// All functions are pure and may be called from any thread. The packet tests
// return 0 or false for a null packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/aPacket.h"

#define aUEI_GET 0x40
#define aUEI_SET 0x80
#define aUEI_OPTIONMASK 0x3F
#define aUEI_HOST 0x20
#define aUEI_STREAM 0x40
#define aUEI_ERROR 0x80
#define aUEI_INDEXMASK 0x1F
#define aUEI_BYTESPERBLOCKPACKET 24
#define aUEI_BLOCKCONTINUE 0x80

// Big-endian (wire order) 16- and 32-bit values.
void aUEI_StoreShort(uint8_t* buffer, int16_t value);
int16_t aUEI_RetrieveShort(const uint8_t* buffer);
void aUEI_StoreInt(uint8_t* buffer, int32_t value);
int32_t aUEI_RetrieveInt(const uint8_t* buffer);

// Converts count 32-bit words in place from wire order to host order.
void aUEI_ModifyIntBuffer(int32_t* words, size_t count);

// The sequence number (low 7 bits) and continue flag (bit 7) of a byte-block
// packet's last data byte; 0 for a null packet or one without data.
uint8_t aUEI_getBytesSequence(const aPacket* packet);
uint8_t aUEI_getBytesContinue(const aPacket* packet);
// True when the packet carries 27 or 28 data bytes (a full block packet).
bool aUEI_getBytesFullPacket(const aPacket* packet);

// Whether the packet's command byte belongs to a UEI. Commands 0, 1, 2, 4, 8,
// 9, 23, 24, 73, 94, 95, 173 and 175 are not; neither is a packet without a
// command byte.
bool aUEI_isUEIPayload(const aPacket* packet);
bool aUEI_isNotUEIPayload(const aPacket* packet);

// A stream sample the module sent on its own: more than 4 data bytes, a UEI,
// neither get nor set bit, and the index byte's stream bit.
bool aUEI_isStreamPacket(const aPacket* packet);

// Number of packets a block of length bytes takes (a zero-length block still
// takes one packet that holds only the sequence byte).
size_t aUEI_BlockPacketCount(size_t length);

// Packet number `number` of a block: the three header bytes, that packet's
// share of the block and its sequence byte. Null when block is null with a
// non-zero length, number is past the last packet, or memory runs out.
aPacket* aUEI_CreateBlockPacket(uint8_t address, const uint8_t header[3], const uint8_t* block,
                                size_t length, size_t number);
