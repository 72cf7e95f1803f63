// The link's reader turns any byte sequence from a module into packets: feed
// it byte by byte as the reader does, and check that every packet it
// completes survives its own wire form unchanged and that the UEI look-ups on
// it stay inside the packet. The synchronisation machine sees the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/aLinkManagerInternal.h"
#include "link/aPacket.h"
#include "link/aUEI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  aPacket* packet = aPacket_Create();
  aPacket* again = aPacket_Create();
  if (packet == nullptr || again == nullptr) abort();
  aLinkSyncMachine sync{aLINKSYNC_START, 0};
  for (size_t i = 0; i < size; ++i) {
    aLinkSync_Feed(&sync, bytes[i]);
    if (aPacket_AddByte(packet, bytes[i]) != aErrNone) {
      aPacket_Reset(packet);
      continue;
    }
    if (!aPacket_IsComplete(packet)) continue;

    uint8_t wire[aMAXPACKETWIREBYTES];
    const size_t length = aPacket_WireForm(packet, wire);
    if (length != size_t{packet->dataSize} + 2) abort();
    aPacket_Reset(again);
    for (size_t k = 0; k < length; ++k) {
      if (aPacket_AddByte(again, wire[k]) != aErrNone) abort();
      if (aPacket_IsComplete(again) != (k + 1 == length)) abort();
    }
    if (again->address != packet->address || again->dataSize != packet->dataSize ||
        std::memcmp(again->data, packet->data, packet->dataSize) != 0) {
      abort();
    }
    uint8_t field = 0;
    aPacket_GetCmd(packet, &field);
    aPacket_GetOption(packet, &field);
    aPacket_GetIndex(packet, &field);
    aUEI_isUEIPayload(packet);
    aUEI_isStreamPacket(packet);
    aUEI_getBytesSequence(packet);
    aUEI_getBytesContinue(packet);
    aUEI_getBytesFullPacket(packet);
    aLink_IsHeartbeatRequest(packet);
    aPacket_Reset(packet);
  }
  aPacket_Destroy(&packet);
  aPacket_Destroy(&again);
  return 0;
}
