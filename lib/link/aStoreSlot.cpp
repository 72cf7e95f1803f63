/*
 * Implements the store-slot calls over a running link. Each request is command 4, a sub-command,
 * and either a store and slot or a handle. sExchange sends it with aLink_PutPacket, then waits
 * with aLink_AwaitFirst for the first queued packet that sSlotReply accepts as its answer. Load
 * and Unload open a slot to get a handle, move data in pieces, and close the handle even after a
 * failure. The reply readers at the end decode one reply packet each. PacketPtr destroys every
 * request and reply on every return path.
 */
#include "link/aStoreSlot.h"

#include <algorithm>
#include <memory>

#include "link/aLink.h"
#include "link/aPacket.h"
#include "link/aServiceWire.h"

namespace {

// aPacket_Destroy takes the address of the pointer, so this adapter lets unique_ptr call it.
struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Module addresses must be nonzero and even: 0x04 passes, while 0x05 and 0 are rejected.
bool sValidModule(uint8_t module) { return module != 0 && (module & 1) == 0; }

// What a request waits for: the sub-command and the slot or handle it names.
struct SlotMatch {
  // Passed to aLink_AwaitFirst as an opaque reference. It lives on sExchange's stack only while
  // the wait runs.
  uint8_t module;
  uint8_t sub;
  uint8_t id[2];
  uint8_t idLength;
};

bool sSlotReply(const aPacket* packet, const void* reference) {
  const auto* m = static_cast<const SlotMatch*>(reference);
  return aStoreSlot_IsReply(packet, m->module, m->sub, m->id, m->idLength);
}

// Sends the request (command 4, then `length` bytes) and waits for its reply.
// Null when the request could not be sent or no reply came.
PacketPtr sExchange(uint32_t linkId, uint8_t module, const uint8_t* bytes, uint8_t length, uint32_t waitMs) {
  PacketPtr request(aPacket_CreateWithData(module, length, bytes));
  // A failed send and a missing reply both end as null, so callers cannot tell them apart.
  if (!request || aLink_PutPacket(linkId, request.get()) != aErrNone) return nullptr;
  // Queries and opens name a store and slot (4 bytes), the rest a handle.
  const bool bySlot = bytes[1] <= aSLOT_OPEN_WRITE && length > 3;
  // Sub-commands up to aSLOT_OPEN_WRITE name a store and slot. For example, {4, 2, store, slot}
  // waits for id {store, slot} with length 2, while {4, 6, handle} waits for id {handle} with
  // length 1.
  SlotMatch match{module, bytes[1], {bytes[2], bySlot ? bytes[3] : uint8_t(0)}, uint8_t(bySlot ? 2 : 1)};
  return PacketPtr(aLink_AwaitFirst(linkId, sSlotReply, &match, waitMs));
}

// The address is checked before the link status, so a bad address gives aErrParam even on a
// stopped link.
aErr sCheck(uint32_t linkId, uint8_t module) {
  if (!sValidModule(module)) return aErrParam;
  return aLink_GetStatus(linkId) == RUNNING ? aErrNone : aErrConnection;
}

aErr sQuery16(uint32_t linkId, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, uint16_t* out) {
  if (out == nullptr) return aErrParam;
  if (aErr err = sCheck(linkId, module); err != aErrNone) return err;
  const uint8_t request[4] = {aSLOT_COMMAND, sub, store, slot};
  PacketPtr reply = sExchange(linkId, module, request, sizeof request, aSLOT_WAIT_MS);
  if (!reply) return aErrTimeout;
  return aStoreSlot_ReadValue(reply.get(), out);
}

// Opens the slot; false when no handle came for whatever reason.
bool sOpen(uint32_t linkId, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, uint8_t* handle) {
  const uint8_t request[4] = {aSLOT_COMMAND, sub, store, slot};
  // Opens get the longer aSLOT_OPEN_WAIT_MS rather than aSLOT_WAIT_MS.
  PacketPtr reply = sExchange(linkId, module, request, sizeof request, aSLOT_OPEN_WAIT_MS);
  return reply && aStoreSlot_ReadHandle(reply.get(), handle);
}

aErr sClose(uint32_t linkId, uint8_t module, uint8_t handle) {
  const uint8_t request[3] = {aSLOT_COMMAND, aSLOT_CLOSE, handle};
  PacketPtr reply = sExchange(linkId, module, request, sizeof request, aSLOT_WAIT_MS);
  if (!reply) return aErrNone;  // a close the module did not confirm is not reported
  return aStoreSlot_ReadClose(reply.get());
}

}  // namespace

aErr aStoreSlot_Capacity(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity) {
  return sQuery16(linkId, module, aSLOT_CAPACITY, store, slot, capacity);
}

aErr aStoreSlot_Size(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint16_t* size) {
  return sQuery16(linkId, module, aSLOT_SIZE, store, slot, size);
}

