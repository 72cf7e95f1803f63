// Factory-data replies come from the module: any packets may answer a read.
// The input names the kind and the room the caller has, then holds reply
// packets in wire form (address, length, data), read one after another as a
// read of several pieces takes them. However many records the module sends,
// nothing lands beyond the room, and an error reply never passes for success.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/aFactoryData.h"
#include "link/aPacket.h"
#include "link/aServiceWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 3) return 0;
  const uint8_t kind = bytes[0] & aFACTORY_KIND_MASK;
  const uint8_t module = uint8_t(bytes[1] & 0xFE);
  const size_t capacity = bytes[2];
  std::vector<uint8_t> buffer(capacity);
  size_t total = 0;
  bool done = false;
  size_t at = 3;
  while (at + 2 <= size) {
    const uint8_t length = uint8_t(bytes[at + 1] % (aMAXPACKETBYTES + 1));
    if (at + 2 + length > size) break;
    aPacket* reply = aPacket_CreateWithData(bytes[at], length, bytes + at + 2);
    if (reply == nullptr) abort();
    at += 2u + length;
    if (!aFactoryData_IsReply(reply, module, kind)) {
      aPacket_Destroy(&reply);
      continue;
    }
    const bool error = (reply->data[1] & aFACTORY_ERROR) != 0;
    const aErr acked = aFactoryData_ReadWriteAck(reply);
    const aErr finished = aFactoryData_ReadFinish(reply);
    if (error && (acked == aErrNone || finished == aErrNone)) abort();
    if (!done) {
      const size_t before = total;
      bool last = false;
      const aErr read = aFactoryData_ReadPiece(reply, buffer.data(), capacity, &total, &last);
      if (total > capacity || (read != aErrNone && total != before) || (error && read == aErrNone)) abort();
      if (read == aErrNone && total > before &&
          std::memcmp(buffer.data() + before, reply->data + 2, total - before) != 0)
        abort();
      done = read != aErrNone || last;
    }
    aPacket_Destroy(&reply);
  }
  return 0;
}
