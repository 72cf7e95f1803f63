// Packet log: a fixed-size byte ring of the packets a link sent and received.
//
// Each record is one direction byte (aPACKETLOG_SENT or aPACKETLOG_RECEIVED),
// one length byte and that many bytes (the packet's wire form). When a new
// record does not fit, the oldest records are dropped until it does, so the
// log always holds the newest traffic.
//
// Ownership: aPacketLog_Create allocates, aPacketLog_Destroy frees and nulls.
// Threads: the log has no lock; its owner serialises every call (the link
// engine holds its packet-log mutex around each one).
//
// Errors: aErrParam for a null log or null pointers, aErrOverrun for a record
// that can never fit (length + 2 not below the ring size, or a length above
// 255, which the length byte cannot express) and for a buffer too small to
// take the oldest record, aErrNotFound when the log is empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"

#define aPACKETLOG_SENT 1
#define aPACKETLOG_RECEIVED 2

typedef struct aPacketLog aPacketLog;

// A new empty log of size bytes; null when size is 0 or memory runs out.
aPacketLog* aPacketLog_Create(size_t size);

// Appends one record, dropping the oldest records until it fits.
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes);

// Takes the oldest record. *length holds the buffer's size on entry and the
// record's length on return; when the buffer is too small the record stays
// in the log, *length reports the size needed and the result is aErrOverrun.
aErr aPacketLog_Get(aPacketLog* log, int32_t* direction, uint32_t* length, uint8_t* buffer);

// Bytes currently held (records with their two header bytes).
size_t aPacketLog_Used(const aPacketLog* log);

aErr aPacketLog_Destroy(aPacketLog** log);
