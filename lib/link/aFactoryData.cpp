#include "link/aFactoryData.h"

#include <algorithm>
#include <memory>

#include "link/aLink.h"
#include "link/aPacket.h"
#include "link/aServiceWire.h"

namespace {

struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Replies carry command 0x5E and the request's kind (low 4 bits of its second
// byte), with bit 7 set on an error reply whose third byte is the code.
struct FactoryMatch {
  uint8_t module;
  uint8_t kind;
};

bool sFactoryReply(const aPacket* packet, const void* reference) {
  const auto* m = static_cast<const FactoryMatch*>(reference);
  return packet->address == m->module && packet->dataSize >= 2 && packet->data[0] == aFACTORY_COMMAND &&
         (packet->data[1] & ~aFACTORY_ERROR) == m->kind;
}

PacketPtr sExchange(uint32_t linkId, uint8_t module, const uint8_t* bytes, uint8_t length) {
  PacketPtr request(aPacket_CreateWithData(module, length, bytes));
  if (!request || aLink_PutPacket(linkId, request.get()) != aErrNone) return nullptr;
  FactoryMatch match{module, uint8_t(bytes[1] & aFACTORY_KIND_MASK)};
  return PacketPtr(aLink_AwaitFirst(linkId, sFactoryReply, &match, aFACTORY_WAIT_MS));
}

bool sIsError(const aPacket* reply) { return (reply->data[1] & aFACTORY_ERROR) != 0; }

aErr sErrorCode(const aPacket* reply) {
  const uint8_t code = reply->dataSize > 2 ? reply->data[2] : 0;
  return code == 0 ? aErrUnknown : aErr(code);
}

aErr sCheck(uint32_t linkId, uint8_t module, uint8_t kind) {
  if (module == 0 || (module & 1) != 0 || kind > aFACTORY_KIND_MASK) return aErrParam;
  return aLink_GetStatus(linkId) == RUNNING ? aErrNone : aErrConnection;
}

// The closing request with the byte count; its reply is 5E 00 (or an error).
aErr sFinish(uint32_t linkId, uint8_t module, size_t count) {
  const uint8_t request[4] = {aFACTORY_COMMAND, aFACTORY_FINISH, uint8_t(count >> 8), uint8_t(count)};
  PacketPtr reply = sExchange(linkId, module, request, sizeof request);
  if (!reply) return aErrTimeout;
  if (sIsError(reply.get())) return sErrorCode(reply.get());
  return aErrNone;
}

}  // namespace

aErr aFactoryData_Get(uint32_t linkId, uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity,
                      size_t* length) {
  if (buffer == nullptr || length == nullptr || capacity == 0) return aErrParam;
  if (aErr err = sCheck(linkId, module, kind); err != aErrNone) return err;
  size_t total = 0;
  for (bool first = true;; first = false) {
    const uint8_t request[2] = {aFACTORY_COMMAND, uint8_t(first ? kind | aFACTORY_GET_FIRST : kind)};
    PacketPtr reply = sExchange(linkId, module, request, sizeof request);
    if (!reply) return aErrTimeout;
    if (sIsError(reply.get())) return sErrorCode(reply.get());
    const size_t piece = reply->dataSize - 2u;
    // Checked before anything is copied: the module decides how much it
    // sends, the caller how much room there is.
    if (total + piece > capacity) return aErrOverrun;
    std::copy_n(reply->data + 2, piece, buffer + total);
    total += piece;
    if (reply->dataSize < aMAXPACKETBYTES) break;
  }
  if (total > 0xFFFF) return aErrOverrun;
  const aErr err = sFinish(linkId, module, total);
  if (err == aErrNone) *length = total;
  return err;
}

aErr aFactoryData_Set(uint32_t linkId, uint8_t module, uint8_t kind, const uint8_t* data, size_t length) {
  if ((data == nullptr && length > 0) || length > 0xFFFF) return aErrParam;
  if (aErr err = sCheck(linkId, module, kind); err != aErrNone) return err;
  size_t at = 0;
  for (bool first = true; first || at < length; first = false) {
    const uint8_t piece = uint8_t(std::min<size_t>(aFACTORY_MAX_PIECE, length - at));
    uint8_t request[2 + aFACTORY_MAX_PIECE] = {
        aFACTORY_COMMAND, uint8_t(kind | (first ? aFACTORY_SET_FIRST : aFACTORY_SET_NEXT))};
    std::copy_n(data + at, piece, request + 2);
    PacketPtr reply = sExchange(linkId, module, request, uint8_t(2 + piece));
    if (!reply) return aErrTimeout;
    if (sIsError(reply.get())) return sErrorCode(reply.get());
    if (reply->dataSize != 2) return aErrSize;
    at += piece;
  }
  return sFinish(linkId, module, length);
}
