// The link engine's protocol pieces that need no thread and no stream: the
// synchronisation machine, heartbeat answers, the control packets and the
// pooling of queued packets into one write. The engine (aLink.cpp) runs them
// on its input and output threads; tests feed them bytes directly.
//
// All functions are pure or touch only their arguments (and, for the pool,
// the given FIFO); any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/aPacket.h"
#include "link/aPacketFifo.h"

// Synchronisation: after six 0xAD, 0x00 packets the module answers with
// zero-length packets from its address A. Seeing A, 0, A, 0 in a row puts the
// byte stream back in step.
typedef enum {
  aLINKSYNC_SYNCED = 0,   // in step; also the state before any attempt
  aLINKSYNC_START = 1,    // the next byte starts a new attempt
  aLINKSYNC_FIRST = 2,    // attempt queued, waiting for A
  aLINKSYNC_SECOND = 3,   // waiting for 0
  aLINKSYNC_THIRD = 4,    // waiting for A again
  aLINKSYNC_FOURTH = 5,   // waiting for the final 0
} aLinkSyncState;

typedef enum {
  aLINKSYNC_CONTINUE,  // keep feeding bytes
  aLINKSYNC_RESTART,   // queue a new attempt (the caller then sets FIRST)
  aLINKSYNC_DONE,      // synchronised; the machine's address is the module's
} aLinkSyncEvent;

typedef struct aLinkSyncMachine {
  uint8_t state;    // aLinkSyncState
  uint8_t address;  // the first address byte seen in this attempt
} aLinkSyncMachine;

// One received byte while synchronising.
aLinkSyncEvent aLinkSync_Feed(aLinkSyncMachine* machine, uint8_t byte);

// A heartbeat request: two data bytes, command byte 0.
bool aLink_IsHeartbeatRequest(const aPacket* packet);
// The answer to a heartbeat request: same address, 0x00, value + 2. Null
// for anything that is not a heartbeat request, or when memory runs out.
aPacket* aLink_CreateHeartbeatReply(const aPacket* request);

aPacket* aLink_CreateSyncPacket();
aPacket* aLink_CreateRoutePacket(uint8_t value);

// Pooled writes: one stream write carries up to this many bytes; packets are
// added while the buffer holds no more than the threshold, so one more
// packet of at most 30 bytes always fits.
#define aLINK_POOL_SIZE 4096
#define aLINK_POOL_THRESHOLD 4066

// Writes first's wire form into buffer (aLINK_POOL_SIZE bytes), then takes
// further packets from fifo without waiting and appends theirs until the
// FIFO is empty or the buffer holds more than the threshold. Returns the
// bytes filled. The packets taken are freed.
size_t aLink_PoolPackets(aPacketFifoId fifo, const aPacket* first, uint8_t* buffer);

// Baud rates a serial link accepts, mapped to the stream's baud index; -1 for
// any other rate.
int aLink_BaudIndex(uint32_t baudRate);

// Number of entries in the link table (links being created included).
size_t aLinkManager_Count();
