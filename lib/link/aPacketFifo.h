// Packet FIFOs: thread-safe packet queues named by 64-bit identifiers.
//
// Every link keeps one FIFO of packets received from its module and one of
// packets waiting to be sent. Callers hold only the identifier; the queue
// lives in a process-wide registry, and a call that is using a queue keeps it
// alive even if another thread destroys it meanwhile (the call then ends with
// the destroyed-queue result below).
//
// Ownership: Put stores its own copy (the caller keeps and frees its packet);
// every Get variant hands out a packet the caller owns and frees with
// aPacket_Destroy.
//
// Capacity: at most 1000 packets. The put that would make a FIFO longer
// empties it completely, frees every queued packet and still returns aErrNone;
// a reader that stalls for that long has lost the conversation anyway, and the
// memory of a link stays bounded.
//
// Threads: any number of threads may use one FIFO at once. Filter procedures
// run on the calling thread with the FIFO's lock held: they must not call back
// into the same FIFO. Timeouts are milliseconds on a monotonic clock.
//
// Identifiers: 0 is never handed out and means "no FIFO". An unknown (or
// destroyed) identifier makes Get, Await, GetFirst and AwaitFirst return null,
// DrainPackets and GetLength 0, and Put aErrParam. Destroying a FIFO wakes
// every thread waiting in it; they return null.
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>

#include "link/aPacket.h"

typedef uint64_t aPacketFifoId;

// Decides whether a queued packet is the one the caller wants. A null filter
// matches no packet.
typedef bool (*aPacketFifoFilterProc)(const aPacket* packet, const void* reference);

#define aPACKETFIFO_CAPACITY 1000

// A new FIFO's identifier, or 0 when it cannot be made.
aPacketFifoId aPacketFifo_Create();

// aErrParam for a null pointer, aErrNotFound for an unknown identifier,
// aErrUnknown when the lock or memory fails; on success sets *id to 0.
aErr aPacketFifo_Destroy(aPacketFifoId* id);

// Queues a copy. aErrParam for an unknown FIFO or an invalid packet,
// aErrResource when memory or the lock fails.
aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet);

// The oldest packet, removed; null when empty.
aPacket* aPacketFifo_Get(aPacketFifoId id);

// Like Get, but waits up to timeoutMs for a packet.
aPacket* aPacketFifo_Await(aPacketFifoId id, uint32_t timeoutMs);

// The oldest packet the filter accepts, removed; null when there is none.
aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFifoFilterProc proc, const void* reference);

// Like GetFirst, but waits up to timeoutMs for such a packet. Each queued
// packet is offered to the filter at most once per call, however often the
// waiter is woken, so a long wait among many unrelated packets stays cheap.
aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFifoFilterProc proc,
                                const void* reference, uint32_t timeoutMs);

// AwaitFirst for a caller that waits in several slices (to look at other
// conditions in between): the last-examined mark lives in *lastExamined, so
// a packet refused in one slice is not offered again in the next. Start with
// *lastExamined = aPACKETFIFO_UNEXAMINED. Null lastExamined: plain AwaitFirst.
#define aPACKETFIFO_UNEXAMINED INT64_MIN
aPacket* aPacketFifo_AwaitFirstAfter(aPacketFifoId id, aPacketFifoFilterProc proc,
                                     const void* reference, uint32_t timeoutMs,
                                     int64_t* lastExamined);

// Removes and frees every packet the filter accepts; returns how many.
size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFifoFilterProc proc,
                                const void* reference);

// Number of queued packets.
size_t aPacketFifo_GetLength(aPacketFifoId id);
