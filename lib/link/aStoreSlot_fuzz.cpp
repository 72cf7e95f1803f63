// Store-slot replies come from the module: any packet may arrive where a
// reply is awaited. The input names the request (sub-command, slot or
// handle, the sum of the piece written, room left for a read) and then holds
// reply packets in wire form (address, length, data). Whatever a reply
// holds, the reader takes no more than the room it has, and an error reply
// never passes for success.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/aPacket.h"
#include "link/aServiceWire.h"
#include "link/aStoreSlot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 5) return 0;
  static constexpr uint8_t kSubs[] = {aSLOT_CAPACITY, aSLOT_SIZE, aSLOT_OPEN_READ, aSLOT_OPEN_WRITE,
                                      aSLOT_READ,     aSLOT_WRITE, aSLOT_CLOSE};
  const uint8_t sub = kSubs[bytes[0] % sizeof kSubs];
  const uint8_t module = uint8_t(bytes[1] & 0xFE);
  const uint8_t id[2] = {bytes[2], bytes[3]};
  const uint8_t idLength = sub <= aSLOT_OPEN_WRITE ? 2 : 1;
  const uint8_t sum = bytes[4];
  const size_t room = bytes[4] % (aMAXPACKETBYTES + 2);
  std::vector<uint8_t> out(room);
  size_t at = 5;
  while (at + 2 <= size) {
    const uint8_t length = uint8_t(bytes[at + 1] % (aMAXPACKETBYTES + 1));
    if (at + 2 + length > size) break;
    aPacket* reply = aPacket_CreateWithData(bytes[at], length, bytes + at + 2);
    if (reply == nullptr) abort();
    at += 2u + length;
    if (!aStoreSlot_IsReply(reply, module, sub, id, idLength)) {
      aPacket_Destroy(&reply);
      continue;
    }
    if (reply->dataSize < 2u + idLength || std::memcmp(reply->data + 2, id, idLength) != 0) abort();
    const bool error = (reply->data[1] & aSLOT_ERROR) != 0;
    uint16_t value = 0;
    const aErr valued = aStoreSlot_ReadValue(reply, &value);
    uint8_t handle = 0;
    const bool opened = aStoreSlot_ReadHandle(reply, &handle);
    const aErr acked = aStoreSlot_ReadWriteAck(reply, sum);
    size_t taken = room + 1;
    const aErr read = aStoreSlot_ReadPiece(reply, out.data(), out.size(), &taken);
    const aErr closed = aStoreSlot_ReadClose(reply);
    if (taken > room || (read != aErrNone && taken != 0)) abort();
    if (read == aErrNone && taken > 0 && std::memcmp(out.data(), reply->data + 3, taken) != 0) abort();
    if (error && (valued == aErrNone || opened || acked == aErrNone || read == aErrNone || closed == aErrNone))
      abort();
    aPacket_Destroy(&reply);
  }
  return 0;
}
