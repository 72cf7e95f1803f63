// Store slots: numbered storage areas in a module's stores, read and written
// in small pieces through a handle the module gives when a slot is opened.
//
// Every call runs on the caller's thread over a running link (linkId) to the
// module at `module`; requests go out with aLink_PutPacket and replies are
// taken from the link's input queue, so several callers may share the link as
// long as they do not use the same slot at once. A slot opened by a call is
// always closed before it returns.
//
// Errors: aErrConnection (link not running), aErrParam (null pointers, module
// address 0 or odd), aErrTimeout (no reply within 1000 ms), aErrUnknown (a
// reply of the wrong length), aErrMedia (the slot could not be opened),
// aErrIO (a write acknowledged with the wrong sum, a close reply of the wrong
// length), aErrOverrun (the slot held more than the buffer took), the
// module's own code from an error reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/aPacket.h"
#include "platform/aError.h"

aErr aStoreSlot_Capacity(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity);
aErr aStoreSlot_Size(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint16_t* size);
// Writes length bytes in pieces of at most 25, each acknowledged with its
// 8-bit sum; stops at the first error. The first error, else the close
// result.
aErr aStoreSlot_Load(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                     size_t length);
// Reads min(slot size, capacity) bytes into buffer; *length is the number
// read. aErrOverrun (with the first capacity bytes delivered and *length
// set) when the slot held more.
aErr aStoreSlot_Unload(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                       size_t capacity, size_t* length);

// ---- reply checks ---------------------------------------------------------
// What the calls above make of one reply packet: pure functions, no I/O, for
// any packet the module may send.

// Whether `reply` answers sub-command `sub` on the module at `module`: command
// 4, the sub-command (the error bit aside), then the `idLength` (at most 2)
// bytes that name the slot (store and slot: capacity, size, open) or the
// handle (read, write, close).
bool aStoreSlot_IsReply(const aPacket* reply, uint8_t module, uint8_t sub, const uint8_t* id, uint8_t idLength);
// The rest take a packet that passed aStoreSlot_IsReply. An error reply
// gives the module's code (aErrUnknown for a missing or zero code).
// Capacity or size: the 16-bit value, most significant byte first, of a
// 6-byte reply; aErrUnknown for another length.
aErr aStoreSlot_ReadValue(const aPacket* reply, uint16_t* value);
// Open: true with the handle, false for an error or a reply without one.
bool aStoreSlot_ReadHandle(const aPacket* reply, uint8_t* handle);
// Write: aErrNone when the reply acknowledges a piece whose 8-bit sum is
// `sum`, aErrIO for a wrong or missing sum.
aErr aStoreSlot_ReadWriteAck(const aPacket* reply, uint8_t sum);
// Read: copies at most `room` of the reply's data bytes to `out` (*taken is
// the count); aErrUnknown for a reply without data.
aErr aStoreSlot_ReadPiece(const aPacket* reply, uint8_t* out, size_t room, size_t* taken);
// Close: the module's result byte of a 4-byte reply; aErrIO for another
// length.
aErr aStoreSlot_ReadClose(const aPacket* reply);
