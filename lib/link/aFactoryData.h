// Factory data: a block of per-module records of one kind (0 to 15), read or
// written in pieces of up to 26 bytes and finished with a closing count.
//
// Every call runs on the caller's thread over a running link (linkId) to the
// module at `module`, with a 1000 ms wait per reply.
//
// Errors: aErrConnection (link not running), aErrParam (null pointers, zero
// capacity, module address 0 or odd, kind above 15, more than 65535 bytes),
// aErrTimeout (no reply), aErrUnknown (a reply too short to carry its
// header), aErrOverrun (the module sent more than the buffer holds; nothing
// beyond capacity is written), aErrSize (a write reply of another length than
// 2 bytes), the module's own code from an error reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/aPacket.h"
#include "platform/aError.h"

// Reads the records into buffer; *length is the closing count on success.
aErr aFactoryData_Get(uint32_t linkId, uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity,
                      size_t* length);
aErr aFactoryData_Set(uint32_t linkId, uint8_t module, uint8_t kind, const uint8_t* data, size_t length);

// ---- reply checks ---------------------------------------------------------
// What the calls above make of one reply packet: pure functions, no I/O, for
// any packet the module may send.

// Whether `reply` answers a request of `kind` on the module at `module`:
// command 0x5E and the kind in the low bits of its second byte (bit 7 marks
// an error reply).
bool aFactoryData_IsReply(const aPacket* reply, uint8_t module, uint8_t kind);
// The rest take a packet that passed aFactoryData_IsReply. An error reply
// gives the module's code (aErrUnknown for a missing or zero code).
// Read: appends the reply's records to buffer[*total], *total grows by
// their count and *last tells whether the reply ends the records (it is
// shorter than a full packet). aErrOverrun, with nothing copied, when they
// do not fit within `capacity`.
aErr aFactoryData_ReadPiece(const aPacket* reply, uint8_t* buffer, size_t capacity, size_t* total, bool* last);
// Write: aErrSize for a reply of another length than 2 bytes.
aErr aFactoryData_ReadWriteAck(const aPacket* reply);
// The closing count's reply.
aErr aFactoryData_ReadFinish(const aPacket* reply);
