/*
 * Reads and writes a module's factory data as a series of request and reply exchanges over a link.
 * sExchange puts each request with aLink_PutPacket, then waits for the first packet that
 * aFactoryData_IsReply accepts for that module and kind. Get sends a first request, then
 * continuations until a reply comes back shorter than a full packet. Set sends the data in pieces.
 * Both end with sFinish, which carries the total byte count. The reply checks decide what each
 * packet means without any I/O, so the fuzzer and the exchange loops judge replies the same way.
 */
#include "link/aFactoryData.h"

#include <algorithm>
#include <memory>

#include "link/aLink.h"
#include "link/aPacket.h"
#include "link/aServiceWire.h"

namespace {

// The deleter makes every early return destroy the packet it holds.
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
  return aFactoryData_IsReply(packet, m->module, m->kind);
}

// The kind to match is the request's second byte masked down to the kind bits, so the first, next
// and error flags do not take part in the match. Returns null when the put fails or no reply
// arrives in time.
PacketPtr sExchange(uint32_t linkId, uint8_t module, const uint8_t* bytes, uint8_t length) {
  PacketPtr request(aPacket_CreateWithData(module, length, bytes));
  if (!request || aLink_PutPacket(linkId, request.get()) != aErrNone) return nullptr;
  FactoryMatch match{module, uint8_t(bytes[1] & aFACTORY_KIND_MASK)};
  return PacketPtr(aLink_AwaitFirst(linkId, sFactoryReply, &match, aFACTORY_WAIT_MS));
}

aErr sCheck(uint32_t linkId, uint8_t module, uint8_t kind) {
  // The module address must be nonzero and even, and the kind must fit in the mask. The link must
  // also be RUNNING before any request goes out.
  if (module == 0 || (module & 1) != 0 || kind > aFACTORY_KIND_MASK) return aErrParam;
  return aLink_GetStatus(linkId) == RUNNING ? aErrNone : aErrConnection;
}

// The closing request with the byte count; its reply is 5E 00 (or an error).
aErr sFinish(uint32_t linkId, uint8_t module, size_t count) {
  // The count is sent high byte first: 300 bytes become 0x01, 0x2C.
  const uint8_t request[4] = {aFACTORY_COMMAND, aFACTORY_FINISH, uint8_t(count >> 8), uint8_t(count)};
  PacketPtr reply = sExchange(linkId, module, request, sizeof request);
  if (!reply) return aErrTimeout;
  return aFactoryData_ReadFinish(reply.get());
}

}  // namespace

aErr aFactoryData_Get(uint32_t linkId, uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity,
                      size_t* length) {
  if (buffer == nullptr || length == nullptr || capacity == 0) return aErrParam;
  if (aErr err = sCheck(linkId, module, kind); err != aErrNone) return err;
  size_t total = 0;
  for (bool first = true;; first = false) {
    // Only the first request carries aFACTORY_GET_FIRST. Later ones ask for the next piece of the
    // same kind.
    const uint8_t request[2] = {aFACTORY_COMMAND, uint8_t(first ? kind | aFACTORY_GET_FIRST : kind)};
    PacketPtr reply = sExchange(linkId, module, request, sizeof request);
    if (!reply) return aErrTimeout;
    bool last = false;
    if (aErr err = aFactoryData_ReadPiece(reply.get(), buffer, capacity, &total, &last); err != aErrNone)
      return err;
    if (last) break;
  }
  // The finish count has only 16 bits, so a total above 65535 cannot be closed.
  if (total > 0xFFFF) return aErrOverrun;
  const aErr err = sFinish(linkId, module, total);
  // *length is set only after the module accepts the closing count.
  if (err == aErrNone) *length = total;
  return err;
}

aErr aFactoryData_Set(uint32_t linkId, uint8_t module, uint8_t kind, const uint8_t* data, size_t length) {
  // The same 16-bit count limit applies to writes.
  if ((data == nullptr && length > 0) || length > 0xFFFF) return aErrParam;
  if (aErr err = sCheck(linkId, module, kind); err != aErrNone) return err;
  size_t at = 0;
  // The loop runs at least once, so empty data still sends one first-write request with no data
  // bytes.
  for (bool first = true; first || at < length; first = false) {
    // For example, 60 bytes sent in pieces of at most 26 go out as 26, 26 and 8.
    const uint8_t piece = uint8_t(std::min<size_t>(aFACTORY_MAX_PIECE, length - at));
    uint8_t request[2 + aFACTORY_MAX_PIECE] = {
        aFACTORY_COMMAND, uint8_t(kind | (first ? aFACTORY_SET_FIRST : aFACTORY_SET_NEXT))};
    std::copy_n(data + at, piece, request + 2);
    PacketPtr reply = sExchange(linkId, module, request, uint8_t(2 + piece));
    if (!reply) return aErrTimeout;
    if (aErr err = aFactoryData_ReadWriteAck(reply.get()); err != aErrNone) return err;
    at += piece;
  }
  return sFinish(linkId, module, length);
}

namespace {

bool sIsError(const aPacket* reply) { return (reply->data[1] & aFACTORY_ERROR) != 0; }

aErr sErrorCode(const aPacket* reply) {
  // The code is byte 2 when the reply has one. A missing or zero code becomes aErrUnknown; any
  // other value is passed on as an aErr.
  const uint8_t code = reply->dataSize > 2 ? reply->data[2] : 0;
  return code == 0 ? aErrUnknown : aErr(code);
}

}  // namespace

bool aFactoryData_IsReply(const aPacket* reply, uint8_t module, uint8_t kind) {
  // Masking out aFACTORY_ERROR lets an error reply match its request as well.
  return reply != nullptr && reply->address == module && reply->dataSize >= 2 &&
         reply->data[0] == aFACTORY_COMMAND && (reply->data[1] & ~aFACTORY_ERROR) == kind;
}

aErr aFactoryData_ReadPiece(const aPacket* reply, uint8_t* buffer, size_t capacity, size_t* total, bool* last) {
  if (sIsError(reply)) return sErrorCode(reply);
  // aFactoryData_IsReply guaranteed at least 2 bytes, so this does not underflow.
  const size_t piece = reply->dataSize - 2u;
  // Checked before anything is copied: the module decides how much it
  // sends, the caller how much room there is.
  if (*total > capacity || piece > capacity - *total) return aErrOverrun;
  std::copy_n(reply->data + 2, piece, buffer + *total);
  *total += piece;
  *last = reply->dataSize < aMAXPACKETBYTES;
  return aErrNone;
}

aErr aFactoryData_ReadWriteAck(const aPacket* reply) {
  if (sIsError(reply)) return sErrorCode(reply);
  // A write acknowledgement carries only the 2 header bytes.
  return reply->dataSize == 2 ? aErrNone : aErrSize;
}

aErr aFactoryData_ReadFinish(const aPacket* reply) {
  return sIsError(reply) ? sErrorCode(reply) : aErrNone;
}
