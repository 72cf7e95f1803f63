// Stream samples arrive unasked from a module: any packet the reader could
// assemble is classified and, when it claims to be a sample, decoded. A
// packet taken for a sample must decode, and its key must come back out of
// its own elements.
#include <cstdint>
#include <cstdlib>

#include "link/aLinkStream.h"
#include "link/aPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  const uint8_t length = uint8_t(bytes[0] % (aMAXPACKETBYTES + 1));
  if (size < 2u + length) return 0;
  aPacket* packet = aPacket_CreateWithData(bytes[1], length, bytes + 2);
  if (packet == nullptr) abort();
  const uint8_t type = aLinkStream_PacketType(packet);
  aLinkStream_IsStreamPacket(packet);
  aLinkStream_IsSubindexType(type);
  uint64_t timestamp = 0;
  uint32_t value = 0;
  uint8_t subindex = 0;
  const aErr decoded = aLinkStream_GetSample(packet, &timestamp, &value, &subindex);
  if (aLinkStream_IsSample(packet) && decoded != aErrNone) abort();

  const uint64_t key = aLinkStream_CreateKey(bytes[1], length > 0 ? bytes[2] : 0, length > 1 ? bytes[3] : 0,
                                             length > 2 ? bytes[4] : 0, subindex);
  uint64_t again = aLinkStream_CreateKey(aLinkStream_KeyElement(key, 0), aLinkStream_KeyElement(key, 1),
                                         aLinkStream_KeyElement(key, 2), aLinkStream_KeyElement(key, 3),
                                         aLinkStream_KeyElement(key, 4));
  if (again != key) abort();
  aPacket_Destroy(&packet);
  return 0;
}
