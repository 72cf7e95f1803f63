/*
 * Protocol helpers for the link engine that need neither a thread nor a stream. They cover a
 * byte-by-byte synchronisation machine, heartbeat recognition and answers, builders for the sync
 * and route control packets, packing queued packets into one write buffer, and a baud-rate lookup.
 * The sync machine keeps all its state in the caller's aLinkSyncMachine and only reports events,
 * so the caller decides what a restart means.
 */
#include "link/aLinkManagerInternal.h"

#include "link/aProtocol.h"

aLinkSyncEvent aLinkSync_Feed(aLinkSyncMachine* m, uint8_t b) {
  switch (m->state) {
    case aLINKSYNC_FIRST:
      // An address must be even and non-zero; any other first byte ends the attempt at once.
      if (b == 0 || (b & 1) != 0) return aLINKSYNC_RESTART;
      m->address = b;
      m->state = aLINKSYNC_SECOND;
      return aLINKSYNC_CONTINUE;
    case aLINKSYNC_SECOND:
      // A wrong byte here, or in the next two states, only moves to START. That reports CONTINUE
      // now and RESTART on the following byte, so 0x04, 0x01, 0x02 yields continue, continue,
      // restart.
      m->state = b == 0 ? aLINKSYNC_THIRD : aLINKSYNC_START;
      return aLINKSYNC_CONTINUE;
    case aLINKSYNC_THIRD:
      m->state = b == m->address ? aLINKSYNC_FOURTH : aLINKSYNC_START;
      return aLINKSYNC_CONTINUE;
    case aLINKSYNC_FOURTH:
      if (b != 0) {
        m->state = aLINKSYNC_START;
        return aLINKSYNC_CONTINUE;
      }
      m->state = aLINKSYNC_SYNCED;
      return aLINKSYNC_DONE;
    // A byte after DONE lands here too, so 0x04, 0x00, 0x04, 0x00, 0x04 ends with done, then
    // restart.
    default:  // START, or a byte while nominally in step
      return aLINKSYNC_RESTART;
  }
}

bool aLink_IsHeartbeatRequest(const aPacket* packet) {
  return aVALIDPACKET(packet) && packet->dataSize == aPROTOCOL_HEARTBEAT_LENGTH &&
         packet->data[0] == aPROTOCOL_HEARTBEAT_COMMAND;
}

aPacket* aLink_CreateHeartbeatReply(const aPacket* request) {
  if (!aLink_IsHeartbeatRequest(request)) return nullptr;
  const uint8_t data[2] = {aPROTOCOL_HEARTBEAT_COMMAND,
                           static_cast<uint8_t>(request->data[1] + aPROTOCOL_HEARTBEAT_STEP)};
  return aPacket_CreateWithData(request->address, 2, data);
}

aPacket* aLink_CreateSyncPacket() {
  const uint8_t none[1] = {0};
  return aPacket_CreateWithData(aPROTOCOL_SYNC_ADDRESS, 0, none);
}

aPacket* aLink_CreateRoutePacket(uint8_t value) {
  return aPacket_CreateWithData(aPROTOCOL_ROUTE_ADDRESS, 1, &value);
}

size_t aLink_PoolPackets(aPacketFifoId fifo, const aPacket* first, uint8_t* buffer) {
  size_t filled = aPacket_WireForm(first, buffer);
  // The check comes before each append, so the buffer may pass the threshold by one packet. With
  // 30-byte wire forms it stops after 136 packets at 4080 bytes.
  while (filled <= aLINK_POOL_THRESHOLD) {
    aPacket* next = aPacketFifo_Get(fifo);
    if (next == nullptr) break;
    filled += aPacket_WireForm(next, buffer + filled);
    aPacket_Destroy(&next);
  }
  return filled;
}

int aLink_BaudIndex(uint32_t baudRate) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  // Returns the position in kRates; the bound 8 matches the array's length.
  for (int i = 0; i < 8; ++i)
    if (kRates[i] == baudRate) return i;
  return -1;
}