aErr aStoreSlot_Load(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                     size_t length) {
  // Null data with length 0 is allowed: the slot is opened and closed with nothing written, and
  // the close result is returned.
  if (data == nullptr && length > 0) return aErrParam;
  if (aErr err = sCheck(linkId, module); err != aErrNone) return err;
  uint8_t handle = 0;
  // Any failure to get a handle, including a timeout or an error reply, becomes aErrMedia.
  if (!sOpen(linkId, module, aSLOT_OPEN_WRITE, store, slot, &handle)) return aErrMedia;
  aErr err = aErrNone;
  for (size_t at = 0; at < length && err == aErrNone;) {
    // For example, 60 bytes go out as pieces of 25, 25 and 10.
    const uint8_t piece = uint8_t(std::min<size_t>(aSLOT_MAX_PIECE, length - at));
    uint8_t request[3 + aSLOT_MAX_PIECE] = {aSLOT_COMMAND, aSLOT_WRITE, handle};
    // The sum wraps modulo 256: bytes 200 and 100 sum to 44, and the acknowledgement must echo 44.
    uint8_t sum = 0;
    for (uint8_t i = 0; i < piece; ++i) {
      request[3 + i] = data[at + i];
      sum = uint8_t(sum + data[at + i]);
    }
    PacketPtr reply = sExchange(linkId, module, request, uint8_t(3 + piece), aSLOT_WAIT_MS);
    err = reply ? aStoreSlot_ReadWriteAck(reply.get(), sum) : aErrTimeout;
    at += piece;
  }
  // The close runs even after a failed piece, but a write error outranks the close result.
  const aErr closed = sClose(linkId, module, handle);
  return err != aErrNone ? err : closed;
}

aErr aStoreSlot_Unload(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                       size_t capacity, size_t* length) {
  if (length == nullptr || (buffer == nullptr && capacity > 0)) return aErrParam;
  uint16_t size = 0;
  // The size query also performs sCheck, so the link and address are validated before the open.
  if (aErr err = aStoreSlot_Size(linkId, module, store, slot, &size); err != aErrNone) return err;
  uint8_t handle = 0;
  if (!sOpen(linkId, module, aSLOT_OPEN_READ, store, slot, &handle)) return aErrMedia;
  // For example, with slot size 100 and capacity 40, 40 bytes are read, *length becomes 40 and the
  // call returns aErrOverrun.
  const size_t want = std::min<size_t>(size, capacity);
  size_t got = 0;
  aErr err = aErrNone;
  // Each successful piece adds at least one byte, because aStoreSlot_ReadPiece rejects replies
  // without data and want - got stays above 0 here, so the loop cannot stall.
  while (got < want && err == aErrNone) {
    const uint8_t request[3] = {aSLOT_COMMAND, aSLOT_READ, handle};
    PacketPtr reply = sExchange(linkId, module, request, sizeof request, aSLOT_WAIT_MS);
    size_t taken = 0;
    // A module that sends more than was asked for cannot write past the
    // caller's buffer: only what is still wanted is taken.
    err = reply ? aStoreSlot_ReadPiece(reply.get(), buffer + got, want - got, &taken) : aErrTimeout;
    got += taken;
  }
  const aErr closed = sClose(linkId, module, handle);
  if (err != aErrNone) return err;
  if (closed != aErrNone) return closed;
  *length = got;
  return capacity < size ? aErrOverrun : aErrNone;
}

namespace {

// Callers pass only packets that passed aStoreSlot_IsReply, so data[1] exists.
bool sIsError(const aPacket* reply) { return (reply->data[1] & aSLOT_ERROR) != 0; }

// The module's code in an error reply, at `at`; a missing or zero code is an
// unknown failure, never success.
aErr sErrorCode(const aPacket* reply, uint8_t at) {
  const uint8_t code = reply->dataSize > at ? reply->data[at] : 0;
  return code == 0 ? aErrUnknown : aErr(code);
}

}  // namespace

bool aStoreSlot_IsReply(const aPacket* reply, uint8_t module, uint8_t sub, const uint8_t* id, uint8_t idLength) {
  if (reply == nullptr || idLength > 2 || (idLength > 0 && id == nullptr)) return false;
  // The length is checked before any data byte is read, so the id comparison below stays inside
  // the packet.
  if (reply->address != module || reply->dataSize < 2 + idLength) return false;
  // The error bit is masked off, so sub-command byte 0x82 still matches sub-command 2.
  if (reply->data[0] != aSLOT_COMMAND || (reply->data[1] & ~aSLOT_ERROR) != sub) return false;
  for (uint8_t i = 0; i < idLength; ++i)
    if (reply->data[2 + i] != id[i]) return false;
  return true;
}

aErr aStoreSlot_ReadValue(const aPacket* reply, uint16_t* value) {
  if (sIsError(reply)) return sErrorCode(reply, 4);
  // The six bytes are command, sub-command, store, slot, value high and value low. For example,
  // 0x01 and 0x2C give 300.
  if (reply->dataSize != 6) return aErrUnknown;
  *value = uint16_t(reply->data[4] << 8 | reply->data[5]);
  return aErrNone;
}

bool aStoreSlot_ReadHandle(const aPacket* reply, uint8_t* handle) {
  // The handle follows the store and slot bytes, and extra bytes after it are ignored.
  if (sIsError(reply) || reply->dataSize < 5) return false;
  *handle = reply->data[4];
  return true;
}

aErr aStoreSlot_ReadWriteAck(const aPacket* reply, uint8_t sum) {
  if (sIsError(reply)) return sErrorCode(reply, 3);
  // Byte 3 must echo the piece's sum. A short reply counts as a wrong sum.
  if (reply->dataSize < 4 || reply->data[3] != sum) return aErrIO;
  return aErrNone;
}

aErr aStoreSlot_ReadPiece(const aPacket* reply, uint8_t* out, size_t room, size_t* taken) {
  *taken = 0;
  if (sIsError(reply)) return sErrorCode(reply, 3);
  if (reply->dataSize <= 3) return aErrUnknown;
  *taken = std::min<size_t>(reply->dataSize - 3u, room);
  std::copy_n(reply->data + 3, *taken, out);
  return aErrNone;
}

aErr aStoreSlot_ReadClose(const aPacket* reply) {
  if (sIsError(reply)) return sErrorCode(reply, 3);
  if (reply->dataSize != 4) return aErrIO;
  // The module's result byte is passed through unchanged as the error code.
  return aErr(reply->data[3]);
}
